/*
 * Lists what lies at a path inside a workdir and turns the result into a protobuf reply, logging
 * one outcome line for success and failure alike. ListWorkdirFiles starts the clock and hands a
 * shared Listing to ListInto, which validates the request, opens the path and records a single
 * file, its direct entries or a whole tree. The chosen branch fills the Listing, after which
 * hidden entries are dropped and the rest are sorted by path. Hitting the entry limit or the scan
 * time budget counts as success with a truncated flag, while a returned error discards whatever
 * was collected.
 */
#include "worker/workdir/list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tools/policy.h"
#include "util/filepath.h"
#include "util/text.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/failure.h"
#include "worker/workdir/secure_fs.h"

namespace korvanth::worker::workdir {
namespace {

void SortByName(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

// The state of one listing.
struct Listing {
  // Filled in walk order; ListInto puts the entries into final path order after the walk.
  std::vector<pb::WorkdirFileInfo> entries;
  // Deepest level seen, where direct children count as 1. It stays 0 for a single file or an empty
  // directory, and here it feeds the log, not the reply.
  int max_depth = 0;
  bool truncated = false;
  std::string truncation_reason;
};

// Unwinds the recursive walk when the listing ends truncated; never leaves
// this file.
inline constexpr ErrorKind kListTruncated{"recursive list truncated"};

// Depth-first walk that checks its stop conditions between steps. It keeps references to the
// context, clock and Listing, and a view of the deadline kind, so those must outlive it.
class RecursiveWalk {
 public:
  RecursiveWalk(const Context& ctx, const NowFunc& now, Time listing_deadline,
                std::string_view deadline_kind, Listing& out)
      : ctx_(ctx), now_(now), deadline_(listing_deadline), kind_(deadline_kind), out_(out) {}

  // Nothing while the listing may go on; else why it must stop.
  std::optional<Error> Guard() const {
    // A finished context is sorted by cause: anything other than an expired request deadline
    // returns the context's own error. If the request deadline has expired but the clock still
    // reads before deadline_, the result is an expiry too. Otherwise control falls through, and
    // kind_ decides which limit gets the blame.
    if (ctx_.IsDone()) {
      if (!RequestDeadlineExpired(ctx_)) return ctx_.Err();
      if (NowFrom(now_) < deadline_) return ExpiredFailure();
    } else if (NowFrom(now_) < deadline_) {
      return std::nullopt;
    }
    if (kind_ == kKindExpired) return ExpiredFailure();
    return NewFailure(kKindListDeadline, "recursive listing time budget exhausted");
  }

  // A guard result that is a spent budget truncates the listing.
  static bool BudgetSpent(const std::optional<Error>& g) {
    return g && FailureKind(*g) == kKindListDeadline;
  }
  // Records the reason in the Listing and returns the sentinel that carries the stop up through
  // each Descend level. ListRecursive later turns that sentinel into a success, so it must stay
  // distinct from real failures.
  Error Truncate(std::string_view reason) {
    out_.truncated = true;
    out_.truncation_reason = std::string(reason);
    return Error(kListTruncated);
  }
  // The error to return for a check at a step.
  std::optional<Error> Check() {
    std::optional<Error> g = Guard();
    if (BudgetSpent(g)) return Truncate(kKindListDeadline);
    return g;
  }
  // A file-system failure gives way to a stop the guard demands.
  Error FileSystemFailure(Error err) const {
    std::optional<Error> g = Guard();
    if (!g || BudgetSpent(g)) return err;
    return *g;
  }

  // Records each child before entering it, so a parent precedes its contents. Entries are visited
  // in name order, which makes the part kept at the entry limit repeatable for an unchanged tree.
  Status Descend(int dir_fd, const std::string& rel, int depth) {
    if (auto stop = Check()) return Fail(*stop);
    auto entries = ReadDirEntries(dir_fd);
    if (!entries) return Fail(FileSystemFailure(entries.error()));
    SortByName(*entries);
    for (const DirEntry& e : *entries) {
      // Links are skipped before the open, so they are neither listed nor followed.
      if (e.type == DT_LNK) continue;
      if (auto stop = Check()) return Fail(*stop);
      // Opening relative to the parent's descriptor avoids resolving the whole path again.
      // O_NONBLOCK matters because a read-only open of a FIFO would otherwise wait for a writer.
      auto child = SecureOpenChild(dir_fd, e.name, O_RDONLY | O_NONBLOCK);
      if (!child) return Fail(FileSystemFailure(child.error()));
      struct stat st {};
      if (::fstat(child->get(), &st) != 0) return Fail(FileSystemFailure(ErrnoError(errno)));
      std::string path = filepath::Join({rel, e.name});
      int child_depth = depth + 1;
      // Updated before the limit check, so the log shows the depth that broke it. With the limit
      // of 20 named in the message, an entry at depth 20 is recorded and one at depth 21 fails the
      // listing.
      out_.max_depth = std::max(out_.max_depth, child_depth);
      if (child_depth > kMaxListDepth) {
        return Fail(NewFailure(kKindListDepthLimit,
                               "recursive listing exceeded maximum depth 20; choose a narrower "
                               "directory"));
      }
      // Tested before the push, so a tree with exactly the limit is complete; truncation needs one
      // more entry.
      if (static_cast<int64_t>(out_.entries.size()) >= kMaxListEntries) {
        return Fail(Truncate(kKindListEntryLimit));
      }
      out_.entries.push_back(FileInfoEntry(path, st));
      // The recursion borrows the raw descriptor, so child has to stay in scope until it returns.
      // One directory per level is therefore held open along the current branch.
      if (S_ISDIR(st.st_mode)) KV_RETURN_IF_ERROR(Descend(child->get(), path, child_depth));
    }
    return {};
  }

 private:
  const Context& ctx_;
  const NowFunc& now_;
  Time deadline_;
  std::string_view kind_;
  Listing& out_;
};

// Chooses the earlier of two deadlines, runs the walk and sorts its result into success,
// truncation or failure.
Status ListRecursive(const Context& ctx, const NowFunc& now, Time start, int dir_fd,
                     const std::string& rel, Listing& out) {
  Time budget_end = start.Add(kListBudget);
  Time request_deadline = RequestDeadlineFromContext(ctx);
  Time deadline = budget_end;
  std::string_view kind = kKindListDeadline;
  // On a tie the request deadline wins. If the budget ends at second 10 and the request at second
  // 8 or 10, running out of time is an expired request and fails; with the request at 12, it is a
  // spent budget and truncates.
  if (!request_deadline.IsZero() && !(budget_end < request_deadline)) {
    deadline = request_deadline;
    kind = kKindExpired;
  }
  RecursiveWalk walk(ctx, now, deadline, kind, out);
  // Checked before any reading, so a budget already used up gives an empty truncated listing
  // instead of an error.
  if (auto g = walk.Guard()) {
    if (RecursiveWalk::BudgetSpent(g)) {
      (void)walk.Truncate(kKindListDeadline);
      return {};
    }
    return Fail(*g);
  }
  Status walked = walk.Descend(dir_fd, rel, 0);
  if (walked || walked.error().Is(kListTruncated)) {
    // Time may have run out since the last check inside the walk. A spent budget then replaces an
    // entry-limit reason already stored, and a cancelled or expired request turns even a finished
    // walk into a failure.
    std::optional<Error> g = walk.Guard();
    if (RecursiveWalk::BudgetSpent(g)) {
      (void)walk.Truncate(kKindListDeadline);
      return {};
    }
    if (g) return Fail(*g);
    return {};
  }
  const Error& err = walked.error();
  // Errors that already carry a kind, or come from the context, pass through unwrapped; the rest
  // are plain file-system errors and gain the "walk directory" prefix below.
  if (!FailureKind(err).empty() || IsContextError(err)) return Fail(err);
  std::optional<Error> g = walk.Guard();
  if (g && !RecursiveWalk::BudgetSpent(g)) return Fail(*g);
  return Fail(Error::Wrap("walk directory", err));
}

// The direct entries, links left out. Names are read and sorted first so
// that a directory with more than the entry limit gives the same first 5000
// entries every time; each status is taken relative to the open directory.
Status ListPlain(int dir_fd, const std::string& rel, bool at_root, Listing& out) {
  auto entries = ReadDirEntries(dir_fd);
  if (!entries) return Fail(Error::Wrap("read directory", entries.error()));
  SortByName(*entries);
  for (const DirEntry& e : *entries) {
    // Hidden at the workdir root alone; a .trash directory further down is listed like any other.
    if (at_root && e.name == ".trash") continue;
    if (e.type == DT_LNK) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the directory was read
      return Fail(Error::Wrap("read entry info", ErrnoError(errno)));
    }
    // Second link test, on the fresh status: the directory entry's type may be unknown on some
    // file systems, or the name may have been replaced since it was read.
    if (S_ISLNK(st.st_mode)) continue;
    if (static_cast<int64_t>(out.entries.size()) >= kMaxListEntries) {
      out.truncated = true;
      out.truncation_reason = std::string(kKindListEntryLimit);
      break;
    }
    out.entries.push_back(FileInfoEntry(filepath::Join({rel, e.name}), st));
    out.max_depth = 1;
  }
  return {};
}

// Checks run from cheap to costly: the request's shape, then the context, then path resolution and
// readability, and last the open.
Status ListInto(const Context& ctx, const OpsEnv& env, std::string_view workdir,
                const pb::WorkdirListFiles* list, const NowFunc& now, Time start, Listing& out) {
  if (list == nullptr) return Fail("list_files is required");
  std::string rel = TrimSpace(list->relative_path());
  if (list->recursive() && IsRecursiveWorkdirRoot(list)) return Fail(RecursiveRootFailure());
  if (auto err = ctx.Err()) return Fail(*err);
  // An empty path means the workdir itself.
  std::string listed = rel.empty() ? "." : rel;
  KV_ASSIGN_OR_RETURN(std::string abs, tools::ResolveRelativePath(workdir, listed));
  KV_RETURN_IF_ERROR(CheckReadable(env, workdir, abs));
  auto fd = SecureOpenWorkdirPath(workdir, listed, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(Error::Wrap("open path", fd.error()));
  struct stat st {};
  // The status comes from the open descriptor, so the branch below is chosen for the very object
  // that will be read.
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::Wrap("stat path", ErrnoError(errno)));
  std::string cleaned = filepath::Clean(listed);
  if (!S_ISDIR(st.st_mode)) {
    out.entries.push_back(FileInfoEntry(cleaned, st));
  } else if (!list->recursive()) {
    KV_RETURN_IF_ERROR(ListPlain(fd->get(), cleaned, cleaned == ".", out));
  } else {
    KV_RETURN_IF_ERROR(ListRecursive(ctx, now, start, fd->get(), cleaned, out));
  }
  // Runs after the limits were applied, so hidden entries have already counted towards them.
  if (env.hidden) {
    // The worker's own files stay out of a listing of the home that holds
    // them (current_user and single-user modes).
    std::erase_if(out.entries, [&](const pb::WorkdirFileInfo& e) {
      return env.hidden(filepath::Join({workdir, e.path()}));
    });
  }
  // Path order differs from walk order: the walk yields a, a/b, a.txt, but '.' sorts before '/',
  // giving a, a.txt, a/b.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const pb::WorkdirFileInfo& a, const pb::WorkdirFileInfo& b) {
              return a.path() < b.path();
            });
  return {};
}

}  // namespace

pb::WorkdirFileInfo FileInfoEntry(std::string_view relative, const struct stat& st) {
  pb::WorkdirFileInfo info;
  std::string path = filepath::Clean(relative);
  info.set_name(filepath::Base(path));
  info.set_path(path);
  info.set_is_dir(S_ISDIR(st.st_mode));
  info.set_size(static_cast<int64_t>(st.st_size));
  info.set_modified(Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).FormatRFC3339Nano());
  return info;
}

// Maps a result to the short label used in the log. A null err means success, and the truncation
// reason then tells a partial listing from a full one.
std::string ListOutcome(const Error* err, std::string_view truncation_reason) {
  if (err == nullptr) {
    if (truncation_reason == kKindListDeadline) return "scan_deadline";
    if (truncation_reason == kKindListEntryLimit) return "entry_limit";
    return "success";
  }
  std::string kind = FailureKind(*err);
  if (kind == kKindListDeadline) return "scan_deadline";
  if (kind == kKindListDepthLimit) return "depth_limit";
  if (kind == kKindListEntryLimit) return "entry_limit";
  if (kind == kKindExpired) return "request_expired";
  if (IsContextError(*err)) return "canceled";
  return "filesystem_error";
}

Result<pb::WorkdirFileList> ListWorkdirFiles(const Context& ctx, const OpsEnv& env,
                                             std::string_view workdir,
                                             const pb::WorkdirListFiles* list, const NowFunc& now) {
  Time start = NowFrom(now);
  Listing out;
  Status listed = ListInto(ctx, env, workdir, list, now, start, out);
  // Logged before the error return so that failed listings leave a line too; on failure
  // entry_count covers what was gathered up to that point. The null test is needed because a
  // missing request also reaches this line.
  env.Log()->Infow("workdir list completed", "operation", "list_files", "relative_path",
                   list ? TrimSpace(list->relative_path()) : std::string(), "duration",
                   FormatDuration(NowFrom(now).Sub(start)), "entry_count",
                   static_cast<int64_t>(out.entries.size()), "max_observed_depth", out.max_depth,
                   "outcome",
                   ListOutcome(listed ? nullptr : &listed.error(), out.truncation_reason));
  if (!listed) return Fail(listed.error());
  pb::WorkdirFileList result;
  for (auto& e : out.entries) *result.add_files() = std::move(e);
  // The reply carries just the flag; the reason for truncation goes to the log.
  result.set_truncated(out.truncated);
  return result;
}

}  // namespace korvanth::worker::workdir
