// The process's log: one JSON object per line, in the day's log file or, when
// that cannot be had, on the standard output.
//
// Two record shapes share the output (see json_logger.h and slog.h): records
// of named loggers (everything logged through the root logger, New(name)
// included, once ProcessLogger() is installed with SetRoot), and records of
// the process's default structured logger (korvanth::util::logging::slog, also
// called slog::). Both write each record with one write(2), so lines of the
// two interleave record by record and never mix.
//
// The entry code of a process does, on its main thread:
//   auto path = LogFilePath("korvanth");
//   if (path) InitWithFile(*path); else Init();
//   SetRoot(ProcessLogger());
//   ... run ...
//   Sync(); Close();
// Init, InitWithFile, ProcessLogger and Close change the package state; they are
// meant for start-up and the end, but are safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/logging/logger.h"

namespace korvanth::util::logging {

// The kind of error for a log directory in a shared place (below /tmp) that
// is a symbolic link or belongs to another user.
inline constexpr ErrorKind kErrUnsafeLogDir{"unsafe log directory"};

// How the records of named loggers are written. kNamed: the shape of
// json_logger.h. kStructured: the shape of slog.h ({"timestamp","level" in
// upper case,"message"}, then `logger`, `caller` and the pairs), so that a
// process whose log another program reads (the worker, whose records the
// supervision daemon counts by `message`) writes one shape only.
enum class NamedShape { kNamed, kStructured };

// Sets up the process log on the standard output (writes serialised by a lock)
// for both record shapes, after closing whatever was set up before.
void Init(NamedShape shape = NamedShape::kNamed);

// Sets up the process log on the file at `path`, appending. The file's
// directory and missing parents are made 0700; an existing directory of ours
// with wider permissions is narrowed to 0700; a new file is made 0600 (and an
// existing file of ours is narrowed to 0600). When the directory lies below
// /tmp, every directory below /tmp on the way must be a real directory (never
// followed when it is a symbolic link) owned by the effective user, and so
// must the file; otherwise both shapes go to the standard error. Any other
// failure to make the directory or open the file falls back to Init() (the
// standard output). Nothing is reported either way; it always returns.
void InitWithFile(std::string_view path, NamedShape shape = NamedShape::kNamed);

// The process log as a Logger with an empty name (its records carry no
// `logger` key; those of its Named(name) loggers carry `logger` = name, dotted
// when named further), made once and cached until Close(); sets up the
// standard output when nothing is set up. Never null.
std::shared_ptr<Logger> ProcessLogger();

// Flushes and closes the log file and forgets the loggers; the default
// structured logger writes to the standard output again. Loggers handed out
// before keep their output; once it is a closed file their records are
// dropped.
void Close();

// Flushes the log file to stable storage; nothing when logging to a stream.
void Sync();

// The day's log file for `prefix`: "<home>/.korvanth/logs/<prefix>-YYYY-MM-DD.log"
// for the local date. The home directory is $HOME, else the password
// database's entry of the effective user; when neither knows one, the
// directory is "/tmp/.korvanth/logs". Fails only for a prefix that is empty or
// holds "/" or a NUL byte. Makes nothing on disk (InitWithFile does).
Result<std::string> LogFilePath(std::string_view prefix);

// Opens the directory `dir`, which must lie below `root` (a directory others
// may write to, such as /tmp), making each missing directory below `root`
// with mode 0700. Every directory below `root` on the way is examined without
// following symbolic links: one that is a symbolic link or is not owned by
// the effective user fails with kErrUnsafeLogDir; ours with permissions wider
// than 0700 are narrowed to 0700. Other failures are errno errors naming the
// path ("mkdir /tmp/x: permission denied"). On success the caller owns the
// returned descriptor and closes it.
Result<int> OpenOwnedDirBelow(std::string_view root, std::string_view dir);

}  // namespace korvanth::util::logging
