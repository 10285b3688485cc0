// File-system steps shared by the session store and the manager. Errors are
// the system's, naming the path ("open /x: no such file or directory").
#pragma once

#include <string>

#include "util/error.h"

namespace korvanth::sessions {

// The whole content of the file at `path`.
Result<std::string> ReadWholeFile(const std::string& path);

// Makes `dir` and its missing parents with mode 0700 (before the umask); an
// existing directory is success and keeps its mode.
Status MkdirAllPrivate(const std::string& dir);

// Flushes the directory `dir` to stable storage, so that names made or
// renamed in it survive a crash.
Status SyncDir(const std::string& dir);

}  // namespace korvanth::sessions
