// What a sandboxed command must not change for later: the git metadata
// that the user's git reads and runs outside the sandbox. The bubblewrap
// wrapper binds what these find read-only:
//
// - every repository at or below the roots a command may write (the work
//   directory, the writable roots) and the one holding the work directory:
//   the git directory as a whole (hooks, configuration, and what a
//   commondir or a ".git" file leads to), a mount point that cannot be
//   renamed away and replaced either;
// - the paths the configuration of those repositories and the user's own
//   git configuration name as commands, hooks directories or included
//   files.
//
// The scans are bounded: at most kMaxGitScanEntries directory entries over
// all roots and kMaxGitScanDepth levels below each, so a run in a huge work
// directory costs no more than one in a small one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::sandbox {

inline constexpr size_t kMaxScannedEntries = 256;
inline constexpr size_t kMaxGitScanEntries = 4096;
inline constexpr size_t kMaxGitScanDepth = 4;

struct ProtectedPath {
  std::string path;        // absolute, cleaned
  bool directory = false;  // a directory (a hooks directory, a git directory)
  bool git_dir = false;    // a git directory
};

// The git directories (whole) and ".git" files of the repositories at or
// below each of `roots` and of the one holding `workdir` (all absolute or
// empty), with what their configuration names as code.
std::vector<ProtectedPath> RepositoryProtections(const std::string& workdir,
                                                 const std::string& home,
                                                 const std::vector<std::string>& roots);

// What the user's git configuration in `home` (and $XDG_CONFIG_HOME) names
// as code, relative paths taken against `workdir`.
std::vector<ProtectedPath> UserGitConfigPaths(const std::string& workdir, const std::string& home);

// The paths that git configuration text `text` names as code: the values
// of the keys that run a program (core.fsmonitor, core.sshCommand,
// filter.<x>.clean, alias.<x> = !..., ...) whose first word is a path, the
// hooks directory (core.hooksPath) and the included files. Relative paths
// are taken against `base` (the repository's top; included files against
// `include_base`, the configuration file's directory, when given), "~/"
// against `home`.
std::vector<ProtectedPath> GitConfigPaths(std::string_view text, const std::string& base,
                                          const std::string& home,
                                          const std::string& include_base = "");

// The configuration text with only the entries that run nothing kept: the
// repository's format and layout (core.repositoryformatversion, bare,
// filemode, logallrefupdates, ignorecase, precomposeunicode, symlinks,
// extensions.objectformat), its remotes' URLs and fetch specifications and
// what its branches track. Every other section and key (commands, hooks
// directories, included files, filters, aliases) and every value continued
// over lines is left out.
std::string InertGitConfig(std::string_view text);

// Makes a git directory that a sandboxed command created carry nothing the
// user's git runs: its configuration files (config, config.worktree)
// rewritten with InertGitConfig, its hooks other than git's own samples
// removed, and a link at its configuration, commondir or hooks removed
// (git would follow it). Reached by descriptor, no link followed.
void MakeGitDirInert(const std::string& git_dir);

}  // namespace korvanth::sandbox
