// The file tools: fs_read, fs_write, fs_list, fs_delete, fs_mkdir, fs_edit.
//
// Every path but fs_list's is resolved and checked by the path policy (its
// link targets included); fs_list runs `ls` through the reviewed executor.
// The file operations run in this process, or through the WorkdirDispatcher
// when one is given, so files are touched as the task's user. Handlers answer
// every failure as an error result; only fs_list returns an error, for an
// executor failure that is not a refusal. Writes go through a temporary file
// and a rename, so a failed write leaves the old file whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tool.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"

namespace korvanth::tools {

// The most fs_edit holds and fs_read reads of one file.
inline constexpr int64_t kMaxFileBytes = 10 * 1024 * 1024;

// The six tools in the order fs_read, fs_write, fs_list, fs_delete,
// fs_mkdir, fs_edit. `exec` may be null (the default configuration applies
// to the policy, and fs_list fails); `dispatcher` may be null. The context is
// normalised once; its resolver functions are applied at every call.
std::vector<core::tools::Tool> NewFsTools(std::shared_ptr<sandbox::Executor> exec,
                                          std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher,
                                          const sandbox::ExecutionContext& ctx);

// The text when it has at most 100 code points, else its first 100 and "...".
std::string TruncateForError(std::string_view text);

}  // namespace korvanth::tools
