// The system-call filter of sandboxed commands, handed to bubblewrap as a
// descriptor (--seccomp FD) that it installs just before it starts the
// command, for the command and everything it starts.
//
// Everything is allowed but calls that reach kernel state a command has no
// business with or that outlives it; those fail with EPERM:
// - the key rings (add_key, keyctl, request_key), where Kerberos and other
//   agents keep the starting user's tickets and keys;
// - perf_event_open (the kernel's and other processes' activity);
// - pushing keystrokes into a terminal (ioctl TIOCSTI, TIOCLINUX);
// - new user namespaces (clone or unshare with CLONE_NEWUSER), which would
//   give the command back the capabilities the sandbox dropped;
// - set-user-id and set-group-id bits (chmod, fchmod, fchmodat, and files
//   made with them by open, creat, mknod), which would outlive the command
//   as a program that runs with the rights of whoever made it.
// clone3 and openat2 and fchmodat2 pass their flags or mode where a filter
// cannot read them (in a structure) or are unknown to older filter
// libraries: they fail with ENOSYS, and the C library falls back to the
// calls above. ptrace stays: in its own PID namespace a command can only
// trace what it started itself (debuggers, strace).
#pragma once

#include <string>

#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::sandbox {

// A fresh descriptor (close-on-exec, read position at the start) holding
// the filter as a BPF program for this machine's architecture and, on
// x86-64, for 32-bit programs as well.
korvanth::Result<util::UniqueFd> SeccompFilterFd();

// The filter's BPF program: built on the first call in the process (it
// does not depend on the run), the same bytes for every later call and
// every thread.
const korvanth::Result<std::string>& SeccompFilterProgram();

// The filter's BPF program built afresh, as the first call above builds it.
korvanth::Result<std::string> BuildSeccompFilterProgram();

}  // namespace korvanth::sandbox
