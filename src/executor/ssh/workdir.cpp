// Work-directory operations over SFTP, confined beneath the executor's root.
// Every path is joined under the root by name; every operation also asks the
// server where the path really leads and refuses one that resolves outside
// the root, so a link inside the root leads neither a change nor a read out.
#include <algorithm>

#include "executor/ssh/ssh.h"
#include "util/crypto_api.h"
#include "util/filepath.h"
#include "util/hash.h"
#include "util/text.h"

namespace korvanth::executor::ssh {
namespace {

// Join puts this name under the root in place of a path that climbs out, so its callers always get
// a path and have no separate error to handle.
constexpr std::string_view kEscapeName = "_confined_escape_attempt";

// The slash added to the root keeps siblings apart: with root "/w", "/w/a" is within but "/work"
// is not. Both arguments must be cleaned already, as ".." is not interpreted here.
bool Within(const std::string& path, const std::string& root) {
  return path == root || (root == "/" ? path.starts_with("/") : path.starts_with(root + "/"));
}

// The message is searched as well as the error kind, in any letter case, so a "No such file" that
// arrives only as text counts as missing too.
bool IsMissing(const Error& e) {
  return e.Is(kErrNotExist) || util::ToLower(e.message()).find("no such") != std::string::npos;
}

uint32_t ModeWord(const SFTPAttrs& a) { return FileModeWord(static_cast<mode_t>(a.permissions)); }

// Confinement and the operations of one call.
struct Ops {
  // Held by reference, so the client must outlive this object.
  SFTPClient& sftp;
  std::string root;  // cleaned

  // Cleaning happens before the check, so ".." is resolved by name alone. With root "/w", "a/../b"
  // gives "/w/b" and an absolute "/etc" gives "/w/etc", while "../x" cleans to "/x" and is
  // replaced by the escape name. Links are not looked at here; EnsureWithinRoot does that.
  std::string Join(const std::string& rel) const {
    std::string p = util::filepath::Clean(root + "/" + rel);
    if (Within(p, root) && !(root == "/" && p != "/")) return p;
    // A root of "/" confines nothing, so every path but "." maps to the
    // escape name, which no changing operation gets past.
    if (root == "/" && p == "/") return p;
    return util::filepath::Clean(root + "/" + std::string(kEscapeName));
  }

  // Finds where a path leads even if its end doesn't exist yet. It climbs until the server can
  // resolve an ancestor, then puts the missing names back: for "/w/a/b/c" with only "/w/a"
  // present, the tail grows to "c", then "b/c", and is added to the real path of "/w/a". An error
  // other than a missing path ends the climb at once. The result is not compared with the root
  // here.
  Result<std::string> RealpathWithin(const std::string& path) const {
    std::string p = util::filepath::Clean(path), tail;
    for (;;) {
      auto real = sftp.RealPath(p);
      if (real) return tail.empty() ? *real : util::filepath::Clean(*real + "/" + tail);
      if (!IsMissing(real.error())) return Fail(real.error());
      std::string parent = util::filepath::Dir(p);
      if (parent == p)
        return Fail("realpath walked to filesystem root without an existing ancestor");
      tail = tail.empty() ? util::filepath::Base(p) : util::filepath::Base(p) + "/" + tail;
      p = parent;
    }
  }

  // The resolved path is compared with the root as configured, so the root must itself be a
  // resolved path: if it ran through a link, everything beneath it would be refused. A root of "/"
  // is refused for each non-empty path.
  Status EnsureWithinRoot(std::initializer_list<std::string> paths) const {
    for (const std::string& p : paths) {
      // RunWorkdir passes an empty destination for operations that have none.
      if (p.empty()) continue;
      auto real = RealpathWithin(p);
      if (!real) return Fail(Error::Wrap("realpath " + util::Quote(p), real.error()));
      if (root == "/" || !Within(*real, root)) {
        return Fail("path " + util::Quote(p) + " resolves to " + util::Quote(*real) +
                    ", escaping workdir root " + util::Quote(root));
      }
    }
    return {};
  }

  Result<std::vector<WorkdirEntry>> List(const std::string& dir) const {
    auto names = sftp.ReadDir(dir, kMaxListEntries);
    if (!names) return Fail(names.error());
    std::vector<WorkdirEntry> out;
    for (auto& n : *names) {
      out.push_back({n.name, n.attrs.IsDir(), static_cast<int64_t>(n.attrs.size)});
    }
    // Sorting makes the result independent of the order in which the server lists the directory.
    std::ranges::sort(out, {}, &WorkdirEntry::name);
    return out;
  }

  // An error is held in st instead of returned from the loop, so the handle is closed on each way
  // out.
  Result<std::string> ReadFile(const std::string& path) const {
    auto h = sftp.OpenFile(path, kSFTPRead);
    if (!h) return Fail(h.error());
    std::string content;
    Status st;
    for (;;) {
      // The offset is what has been received so far, so a reply shorter than asked for is simply
      // continued. An empty chunk marks the end of the file.
      auto chunk = sftp.Read(*h, content.size(), 32768);
      if (!chunk) {
        st = Fail(chunk.error());
        break;
      }
      if (chunk->empty()) break;
      content += *chunk;
      // Checked after each chunk, so an oversized file is given up early. A file of exactly the
      // limit still passes.
      if (content.size() > kMaxReadBytes) {
        st = Fail("read " + path + ": file is larger than " + std::to_string(kMaxReadBytes) +
                  " bytes");
        break;
      }
    }
    (void)sftp.CloseHandle(*h);  // nothing was written
    if (!st) return Fail(st.error());
    return content;
  }

  // Writes all of `content` through the handle from `offset`.
  Result<int64_t> WriteAll(const std::string& h, uint64_t offset, std::string_view content) const {
    // Content goes out in pieces of at most 32768 bytes: 70000 bytes become 32768, 32768 and 4464.
    // Empty content sends nothing and returns 0.
    size_t done = 0;
    while (done < content.size()) {
      size_t n = std::min<size_t>(32768, content.size() - done);
      if (auto st = sftp.Write(h, offset + done, content.substr(done, n)); !st) {
        return Fail(st.error());
      }
      done += n;
    }
    return static_cast<int64_t>(done);
  }

  Result<int64_t> WriteFile(const std::string& path, std::string_view content,
                            uint32_t mode) const {
    // The old content is gone as soon as the file is opened, so a failure later on leaves a
    // shortened file. WriteAtomic is the operation that avoids this.
    auto h = sftp.OpenFile(path, kSFTPWrite | kSFTPCreate | kSFTPTrunc);
    if (!h) return Fail(h.error());
    auto n = WriteAll(*h, 0, content);
    if (n && mode != 0) {
      // The special bits are accepted in two places: as the usual octal bits, or as bits 23, 22
      // and 20, which are mapped to 04000, 02000 and 01000. A mode of 0 skips the change and
      // leaves the permissions to the server.
      uint32_t perm = mode & 07777;
      if (mode & (1u << 23)) perm |= 04000;
      if (mode & (1u << 22)) perm |= 02000;
      if (mode & (1u << 20)) perm |= 01000;
      if (auto st = sftp.FChmod(*h, perm); !st) n = Fail(st.error());
    }
    (void)sftp.CloseHandle(*h);  // a failed close is not reported
    return n;
  }

  Result<int64_t> AppendFile(const std::string& path, std::string_view content) const {
    auto h = sftp.OpenFile(path, kSFTPWrite | kSFTPCreate | kSFTPAppend);
    if (!h) return Fail(h.error());
    // The current size is the starting offset: "de" added to a file holding "abc" is written at
    // offset 3. A file just created starts at 0.
    auto attrs = sftp.FStat(*h);
    auto n = attrs ? WriteAll(*h, attrs->size, content) : Result<int64_t>(Fail(attrs.error()));
    (void)sftp.CloseHandle(*h);
    return n;
  }

  // Without recursive, an existing directory is an error from the server; with it, one is success.
  // Missing parents are made first by recursion, which ends at an existing parent or where Dir
  // returns its own argument.
  Status Mkdir(const std::string& path, bool recursive) const {
    if (!recursive) return sftp.Mkdir(path);
    if (auto a = sftp.Stat(path); a && a->IsDir()) return {};
    std::string parent = util::filepath::Dir(path);
    if (parent != path) {
      if (auto a = sftp.Stat(parent); !a) {
        if (auto st = Mkdir(parent, true); !st) return st;
      }
    }
    auto st = sftp.Mkdir(path);
    if (!st) {
      // The directory may have been made by someone else since the first look, and that counts as
      // success.
      if (auto a = sftp.Stat(path); a && a->IsDir()) return {};
    }
    return st;
  }

  // Lstat makes a link look like a link, so the link itself is removed and the tree behind it is
  // left alone. Children go before their directory because only an empty one can be removed. The
  // first failure stops the walk, with whatever was already removed gone. The recursion relies on
  // ReadDir leaving out "." and "..".
  Status RemoveTree(const std::string& path) const {
    auto a = sftp.Lstat(path);
    if (!a) return Fail(a.error());
    if (!a->IsDir()) return sftp.Remove(path);
    auto names = sftp.ReadDir(path, kMaxListEntries);
    if (!names) return Fail(names.error());
    for (auto& n : *names) {
      if (auto st = RemoveTree(path + "/" + n.name); !st) return st;
    }
    return sftp.Rmdir(path);
  }

  Status Delete(const std::string& path, bool recursive) const {
    auto a = sftp.Stat(path);
    if (!a) return Fail(a.error());
    if (a->IsDir() && recursive) return RemoveTree(path);
    // Stat above follows links, so a second look without following tells a directory from a link
    // to one: the first needs Rmdir, the second Remove. Rmdir fails on a directory that still has
    // entries.
    auto l = sftp.Lstat(path);
    if (l && l->IsDir()) return sftp.Rmdir(path);
    return sftp.Remove(path);
  }

  // Walks from the root down to the directory and demands that each step is a real directory, not
  // a link, even one that stays inside. With create set, missing steps are made on the way.
  Status EnsureDirectoryPath(const std::string& directory, bool create) const {
    std::string dir = util::filepath::Clean(directory);
    if (!Within(dir, root)) {
      return Fail("SFTP directory " + util::Quote(dir) + " escapes workdir root " +
                  util::Quote(root));
    }
    // For root "/w" and directory "/w/a/b" the chain becomes "/w", "/w/a", "/w/a/b". Parents come
    // before children, so each can be made inside one already checked.
    std::vector<std::string> chain{root};
    std::string rest = dir == root ? "" : dir.substr(root == "/" ? 1 : root.size() + 1);
    for (size_t start = 0; start < rest.size();) {
      size_t end = rest.find('/', start);
      if (end == std::string::npos) end = rest.size();
      if (end > start)
        chain.push_back(
            util::filepath::Clean(chain.back() + "/" + rest.substr(start, end - start)));
      start = end + 1;
    }
    for (const std::string& d : chain) {
      auto a = sftp.Lstat(d);
      if (!a && create && IsMissing(a.error())) {
        // The parent is resolved before anything is made in it. A missing root is therefore
        // refused rather than created, because its parent lies outside.
        if (auto st = EnsureWithinRoot({util::filepath::Dir(d)}); !st) return st;
        if (auto st = sftp.Mkdir(d); !st) {
          // A failed Mkdir is forgiven if the path exists by now, as when another writer made it
          // first; the checks below still decide whether it is acceptable.
          auto again = sftp.Lstat(d);
          if (!again)
            return Fail(Error::Wrap("create SFTP directory " + util::Quote(d), st.error()));
        }
        a = sftp.Lstat(d);
      }
      if (!a) return Fail(Error::Wrap("lstat SFTP directory " + util::Quote(d), a.error()));
      if (a->IsLink()) return Fail("SFTP directory " + util::Quote(d) + " is a symbolic link");
      if (!a->IsDir()) return Fail("SFTP path " + util::Quote(d) + " is not a directory");
      if (auto st = EnsureWithinRoot({d}); !st) return st;
    }
    return {};
  }

  // A link is refused even if it leads to a file inside the root. With missing_ok, a target that
  // doesn't exist yet passes, which a first write needs.
  Status ValidateTarget(const std::string& path, bool missing_ok) const {
    auto a = sftp.Lstat(path);
    if (!a) {
      if (missing_ok && IsMissing(a.error())) return {};
      return Fail(Error::Wrap("lstat SFTP target " + util::Quote(path), a.error()));
    }
    if (a->IsLink()) return Fail("SFTP target " + util::Quote(path) + " is a symbolic link");
    if (!a->IsRegular()) return Fail("SFTP target " + util::Quote(path) + " is not a regular file");
    return {};
  }

  // On success the caller owns both the open handle and the file, and has to close the one and
  // rename or remove the other.
  Result<std::pair<std::string, std::string>> CreateTemp(const std::string& dir) const {
    for (int attempt = 0; attempt < 8; ++attempt) {
      unsigned char raw[12];
      if (Status st = util::RandomBytes(raw); !st) {
        return Fail(Error::Wrap("generate temporary SFTP filename", st.error()));
      }
      // Twelve random bytes give 24 hex digits. The file sits in the target's own directory, so
      // the later rename doesn't cross file systems.
      std::string path = util::filepath::Clean(
          dir + "/.korvanth-tmp-" +
          util::HexLower(std::string_view(reinterpret_cast<char*>(raw), sizeof raw)));
      // The exclusive flag makes the open fail on an existing name instead of reusing that file.
      // Only that error leads to another try, up to eight in all.
      auto h = sftp.OpenFile(path, kSFTPWrite | kSFTPCreate | kSFTPExcl);
      if (h) return std::pair{path, *h};
      if (h.error().Is(kErrExist)) continue;
      return Fail(Error::Wrap("create temporary SFTP file", h.error()));
    }
    return Fail("create temporary SFTP file: exhausted temporary names");
  }

  // Writes the content to a temporary file beside the target and renames it over the target, so a
  // reader sees the old file or the whole new one. The path is checked before the temporary file
  // is made, again just before the rename, and once more after it.
  Result<int64_t> WriteAtomic(const std::string& path, std::string_view content,
                              uint32_t mode) const {
    if (sftp.Extension(kPosixRename) != "1") {
      return Fail("secure atomic write requires SFTP extension " + std::string(kPosixRename));
    }
    std::string dir = util::filepath::Dir(path);
    if (auto st = EnsureDirectoryPath(dir, true); !st) return Fail(st.error());
    if (auto st = EnsureWithinRoot({dir, path}); !st) return Fail(st.error());
    if (auto st = ValidateTarget(path, true); !st) return Fail(st.error());
    auto temp = CreateTemp(dir);
    if (!temp) return Fail(temp.error());
    auto& [tmp, handle] = *temp;
    auto cleanup = [&](Error e) -> Result<int64_t> {
      // A temporary file that is already gone is no further error. Any other failure to remove it
      // is added to the original error, which stays first.
      if (auto st = sftp.Remove(tmp); !st && !IsMissing(st.error())) {
        e = Error::WithCauses(e.message() + "\nremove temporary SFTP file: " + st.error().message(),
                              {e, st.error()});
      }
      return Fail(std::move(e));
    };
    // For failures while the handle is still open: it closes the handle, then removes the file.
    // Once CloseHandle has been tried below, cleanup is used directly so the handle isn't closed
    // twice.
    auto closing = [&](std::string_view what, const Error& e) {
      Error out = Error::Wrap(what, e);
      if (auto st = sftp.CloseHandle(handle); !st) {
        out = Error::WithCauses(out.message() + "\n" + st.error().message(), {out, st.error()});
      }
      return cleanup(out);
    };
    auto n = WriteAll(handle, 0, content);
    if (!n) return closing("write temporary SFTP file", n.error());
    // Only the nine permission bits are kept, so 04755 becomes 0755, and 0 means 0644. Setting
    // them before the rename means the file never appears under its final name with other
    // permissions.
    if (auto st = sftp.FChmod(handle, mode == 0 ? 0644 : (mode & 0777)); !st) {
      return closing("chmod temporary SFTP file", st.error());
    }
    if (auto st = sftp.CloseHandle(handle); !st) {
      return cleanup(Error::Wrap("close temporary SFTP file", st.error()));
    }
    // Directories or links may have changed while the content was being sent, so the checks are
    // repeated. Nothing is created this time: a directory that has vanished is an error.
    if (auto st = EnsureDirectoryPath(dir, false); !st) return cleanup(st.error());
    if (auto st = EnsureWithinRoot({dir, tmp, path}); !st) return cleanup(st.error());
    if (auto st = ValidateTarget(tmp, false); !st) {
      return cleanup(Error::Wrap("validate temporary SFTP file", st.error()));
    }
    if (auto st = ValidateTarget(path, true); !st) return cleanup(st.error());
    if (auto st = sftp.PosixRename(tmp, path); !st) {
      return cleanup(Error::Wrap("publish SFTP file atomically", st.error()));
    }
    // The temporary name no longer exists, so failures from here on skip cleanup. An error now
    // doesn't mean the old file is still there, because the new one has already been published.
    if (auto st = EnsureDirectoryPath(dir, false); !st) {
      return Fail(Error::Wrap("validate published SFTP parent", st.error()));
    }
    if (auto st = EnsureWithinRoot({dir, path}); !st) {
      return Fail(Error::Wrap("validate published SFTP path", st.error()));
    }
    if (auto st = ValidateTarget(path, false); !st) {
      return Fail(Error::Wrap("validate published SFTP file", st.error()));
    }
    return *n;
  }
};

}  // namespace

// Failures are reported in the result's err field, not as a separate status. Control passes
// through Join for the names, EnsureWithinRoot for where they lead, and then the one operation.
WorkdirResult SSHExecutor::RunWorkdir(const WorkdirRequest& req) {
  WorkdirResult res;
  res.op = req.op;
  auto client = Sftp();
  if (!client) {
    res.err = "sftp client: " + client.error().message();
    return res;
  }
  Ops ops{**client, util::filepath::Clean(workdir_root_)};
  std::string target = ops.Join(req.path);
  // An empty destination must stay empty: Join would turn it into the root.
  std::string dst = req.dst_path.empty() ? "" : ops.Join(req.dst_path);
  // Reads are confined like changes: a link inside the root to a place
  // outside it is refused for them too. lstat looks at the link itself, so
  // only the directory holding it must lie inside.
  std::string checked =
      req.op == "lstat" && target != ops.root ? util::filepath::Dir(target) : target;
  if (auto st = ops.EnsureWithinRoot({checked, dst}); !st) {
    res.err = st.error().message();
    return res;
  }
  Status st;
  const std::string& op = req.op;
  if (op == "list") {
    auto e = ops.List(target);
    // Both branches are cast to void because the two assignments have different types, which the
    // conditional operator wouldn't accept.
    e ? (void)(res.entries = std::move(*e)) : (void)(st = Fail(e.error()));
  } else if (op == "read") {
    auto c = ops.ReadFile(target);
    c ? (void)(res.content = std::move(*c)) : (void)(st = Fail(c.error()));
  } else if (op == "stat" || op == "lstat") {
    auto a = op == "stat" ? ops.sftp.Stat(target) : ops.sftp.Lstat(target);
    if (a) {
      res.stat = WorkdirStat{static_cast<int64_t>(a->size), a->IsDir(), ModeWord(*a)};
    } else {
      st = Fail(a.error());
    }
  } else if (op == "mkdir") {
    st = ops.Mkdir(target, req.recursive);
  } else if (op == "write" || op == "append" || op == "write_atomic") {
    auto n = op == "write"    ? ops.WriteFile(target, req.content, req.mode)
             : op == "append" ? ops.AppendFile(target, req.content)
                              : ops.WriteAtomic(target, req.content, req.mode);
    n ? (void)(res.bytes_written = *n) : (void)(st = Fail(n.error()));
  } else if (op == "delete") {
    st = ops.Delete(target, req.recursive);
  } else if (op == "rename") {
    st = ops.sftp.PosixRename(target, dst);
  }
  if (!st) {
    // A fresh result is returned so that an error comes with nothing but the operation's name.
    WorkdirResult failed;
    failed.op = req.op;
    failed.err = st.error().message();
    return failed;
  }
  return res;
}

// A malformed call, an absent root or an unavailable SFTP client is an error of the call itself,
// while a failed operation comes back as a normal reply with err filled in. The client is
// requested here first to keep those two apart.
Result<Reply> SSHExecutor::CallWorkdir(const executor::Call& call) {
  auto req = DecodeWorkdir(call);
  if (!req) return Fail(req.error());
  if (workdir_root_.empty()) return Fail("ssh workdir operations require a workdir root");
  if (auto c = Sftp(); !c) return Fail(Error::Wrap("sftp client", c.error()));
  return EncodeWorkdirResult(RunWorkdir(*req));
}

}  // namespace korvanth::executor::ssh
