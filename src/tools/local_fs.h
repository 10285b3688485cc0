// The file operations of the file tools when no dispatcher is installed: on
// this machine, in this process, on paths the path policy has already
// allowed.
//
// Each operation first follows the links of the existing part of the path
// (as the policy did when it checked the target) and then works on that
// link-free path without following any link again, so a link planted or
// swapped after the check cannot redirect it. Errors read as the system's
// ("stat /x: no such file or directory") and keep the errno as the cause.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/executor.h"
#include "util/error.h"

namespace korvanth::tools::localfs {

// The file (links followed): size, directory flag, mode bits.
korvanth::Result<sandbox::WorkdirFileInfo> Stat(std::string_view path);

// The contents of a regular file. With `tail` the last `max_bytes` bytes of a
// larger file; without it a larger file fails with "file too large (<n>
// bytes), maximum allowed is <max> bytes". Anything but a regular file fails
// with "path is not a regular file" before it is opened (a FIFO or a device
// is never opened).
korvanth::Result<std::string> ReadRegular(std::string_view path, int64_t max_bytes, bool tail);

// Replaces the whole file through a temporary file and a rename, creating
// missing parents (0755); an existing file keeps its permission bits, a new
// one gets `mode`. The old content stays on any failure.
korvanth::Status WriteAtomic(std::string_view path, std::string_view data, mode_t mode);

// Removes the path and everything below it; a final link is removed, not
// followed. A missing path is no failure.
korvanth::Status RemoveAll(std::string_view path);

// Creates the directory and its missing parents with `mode`; an existing
// directory is no failure.
korvanth::Status MkdirAll(std::string_view path, mode_t mode);

}  // namespace korvanth::tools::localfs
