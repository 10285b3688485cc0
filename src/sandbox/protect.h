// What a sandboxed command must not plant for later: the files that shells,
// desktops, the user's service manager and git run or trust without being
// asked, outside the sandbox. Two pieces serve the bubblewrap wrapper:
//
// - the repositories near a run (the one holding the work directory, and
//   those at the top of the work directory, of the home and one level below
//   them), with what each names as code: its hooks, its configuration, and
//   the paths its configuration (and the user's git configuration) names
//   as commands, hooks directories or included files;
// - placeholders: a protected path that does not exist is made, empty, so a
//   read-only mount can sit there and nothing else can be created in its
//   place. A start-up file whose mere presence would change what a program
//   reads (bash reads ~/.bash_profile instead of ~/.profile) is made as a
//   one-line file that reads on what the program read before.
//
// The scans are bounded: a few lstat calls per protected path and at most
// kMaxScannedEntries directory entries per scanned directory, so a run in a
// huge work directory costs no more than one in a small one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::sandbox {

inline constexpr size_t kMaxScannedEntries = 256;
// Each repository costs the sandbox a few mounts; the work directory's come
// first, then those found below it, then those at the top of the home.
inline constexpr size_t kMaxRepositories = 8;

struct ProtectedPath {
  std::string path;        // absolute, cleaned
  bool directory = false;  // made as a directory when missing
  // The repository directory itself: bound onto itself so that it cannot be
  // renamed away and replaced by one with a configuration of the command's.
  bool pin = false;
};

// The protected paths of the repositories found from `workdir` and `home`
// (both absolute or empty) and of the user's git configuration in `home`.
std::vector<ProtectedPath> RepositoryProtections(const std::string& workdir,
                                                 const std::string& home);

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

// The text a missing start-up file is made with: empty, or for the files
// whose presence changes what a shell reads, a line that reads on what was
// read before (bash's ~/.bash_profile reads ~/.bash_login or ~/.profile).
std::string PlaceholderText(std::string_view base_name);

// Makes the missing `path` (and its missing parents, 0700) as an empty
// directory, or as a file (0644) with PlaceholderText. Refuses to go
// through a link, to make a directory named ".git" (a `git init` would then
// fail) and to touch anything that exists. True when the path exists
// afterwards as the kind asked for.
bool MakePlaceholder(const std::string& path, bool directory);

}  // namespace korvanth::sandbox
