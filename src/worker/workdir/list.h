// The list_files operation: the entries of one directory of a work
// directory, one entry for a single file, or the whole tree below a
// directory. Links are never followed and never listed. Both listings are
// bounded: at most 5000 entries (the rest cut off with `truncated` set); a
// recursive one also by depth (an entry at depth 21 fails) and by a time
// budget of 3 seconds (what was gathered is returned truncated). Every call
// ends with one "workdir list completed" log record saying how it ended.
#pragma once

#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"
#include "worker/workdir/file_ops.h"
#include "worker/workdir/request.h"

namespace worker::v1 {
class WorkdirFileInfo;
class WorkdirFileList;
class WorkdirListFiles;
}  // namespace worker::v1

namespace korvanth::worker::workdir {

inline constexpr int kMaxListDepth = 20;
inline constexpr int64_t kMaxListEntries = 5000;
inline constexpr Duration kListBudget = std::chrono::seconds(3);

// The listing of `list` below `workdir`. The request deadline is read from
// the context (RequestDeadlineContext); `now` is the service clock. Failures:
// "list_files is required", the recursive-root failure, the context's error,
// the resolution and read-policy errors, "open path: <cause>", "stat path:
// <cause>", "read directory: <cause>", "read entry info: <cause>", the depth
// failure (kind list_depth_limit), the expired failure, "walk directory:
// <cause>".
Result<pb::WorkdirFileList> ListWorkdirFiles(const Context& ctx, const OpsEnv& env,
                                             std::string_view workdir,
                                             const pb::WorkdirListFiles* list,
                                             const NowFunc& now = {});

// The entry for a path relative to the work directory and its status.
pb::WorkdirFileInfo FileInfoEntry(std::string_view relative, const struct stat& st);

// The outcome word of the completion record: "success", "scan_deadline",
// "entry_limit", "depth_limit", "request_expired", "canceled" or
// "filesystem_error".
std::string ListOutcome(const Error* err, std::string_view truncation_reason);

}  // namespace korvanth::worker::workdir
