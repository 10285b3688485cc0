// The file operations of the file tools when no dispatcher is installed: on
// this machine, in this process, on paths the path policy has already
// allowed.
//
// The reading, writing, creating and deleting operations take the path the
// policy checked with its links already resolved (CheckedPath::target) and
// follow no link at all on the way: a link planted or swapped after the check
// makes the operation fail, never lands it elsewhere. Errors read as the
// system's ("stat /x: no such file or directory") and keep the errno as the
// cause.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/executor.h"
#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::tools::localfs {

// The file (links followed): size, directory flag, mode bits. Only informs;
// nothing is opened.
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
// followed, and nothing below is reached through a link. The links of the
// parent are followed first (the work-directory service passes paths as
// given). A missing path is no failure.
korvanth::Status RemoveAll(std::string_view path);

// RemoveAll of a checked target: the parent is walked without following any
// link.
korvanth::Status RemoveChecked(std::string_view target);

// Creates the directory and its missing parents with `mode`; an existing
// directory is no failure. No link is followed.
korvanth::Status MkdirAll(std::string_view path, mode_t mode);

// The directory opened (O_DIRECTORY) by a walk from the root that follows no
// link, its missing elements made with `mode` when `create`.
korvanth::Result<UniqueFd> OpenDirNoLinks(std::string_view dir, bool create, mode_t mode);

}  // namespace korvanth::tools::localfs
