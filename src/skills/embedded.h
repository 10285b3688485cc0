// The read-only tree of built-in skill files compiled into the executable
// ("builtin/<skill>/SKILL.md"). The file table is generated at build time
// from src/skills/builtin/.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill.h"
#include "util/error.h"

namespace korvanth::skills::embedded {

struct File {
  std::string_view path;  // "builtin/<dir>/<name>", slash-separated
  std::string_view data;
};

// Every embedded file, sorted by path. Generated.
std::span<const File> Files();

// The file at `path`. Paths are slash-separated, relative, with no empty, "."
// or ".." element: others fail with "open <path>: invalid argument"; a path
// that names no file fails with "open <path>: file does not exist" (kind
// kErrNotExist).
Result<std::string> ReadFile(std::string_view path);

// The entries directly inside the directory `path`, in name order, files
// with their sizes. Fails as ReadFile does for a bad path, with "open <path>:
// file does not exist" when no such directory is in the tree, and with
// "readdir <path>: not a directory" when `path` is a file.
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

}  // namespace korvanth::skills::embedded
