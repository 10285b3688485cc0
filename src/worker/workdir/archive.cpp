/*
 * Packs a directory of a work directory into a ZIP in two passes and runs that as a background
 * job. The first pass walks the tree, leaves out hidden paths, symlinks, special files and the
 * downloads directory, and records the identity and size of what remains in a manifest. The second
 * pass reopens the manifest's entries one by one, fails if one no longer matches, and streams them
 * through libarchive into a temporary file that is committed once the ZIP is closed. Between the
 * passes the manifest's byte total is checked against the free disk space. The job function adds
 * the account switch and throttled progress records, and a lookup finds a user's job already
 * active for the same path.
 */
#include "worker/workdir/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "sandbox/context.h"
#include "tools/policy.h"
#include "util/archive_api.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/operation/operation.h"
#include "worker/workdir/secure_fs.h"

namespace korvanth::worker::workdir {
namespace fp = util::filepath;
namespace {

// Turns an ended context into a failure. The scan asks before each directory entry and the copy
// before each read, so a cancel takes effect after at most one buffer of kArchiveReadChunk bytes.
Status ContextErr(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// Keeps two paths: relative_path is what the second pass reopens, name is what the ZIP shows.
// Device, inode and unix_mode are kept for SameIdentity. A directory's size is recorded as 0,
// whatever fstat reports, so it adds nothing to the ZIP entry.
ArchiveEntry EntryFromStat(std::string relative, std::string name, const struct stat& st) {
  ArchiveEntry e;
  e.relative_path = std::move(relative);
  e.name = std::move(name);
  e.is_dir = S_ISDIR(st.st_mode);
  e.size = e.is_dir ? 0 : static_cast<int64_t>(st.st_size);
  e.mode = st.st_mode;
  e.mod_time = st.st_mtim;
  e.device = static_cast<uint64_t>(st.st_dev);
  e.inode = static_cast<uint64_t>(st.st_ino);
  e.unix_mode = static_cast<uint32_t>(st.st_mode);
  return e;
}

// Finished archives are written to this directory, so packing it would put earlier archives into
// new ones. The match needs the exact name or a following '/', so a sibling whose name merely
// starts the same way is still packed.
bool InDownloads(std::string_view relative) {
  return relative == kArchiveDownloadsDir ||
         (relative.starts_with(kArchiveDownloadsDir) &&
          relative.substr(kArchiveDownloadsDir.size()).starts_with('/'));
}

// First pass: fills the manifest depth first. Holds references to the context and the hidden-path
// function, so both must outlive it.
class Scanner {
 public:
  Scanner(const Context& ctx, std::string root, int64_t max, const HiddenPathFunc& hidden)
      : ctx_(ctx), root_(std::move(root)), max_(max), hidden_(hidden) {}

  // Without a function nothing is hidden. The function is given the path joined to the root: with
  // root "/w", the relative path "a/b" is asked about as "/w/a/b" and "." as "/w".
  bool Hidden(const std::string& relative) const {
    return hidden_ && hidden_(relative == "." ? root_ : fp::Join({root_, relative}));
  }

  // Appends the contents of the directory open as `dir`.
  Status Walk(int dir, const std::string& relative, const std::string& name) {
    KV_RETURN_IF_ERROR(ContextErr(ctx_));
    KV_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDirEntries(dir));
    // Directory order is unspecified, so sorting by name makes the entry order repeatable for an
    // unchanged tree.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const DirEntry& entry : entries) {
      KV_RETURN_IF_ERROR(ContextErr(ctx_));
      // Cleaning drops a leading "." part: source "." with entry "src" gives "src", the form
      // InDownloads compares against.
      const std::string rel = fp::Clean(fp::Join({relative, entry.name}));
      // A skipped directory is never opened, so its whole subtree stays out, without being counted
      // anywhere.
      if (InDownloads(rel) || Hidden(rel)) continue;
      if (entry.type == DT_LNK) {
        ++manifest_.skipped_symlinks;
        continue;
      }
      // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check after fstat
      // then drops it.
      int flags = O_RDONLY | O_NONBLOCK;
      if (entry.type == DT_DIR) flags |= O_DIRECTORY;
      auto opened = SecureOpenChild(dir, entry.name, flags);
      if (!opened) {
        // The entry was not listed as a symlink, but the open met one: it was swapped in after the
        // listing, or the file system gave no type. It is counted like any other symlink, while
        // other open errors end the scan.
        if (ErrnoOf(opened.error()) == ELOOP) {
          ++manifest_.skipped_symlinks;
          continue;
        }
        return Fail(Error::Wrap("open archive entry " + rel, opened.error()));
      }
      struct stat st {};
      if (::fstat(opened->get(), &st) != 0) {
        return Fail(Error::Wrap("stat archive entry " + rel, ErrnoError(errno)));
      }
      const std::string child_name = name + "/" + entry.name;
      // The type is taken from the open descriptor, not from the listing, which may say DT_UNKNOWN
      // or be out of date.
      if (S_ISDIR(st.st_mode)) {
        // The directory goes in before its contents, so the ZIP lists parents first and keeps
        // empty directories. Names grow from the root name: "proj/", then "proj/src/", then
        // "proj/src/a.txt".
        manifest_.entries.push_back(EntryFromStat(rel, child_name + "/", st));
        KV_RETURN_IF_ERROR(Walk(opened->get(), rel, child_name));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // FIFOs, sockets, devices
      manifest_.input_bytes += static_cast<int64_t>(st.st_size);
      ++manifest_.total_files;
      // The limit applies to the uncompressed total of regular files, and reaching it exactly is
      // allowed: with a maximum of 100, files of 60 and 40 bytes pass, and one more byte fails the
      // whole scan.
      if (manifest_.input_bytes > max_) {
        return Fail(Errorf("{} ({} bytes, max {})", "archive source exceeds maximum size",
                           manifest_.input_bytes, max_));
      }
      manifest_.entries.push_back(EntryFromStat(rel, child_name, st));
    }
    return {};
  }

  ArchiveManifest& manifest() { return manifest_; }

 private:
  const Context& ctx_;
  std::string root_;
  int64_t max_;
  const HiddenPathFunc& hidden_;
  ArchiveManifest manifest_;
};

// "." has no name of its own, so the work directory lends its last part: "/home/u/proj" with "."
// gives "proj", while the source "data/run1" gives "run1". The result names both the ZIP's top
// directory and the offered file.
std::string RootName(std::string_view workdir, const std::string& cleaned_source) {
  if (cleaned_source == ".") return fp::Base(fp::Clean(workdir));
  return fp::Base(cleaned_source);
}

// The libarchive writer of one ZIP file, freed on every way out.
class ZipWriter {
 public:
  // A constructor cannot return an error, so a failed library load is kept for Open to report.
  // Either api_ or load_error_ is set afterwards, which is why Open may dereference load_error_
  // when api_ is null.
  ZipWriter() {
    if (Result<const ArchiveApi*> api = LibArchive(); api) {
      api_ = *api;
      a_ = api_->write_new();
    } else {
      load_error_ = api.error();
    }
  }
  ~ZipWriter() {
    if (a_ != nullptr) api_->write_free(a_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status Open(int fd) {
    if (api_ == nullptr) return Fail(*load_error_);
    if (a_ == nullptr) return Fail("create archive writer");
    // The order matters: the format must be chosen before its option can be set, and the
    // descriptor is opened last, once the block sizes are known. The chain stops at the first
    // failure, so LastError describes that step. A last block of 1 byte asks for no padding at the
    // end of the file.
    if (api_->write_set_format_zip(a_) != ARCHIVE_OK ||
        api_->write_set_format_option(a_, "zip", "compression", "deflate") != ARCHIVE_OK ||
        api_->write_set_bytes_per_block(a_, 65536) != ARCHIVE_OK ||
        api_->write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        api_->write_open_fd(a_, fd) != ARCHIVE_OK) {
      return Fail(LastError());
    }
    return {};
  }

  // Starts one entry; a file's bytes must follow through Write before the next Header. The size is
  // declared here, ahead of the data, so File has to deliver exactly that many bytes.
  Status Header(const ArchiveEntry& item) {
    if (a_ == nullptr) return Fail(LastError());
    struct archive_entry* e = api_->entry_new();
    if (e == nullptr) return Fail("allocate archive entry");
    api_->entry_copy_pathname(e, item.name.c_str());
    api_->entry_set_filetype(e, item.is_dir ? AE_IFDIR : AE_IFREG);
    // The mask keeps the nine permission bits and drops the file type, setuid, setgid and sticky
    // bits: 0104755 becomes 0755.
    api_->entry_set_perm(e, item.mode & 0777);
    api_->entry_set_mtime(e, item.mod_time.tv_sec, item.mod_time.tv_nsec);
    api_->entry_set_size(e, item.is_dir ? 0 : item.size);
    const int r = api_->write_header(a_, e);
    api_->entry_free(e);
    // libarchive's codes are negative and fall with severity, so a mere warning still counts as
    // success here. Close is stricter and accepts ARCHIVE_OK alone.
    if (r < ARCHIVE_WARN) return Fail(LastError());
    return {};
  }

  // May take fewer bytes than offered; the caller must compare the returned count with `n`.
  Result<size_t> Write(const char* data, size_t n) {
    if (a_ == nullptr) return Fail(LastError());
    const la_ssize_t w = api_->write_data(a_, data, n);
    if (w < 0) return Fail(LastError());
    return static_cast<size_t>(w);
  }

  // Finishes the ZIP, including the directory at its end without which readers cannot list it. It
  // must be called explicitly, because the destructor discards the result of freeing the writer.
  Status Close() {
    if (a_ == nullptr) return Fail(LastError());
    const int r = api_->write_close(a_);
    if (r != ARCHIVE_OK) return Fail(LastError());
    return {};
  }

 private:
  // Prefers the load error, then libarchive's own text, then a fixed text, so a failure never ends
  // up without a message.
  Error LastError() const {
    if (load_error_) return *load_error_;
    const char* text = a_ != nullptr ? api_->error_string(a_) : nullptr;
    return Error(text != nullptr ? text : "archive writer failed");
  }

  const ArchiveApi* api_ = nullptr;
  std::optional<Error> load_error_;  // why libarchive could not be loaded
  struct archive* a_ = nullptr;
};

// Says whether an opened object is still the one the scan saw. The mode includes type and
// permissions, so a chmod between the passes also counts as a change. Directories are compared
// without size, since the scan recorded 0 for them.
bool SameIdentity(const ArchiveEntry& e, const FileIdentity& id, bool with_size) {
  return id.device == e.device && id.inode == e.inode && id.mode == e.unix_mode &&
         (!with_size || id.size == e.size);
}

// Second pass: writes the manifest's entries in their order. Keeps references to the context,
// progress function and manifest, which must stay alive until Run returns.
class ArchiveWriter {
 public:
  ArchiveWriter(const Context& ctx, std::string_view root, const ArchiveProgressFunc& progress,
                const ArchiveManifest& manifest)
      : ctx_(ctx), root_(root), progress_(progress), manifest_(manifest) {}

  Status Run(int fd) {
    if (Status s = zip_.Open(fd); !s) return Fail(Error::Wrap("create archive", s.error()));
    // Announces the "archiving" phase with zero progress and the known totals before the first
    // byte is copied.
    Report();
    // One buffer serves all files, so memory use does not grow with file size.
    std::vector<char> buf(kArchiveReadChunk);
    for (const ArchiveEntry& e : manifest_.entries) {
      KV_RETURN_IF_ERROR(ContextErr(ctx_));
      if (e.is_dir) {
        KV_RETURN_IF_ERROR(Directory(e));
      } else {
        KV_RETURN_IF_ERROR(File(e, buf));
      }
    }
    if (Status s = zip_.Close(); !s) return Fail(Error::Wrap("close archive", s.error()));
    return {};
  }

 private:
  void Report() {
    if (!progress_) return;
    progress_(ArchiveProgress{"archiving", processed_bytes_, manifest_.input_bytes,
                              processed_files_, manifest_.total_files});
  }

  // The directory is opened just to confirm its identity; its contents have manifest entries of
  // their own.
  Status Directory(const ArchiveEntry& e) {
    auto dir = SecureOpenWorkdirPath(root_, e.relative_path, O_RDONLY | O_DIRECTORY);
    if (!dir) return Fail(Error::Wrap("open archive directory " + e.name, dir.error()));
    auto id = SecureFileIdentity(dir->get());
    dir->Close();
    if (!id || !SameIdentity(e, *id, false)) {
      return Fail("archive directory changed while reading " + e.name);
    }
    if (Status s = zip_.Header(e); !s) {
      return Fail(Error::Wrap("create archive directory entry " + e.name, s.error()));
    }
    return {};
  }

  Status File(const ArchiveEntry& e, std::vector<char>& buf) {
    auto file = SecureOpenWorkdirFile(root_, e.relative_path, O_RDONLY | O_NONBLOCK, 0, false);
    if (!file) return Fail(Error::Wrap("open archive entry " + e.name, file.error()));
    auto id = SecureFileIdentity(file->get());
    // Checked before the header is written, so a replaced or resized file fails before anything
    // about it enters the ZIP.
    if (!id || !SameIdentity(e, *id, true)) {
      return Fail("archive source changed while reading " + e.name);
    }
    if (Status s = zip_.Header(e); !s) {
      return Fail(Error::Wrap("create archive entry " + e.name, s.error()));
    }
    int64_t copied = 0;
    for (;;) {
      KV_RETURN_IF_ERROR(ContextErr(ctx_));
      const ssize_t n = ::read(file->get(), buf.data(), buf.size());
      // A signal interrupted the read before any data arrived; the loop checks the context again
      // and then retries.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::Wrap("read archive entry " + e.name, ErrnoError(errno)));
      if (n == 0) break;
      auto w = zip_.Write(buf.data(), static_cast<size_t>(n));
      if (!w) return Fail(Error::Wrap("write archive entry " + e.name, w.error()));
      // A partial write is treated as fatal rather than resumed. It can happen when a growing file
      // offers more bytes than its header declared.
      if (*w < static_cast<size_t>(n)) {
        return Fail(Error::Wrap("write archive entry " + e.name, Error("short write")));
      }
      copied += n;
      processed_bytes_ += n;
      Report();
    }
    if (int err = file->Close(); err != 0) {
      return Fail(Error::Wrap("close archive entry " + e.name, ErrnoError(err)));
    }
    // Catches a file that changed length during the copy: if 100 bytes were declared and the read
    // ended after 80, the archive fails instead of holding a truncated entry.
    if (copied != e.size) return Fail("archive source changed while reading " + e.name);
    ++processed_files_;
    // Reports again now that the file count has risen, so an empty file, which never reaches the
    // report inside the loop, shows up as well.
    Report();
    return {};
  }

  const Context& ctx_;
  std::string root_;
  const ArchiveProgressFunc& progress_;
  const ArchiveManifest& manifest_;
  ZipWriter zip_;
  int64_t processed_bytes_ = 0, processed_files_ = 0;
};

// Blank paths are dropped. A path that leads elsewhere through links is listed in both forms, so a
// denied "/w/s" linking to "/mnt/s" is denied under either name. When the links cannot be
// resolved, the cleaned form alone remains.
std::vector<std::string> WithRealForms(std::vector<std::string> paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (TrimSpace(p).empty()) continue;
    const std::string clean = fp::Clean(TrimSpace(p));
    out.push_back(clean);
    if (auto real = tools::FollowExistingLinks(clean); real && *real != clean) {
      out.push_back(*real);
    }
  }
  return out;
}

}  // namespace

// Uses f_bavail, the blocks open to unprivileged users, rather than all free blocks. Both factors
// are widened before multiplying: 1000 blocks of 4096 bytes give 4096000.
Result<uint64_t> FilesystemFreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(PathError("statfs", path, errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// Builds the function that tells the scan which paths to leave out. A path is hidden as soon as
// one of its forms is refused in one of the prepared contexts, so adding a context can hide more
// but never reveal anything.
HiddenPathFunc NewArchiveReadPolicy(const sandbox::Config& config, std::string_view workdir,
                                    std::vector<std::string> hidden) {
  struct Policy {
    sandbox::Config config;
    std::string root, real_root;
    std::vector<sandbox::ExecutionContext> contexts;
  };
  // Shared ownership lets the returned function outlive this call, and its copies use the same
  // prepared contexts.
  auto p = std::make_shared<Policy>();
  p->config = config;
  p->root = fp::Clean(workdir);
  auto real = tools::FollowExistingLinks(p->root);
  p->real_root = real ? *real : p->root;
  const std::vector<std::string> deny = WithRealForms(std::move(hidden));
  const std::string own_home = sandbox::DefaultExecutionHome();
  // Up to four contexts: the work directory as given and with links resolved, each with itself and
  // with the worker's own execution home as home directory. An empty own home is skipped, and the
  // loop ends after the first round when both roots are equal.
  for (const std::string& root : {p->root, p->real_root}) {
    for (const std::string& home : {root, own_home}) {
      if (home.empty()) continue;
      sandbox::ExecutionContext c;
      c.workdir = root;
      c.home_dir = home;
      c.deny_paths = deny;
      p->contexts.push_back(sandbox::NormalizeExecutionContext(c));
    }
    if (p->real_root == p->root) break;
  }
  return [p](std::string_view path) {
    const std::string clean = fp::Clean(path);
    std::vector<std::string> forms{clean};
    // A path under the given root is also tested under the real one: with root "/w" resolving to
    // "/data/w", "/w/a" is tested as "/w/a" and "/data/w/a". A rule written against either form
    // then applies.
    if (p->real_root != p->root && tools::IsPathWithinRoot(clean, p->root)) {
      forms.push_back(fp::Clean(p->real_root + clean.substr(p->root.size())));
    }
    for (const std::string& form : forms) {
      for (const sandbox::ExecutionContext& c : p->contexts) {
        if (!tools::ValidateReadablePath(p->config, form, c)) return true;
      }
    }
    return false;
  };
}

Result<ArchiveManifest> ScanArchiveSource(const Context& ctx, std::string_view workdir,
                                          std::string_view source, int64_t max_input_bytes,
                                          const HiddenPathFunc& hidden) {
  KV_RETURN_IF_ERROR(ContextErr(ctx));
  const std::string cleaned = fp::Clean(TrimSpace(source));
  // Zero or a negative limit means the default maximum, not "no limit".
  const int64_t max = max_input_bytes > 0 ? max_input_bytes : kDefaultArchiveMaxInput;
  Scanner scanner(ctx, std::string(workdir), max, hidden);
  // Walk tests children alone, so the source itself has to be tested here, before it is opened.
  if (scanner.Hidden(cleaned)) {
    return Fail(Error::Wrap("open archive source", Error("path is denied by sandbox policy")));
  }
  auto dir = SecureOpenWorkdirPath(workdir, cleaned, O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(Error::Wrap("open archive source", dir.error()));
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) {
    return Fail(Error::Wrap("stat archive source", ErrnoError(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("archive source is not a directory");
  const std::string root_name = RootName(workdir, cleaned);
  // The source's own entry comes first and gives the ZIP a single top directory. If the source is
  // the downloads directory, Walk skips all it finds and this is the only entry.
  scanner.manifest().entries.push_back(EntryFromStat(cleaned, root_name + "/", st));
  KV_RETURN_IF_ERROR(scanner.Walk(dir->get(), cleaned, root_name));
  // manifest() returns a reference, so without the move the whole entry list would be copied.
  return std::move(scanner.manifest());
}

Result<ArchiveResult> CreateWorkdirArchive(const Context& ctx, std::string_view workdir,
                                           std::string_view source, std::string_view archive,
                                           const ArchiveProgressFunc& progress,
                                           const ArchiveOptions& options) {
  if (progress) progress(ArchiveProgress{"scanning", 0, 0, 0, 0});
  KV_ASSIGN_OR_RETURN(
      ArchiveManifest manifest,
      ScanArchiveSource(ctx, workdir, source, options.max_input_bytes, options.hidden));
  KV_RETURN_IF_ERROR(SecureWorkdirComponents(archive));
  const std::string root(workdir);
  // The caller may supply its own free-space measure; otherwise the file system holding the work
  // directory is asked.
  auto free = options.free_bytes ? options.free_bytes(root) : FilesystemFreeBytes(root);
  if (!free) return Fail(Error::Wrap("check archive disk space", free.error()));
  // The margin is 5% of the input or kArchiveFreeSpaceMargin, whichever is larger: 2000000000
  // input bytes ask for at least 100000000 more. The full uncompressed size is budgeted, so no
  // gain from compression is assumed.
  const int64_t margin = std::max(manifest.input_bytes / 20, kArchiveFreeSpaceMargin);
  const uint64_t required = static_cast<uint64_t>(manifest.input_bytes + margin);
  if (*free < required) {
    return Fail(Errorf("{} (available {} bytes, required {})",
                       "insufficient disk space for archive", *free, required));
  }
  auto temp = CreateSecureAtomicWorkdirFile(workdir, archive, 0600);
  if (!temp) return Fail(Error::Wrap("create partial archive", temp.error()));
  // From here the temporary file is aborted on every way out but the commit.
  ArchiveWriter writer(ctx, workdir, progress, manifest);
  KV_RETURN_IF_ERROR(writer.Run(temp->fd()));
  // Must come after Run, which has closed the ZIP by then; committing earlier would publish an
  // archive without its final directory.
  auto published = temp->Commit(/*sync=*/true);
  if (!published) return Fail(Error::Wrap("publish archive", published.error()));
  const std::string cleaned = fp::Clean(TrimSpace(source));
  ArchiveResult out;
  out.relative_path = std::string(archive);
  out.filename = RootName(workdir, cleaned) + ".zip";
  out.input_bytes = manifest.input_bytes;
  out.archive_bytes = published->size;
  out.total_files = manifest.total_files;
  out.skipped_symlinks = manifest.skipped_symlinks;
  return out;
}

// Returns the first active job of this operation, user and path. A missing store, a failed listing
// and an unknown field all read as "none", so a caller cannot tell them apart from a real absence.
std::optional<JobRecord> FindActiveJob(const FileJobStore* store, const operation::Operation& row,
                                       std::string_view user_id, std::string_view relative_path) {
  if (store == nullptr) return std::nullopt;
  auto active = store->ListActive();
  if (!active) return std::nullopt;
  const std::string user(TrimSpace(user_id));
  const std::string path = fp::Clean(TrimSpace(relative_path));
  const google::protobuf::FieldDescriptor* field =
      pb::WorkdirRequest::descriptor()->FindFieldByNumber(row.field_number);
  if (field == nullptr) return std::nullopt;
  for (JobRecord& r : *active) {
    // Rows are compared by address, so `row` must be the operation table's own element, as RowOf
    // supplies it; a copy would match nothing.
    if (operation::FindOperation(r.operation_type) != &row || r.user_id != user ||
        !r.params.is_object()) {
      continue;
    }
    pb::WorkdirRequest request;
    // The stored parameters are parsed into the request field that belongs to this operation,
    // which lets PathsWith find the path for any operation without code for its message type.
    google::protobuf::Message* params = request.GetReflection()->MutableMessage(&request, field);
    google::protobuf::util::JsonParseOptions opts;
    opts.ignore_unknown_fields = true;
    // A record whose parameters do not parse is passed over, so one bad record does not hide a
    // later match.
    if (!google::protobuf::util::JsonStringToMessage(EncodeJSON(r.params), params, opts).ok()) {
      continue;
    }
    std::vector<std::string> named =
        operation::PathsWith(request, &operation::PathField::names_operation);
    // Only the first naming path counts, and both sides are cleaned, so "./data" and "data/" find
    // the same job.
    if (!named.empty() && fp::Clean(TrimSpace(named.front())) == path) return std::move(r);
  }
  return std::nullopt;
}

std::optional<JobRecord> FindActiveArchive(const FileJobStore* store, std::string_view user_id,
                                           std::string_view relative_path) {
  return FindActiveJob(store, operation::RowOf(operation::Op::kArchive), user_id, relative_path);
}

// Carries out one archive job. On failure the response is left untouched and the error is
// returned; on success the response and the caller's `record` are filled in.
Status ExecuteAsyncArchiveJob(const Context& ctx, const ArchiveJobDeps& deps, JobRecord& record,
                              std::string_view workdir, pb::WorkdirResponse& response,
                              const std::optional<FsIdentity>& as) {
  pb::WorkdirArchive params;
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  if (auto s =
          google::protobuf::util::JsonStringToMessage(EncodeJSON(record.params), &params, opts);
      !s.ok()) {
    return Fail(Error::Wrap("invalid archive params", Error(std::string(s.message()))));
  }
  const std::string source(TrimSpace(params.relative_path()));
  if (source.empty()) return Fail("relative_path is required");
  // Named after the job id, so jobs for the same source do not share a target. The name offered to
  // the user is the separate filename in the result.
  const std::string archive = std::string(kArchiveDownloadsDir) + "/" + record.id + ".zip";

  auto log = deps.logger ? deps.logger : util::logging::New("worker");
  std::string stored_phase;
  std::chrono::steady_clock::time_point stored_at{};
  // Filled in once the account switch below has happened. The progress function captures it by
  // reference, because reports arrive while the account's identity is in force.
  std::optional<FsIdentity> worker_identity;
  auto progress = [&](ArchiveProgress p) {
    record.phase = p.phase;
    record.processed_bytes = p.processed_bytes;
    record.total_bytes = p.total_bytes;
    record.processed_files = p.processed_files;
    record.total_files = p.total_files;
    const auto now = std::chrono::steady_clock::now();
    // The caller's record has been updated by now; the store is written on a phase change or after
    // a second. If "archiving" is stored at 0 s, reports at 0.2 s and 0.9 s stop here and one at
    // 1.0 s goes through. The first report passes because stored_phase is still empty.
    if (p.phase == stored_phase && now - stored_at < std::chrono::seconds(1)) return;
    stored_phase = p.phase;
    stored_at = now;
    if (deps.store == nullptr) return;
    ScopedFsIdentity as_worker(worker_identity);  // the job records are the worker's
    Status s = deps.store->Update(record.id, [&](JobRecord& r) {
      // The stored job may have ended since the last report; late progress must not overwrite a
      // finished record.
      if (r.IsTerminal()) return;
      r.phase = p.phase;
      r.processed_bytes = p.processed_bytes;
      r.total_bytes = p.total_bytes;
      r.processed_files = p.processed_files;
      r.total_files = p.total_files;
    });
    // Losing a progress record does not stop the archive; it is logged, and a later report tries
    // again.
    if (!s) {
      log->Warnw("failed to persist archive progress", "component", "worker", "job_id", record.id,
                 "error", s.error().message());
    }
  };
  const sandbox::Config sandbox_config =
      deps.config && deps.config->sandbox ? *deps.config->sandbox : sandbox::DefaultConfig();
  ArchiveOptions options;
  options.max_input_bytes = kDefaultArchiveMaxInput;
  options.free_bytes = deps.free_bytes;
  options.hidden = NewArchiveReadPolicy(sandbox_config, workdir, deps.hidden_paths);
  // The inner function limits the account's identity to scanning and writing the archive.
  // worker_identity has to be set before CreateWorkdirArchive, which reports "scanning" at once.
  Result<ArchiveResult> made = [&] {
    ScopedFsIdentity as_account(as);
    worker_identity = as_account.previous();
    return CreateWorkdirArchive(ctx, workdir, source, archive, progress, options);
  }();
  // Read in place: g++ 12 at -O3 takes a move out of the result for a read
  // of an uninitialised shared count (-Wmaybe-uninitialized).
  if (!made) return Fail(made.error());
  const ArchiveResult& result = *made;
  // These final values go to the caller's record alone. The store may still hold the last
  // throttled report, so persisting the completed state is left to the caller.
  record.phase = "completed";
  record.processed_bytes = record.total_bytes = result.input_bytes;
  record.processed_files = record.total_files = result.total_files;
  response.set_success(true);
  pb::WorkdirArchiveResult* out = response.mutable_archive_result();
  out->set_relative_path(result.relative_path);
  out->set_filename(result.filename);
  out->set_input_bytes(result.input_bytes);
  out->set_archive_bytes(result.archive_bytes);
  out->set_total_files(result.total_files);
  out->set_skipped_symlinks(result.skipped_symlinks);
  return {};
}

}  // namespace korvanth::worker::workdir
