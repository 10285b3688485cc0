// Small file-system helpers of the skills code, with errors worded as the
// rest of the system words them ("open <path>: no such file or directory").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill.h"
#include "util/error.h"

namespace korvanth::skills::fsutil {

// The entries of the directory `path`, in name order, without following
// links: a link is listed as what it is (not a directory), with the size of
// the link itself.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// The entries of the directory `relative` beneath `root`, reached without
// following any symbolic link on the way ("" or "." is the root itself).
// A link on the way fails with "open <path>: symbolic link not followed".
Result<std::vector<DirEntry>> ReadDirBeneath(const std::string& root, std::string_view relative);

// The regular file `relative` beneath `root`, opened without following any
// link; more than `max_bytes` fails with "read <path>: file exceeds the
// <n>-byte limit". A missing file fails with "open <path>: no such file or
// directory".
Result<std::string> ReadFileBeneath(const std::string& root, std::string_view relative,
                                    int64_t max_bytes);

// Removes `path` and everything below it, links as links; nothing there is
// no failure.
Status RemoveAll(const std::string& path);

}  // namespace korvanth::skills::fsutil
