// The few plain file operations the configuration and the workspace need,
// with errors that read like the system's ("open /x: no such file or
// directory") and carry the errno kinds (kErrNotExist, kErrExist).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::config::files {

// The whole content of the file.
Result<std::string> ReadFile(std::string_view path);

// Makes `dir` and its missing parents with `mode`; an existing directory is
// left as it is. Fails with "mkdir <path>: <reason>".
Status MkdirAll(std::string_view dir, mode_t mode);

// Writes `data` to `path` with permission bits `mode` (whatever the umask).
// With `exclusive` an existing file fails with kErrExist; otherwise it is
// truncated and rewritten in place (its mode then stays as it was).
Status WriteFile(std::string_view path, std::string_view data, mode_t mode, bool exclusive);

// Whether anything (a dangling symbolic link included) exists at `path`.
bool Exists(std::string_view path);

}  // namespace korvanth::config::files
