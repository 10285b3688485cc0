/*
 * Serves reads and listings from the sorted table that Files() returns. The table holds only
 * files, so a directory exists just as a prefix shared by file paths. Both entry points check the
 * path's form first; ReadFile then searches by halving, while ReadDir walks the whole table and
 * folds deeper paths into one entry per subdirectory. Results are copies, not views into the
 * table.
 */
#include "skills/embedded.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvanth::skills::embedded {
namespace {

// Works element by element, so a leading, trailing or doubled slash is refused through the empty
// element it makes: "a//b" splits into "a", "" and "b".
bool ValidPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view elem =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Error OpenError(std::string_view path, bool invalid) {
  if (invalid) return Error(fmt::format("open {}: invalid argument", path));
  return Error(kErrNotExist, fmt::format("open {}: file does not exist", path));
}

}  // namespace

Result<std::string> ReadFile(std::string_view path) {
  if (!ValidPath(path)) return Fail(OpenError(path, true));
  auto files = Files();
  // Gives the first path not less than the wanted one, which holds only while the table is sorted
  // by path; the comparison below tells a hit from a mere neighbour.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return Fail(OpenError(path, false));
  return std::string(it->data);
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  if (!ValidPath(path)) return Fail(OpenError(path, true));
  // The slash keeps siblings apart: a listing of "builtin/a" must not take in "builtin/ab/x".
  std::string prefix = std::string(path) + "/";
  std::vector<DirEntry> out;
  bool found = false;
  for (const File& f : Files()) {
    if (f.path == path) return Fail(fmt::format("readdir {}: not a directory", path));
    if (!f.path.starts_with(prefix)) continue;
    found = true;
    std::string_view rest = f.path.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      out.push_back({.name = std::string(rest),
                     .is_dir = false,
                     .size = static_cast<int64_t>(f.data.size())});
      continue;
    }
    // For "builtin", the path "builtin/a/SKILL.md" leaves "a/SKILL.md" and so yields the directory
    // "a".
    std::string dir(rest.substr(0, slash));
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const DirEntry& e) { return e.is_dir && e.name == dir; });
    if (!seen) out.push_back({.name = dir, .is_dir = true, .size = std::nullopt});
  }
  if (!found) return Fail(OpenError(path, false));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace korvanth::skills::embedded
