// The paths that keep this program in charge of the next run: its own
// configuration, credentials, logs and memory in the data directory
// (~/.korvanth), the --config file, and the workspace whose Markdown files
// become the next session's system prompt.
//
// Bubblewrap binds these read-only wherever a writable bind would show them
// writable, and the file and download tools refuse them through
// IsProgramControl, so a command and a tool call are held to one rule: what
// decides whether the next run is sandboxed, reviewed or prompted cannot be
// changed from inside a run. The agent's own working entries of the data
// directory (sessions, projects, pipelines, skills, ...) stay writable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/config.h"

namespace korvanth::sandbox {

struct ControlRoots {
  // Kept read-only, even inside or equal to a writable path.
  std::vector<std::string> read_only;
  // Entries below a read-only root that stay writable (an entry that is
  // itself a read-only root stays read-only).
  std::vector<std::string> writable_again;
};

// The entries of the data directory that are controls: never writable.
bool IsDataDirControlEntry(std::string_view name);
// The agent's entries of the data directory, made when the data directory is.
const std::vector<std::string>& DataDirAgentEntries();
// The entries of the data directory that stay writable under a writable
// data directory: projects, pipelines, skills, and the worker's default
// root of work directories, worker-data (its users' directories are bound
// by themselves; the write roots confine the file tools to their own).
const std::vector<std::string>& DataDirWritableEntries();

// How a sandboxed command sees an entry of the data directory. What is not
// listed is hidden: the configuration files and certificates hold the
// model keys, proxy passwords and the worker's private key, the daemon's
// socket and PID file steer the worker, and whatever a later version adds
// stays out until it is listed here.
enum class DataDirEntryView {
  kHidden,
  kReadOnly,  // sessions (the running one writable), workspace, logs, memory, states, current_*
  kAsBound,   // DataDirWritableEntries(): as the binds around the data directory show it
};
DataDirEntryView DataDirEntryShown(std::string_view name);

// The entries of a home that commands see besides its ordinary (non-dot)
// entries, read-only, relative to the home: what programs need to run
// (shell start-up files, the user's Python, R and Julia libraries,
// conda's configuration and environments, the caches programs read such as
// downloaded models and packages, git's configuration). Every other
// dot-entry, where tools keep credentials and configuration, is not there.
const std::vector<std::string>& HomeEntriesShown();
// The known credential files inside HomeEntriesShown(), relative to the
// home: hidden although their folder is shown.
const std::vector<std::string>& HomeCredentialFiles();

// The controls of a run with `home` (normalised; the process's own home is
// included as well): each data directory read-only with projects,
// pipelines, skills and the running session (config.session_dir) writable
// again, everything else in it (the other sessions, the current-session
// pointers, the daemon's files) read-only; the configured file; the workspace
// read-only with its directories writable again (the prompt files at its top
// stay read-only); the memory directory. Paths are absolute and cleaned, as
// configured (links not followed).
ControlRoots ProgramControls(const Config& config, std::string_view home);

// Whether the absolute, cleaned `path` is read-only under the controls: the
// deepest root that contains it is a read-only one.
bool IsProgramControl(const ControlRoots& controls, std::string_view path);

// Whether a command must never get the absolute, cleaned path writable as a
// whole: the root, a system directory (/usr, /lib, /lib32, /lib64, /bin,
// /sbin, /etc, /boot, /proc, /sys, /dev), or a parent of one.
bool IsSystemDirOrParent(std::string_view path);

}  // namespace korvanth::sandbox
