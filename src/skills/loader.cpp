#include "skills/loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "skills/embedded.h"
#include "skills/fsutil.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::skills {
namespace {

constexpr std::string_view kBuiltinScheme = "builtin://";

// Compares whole elements: "a..b" passes, while "a/../b" is refused although it would stay inside.
bool HasDotDot(std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool IsBuiltin(const Skill& skill) { return skill.base_path.starts_with(kBuiltinScheme); }

std::string BuiltinDir(const Skill& skill) { return skill.base_path.substr(kBuiltinScheme.size()); }

std::string BuiltinPath(const Skill& skill, std::string_view path) {
  return filepath::Join({"builtin", BuiltinDir(skill), path});
}

// The path below the skill directory that `path` names, or nothing when it
// does not lie strictly below it. A leading "/" is joined below the base.
std::optional<std::string> BelowBase(const Skill& skill, std::string_view path) {
  std::string base = filepath::Clean(skill.base_path);
  std::string full = filepath::Join({base, path});
  // The closing slash keeps "/s/ab" from passing as something below "/s/a"; a base of "/" already
  // has it.
  std::string prefix = base == "/" ? base : base + "/";
  // The size test matters for a base of "/", where the base itself does start with the prefix.
  if (!full.starts_with(prefix) || full.size() == prefix.size()) return std::nullopt;
  return full.substr(prefix.size());
}

SkillPtr MakeSkill(Frontmatter fm, std::string body, std::string base_path, bool trusted) {
  auto skill = std::make_shared<Skill>();
  // Name and description are copied out first, because the last step moves the frontmatter away
  // and would leave them unusable.
  skill->name = fm.name;
  skill->description = fm.description;
  skill->instructions = std::move(body);
  skill->base_path = std::move(base_path);
  skill->trusted = trusted;
  skill->frontmatter = std::make_shared<const Frontmatter>(std::move(fm));
  return skill;
}

}  // namespace

bool IsBuiltinSkillName(std::string_view name) {
  // Worked out at the first call and kept for the life of the process, which is enough because the
  // embedded files are part of the executable.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    auto entries = embedded::ReadDir("builtin");
    if (!entries) return out;
    for (const DirEntry& entry : *entries) {
      if (!entry.is_dir || entry.name.starts_with(".")) continue;
      auto text = embedded::ReadFile("builtin/" + entry.name + "/SKILL.md");
      if (!text) continue;
      auto parsed = ParseSkillFile(*text);
      // The runtime scope is not looked at here, so a built-in that is hidden in this runtime
      // still reserves its name.
      if (parsed && !parsed->frontmatter.name.empty()) out.push_back(parsed->frontmatter.name);
    }
    return out;
  }();
  const std::string trimmed = TrimSpace(name);
  return std::find(names.begin(), names.end(), trimmed) != names.end();
}

Loader::Loader(std::vector<std::string> paths, LoaderOptions options)
    : paths_(std::move(paths)), options_(std::move(options)) {}

// A skill that names no scopes is allowed everywhere. One that names some needs an exact match
// after trimming, and is refused when the loader has no scope configured.
bool Loader::Allowed(const Frontmatter& fm) const {
  if (fm.runtime_scope.empty()) return true;
  std::string scope = TrimSpace(options_.runtime_scope);
  if (scope.empty()) return false;
  for (const std::string& entry : fm.runtime_scope) {
    if (TrimSpace(entry) == scope) return true;
  }
  return false;
}

Status Loader::Load() {
  LoadBuiltins();
  // The first directory that fails ends the load; what was loaded before it stays in the map.
  for (const std::string& path : paths_) KV_RETURN_IF_ERROR(ScanPath(path));
  return {};
}

void Loader::LoadBuiltins() {
  auto entries = embedded::ReadDir("builtin");
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (!entry.is_dir || entry.name.starts_with(".")) continue;
    auto text = embedded::ReadFile("builtin/" + entry.name + "/SKILL.md");
    if (!text) continue;
    auto parsed = ParseSkillFile(*text);
    // A built-in that cannot be used is passed over without a warning, unlike a skill on disk.
    if (!parsed || parsed->frontmatter.name.empty() || !Allowed(parsed->frontmatter)) continue;
    // A copy, because the frontmatter is moved into the skill in the same statement that uses the
    // name as key.
    std::string name = parsed->frontmatter.name;
    skills_[name] = MakeSkill(std::move(parsed->frontmatter), std::move(parsed->body),
                              std::string(kBuiltinScheme) + entry.name, true);
  }
}

Status Loader::ScanPath(const std::string& path) {
  struct stat st;
  // A directory that does not exist counts as empty. Other stat failures are left to ReadDir,
  // which reports them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto entries = fsutil::ReadDir(path);
  if (!entries) return Fail(Error::Wrap("read skills directory", entries.error()));
  for (const DirEntry& entry : *entries) {
    // ReadDir does not follow links, so a link to a skill directory is not a directory here and is
    // skipped.
    if (!entry.is_dir || entry.name.starts_with(".")) continue;
    auto skill = LoadDir(path, entry.name);
    // One broken skill costs a warning and not the whole scan.
    if (!skill) {
      std::cerr << "Warning: failed to load skill " << entry.name << ": " << skill.error().message()
                << "\n"
                << std::flush;
      continue;
    }
    // Null without an error means there was no SKILL.md, or the skill is not for this runtime;
    // neither deserves a warning.
    if (!*skill) continue;
    // A skill on disk may not put its instructions in the place of a
    // built-in's: the built-in stays first and the user is told.
    if (IsBuiltinSkillName((*skill)->name)) {
      std::cerr << "Warning: skill " << entry.name << " is named like the built-in skill "
                << (*skill)->name << "; the built-in skill is used\n"
                << std::flush;
      continue;
    }
    // When two skills on disk share a name, the one scanned later replaces the earlier, so later
    // paths win.
    skills_[(*skill)->name] = *skill;
  }
  return {};
}

Result<SkillPtr> Loader::LoadDir(const std::string& root, std::string_view dir) const {
  const std::string dir_path = filepath::Join({root, dir});
  // The skills directory is writable for commands, so a SKILL.md (or its
  // directory) may be a link planted to put any file's text into the prompt:
  // nothing below the root is reached through a link. The root itself is
  // the configured directory and may be one.
  std::string real_root = root;
  // Resolves links in the root alone, before anything below it is opened. If that fails the root
  // is used as given and the read reports the trouble. The buffer comes from malloc, hence the
  // free.
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    real_root = real;
    std::free(real);
  }
  auto text =
      fsutil::ReadFileBeneath(real_root, filepath::Join({dir, "SKILL.md"}), kMaxSkillFileBytes);
  if (!text) {
    // A directory without a SKILL.md is simply not a skill, which a null pointer says; other read
    // failures are errors.
    if (text.error().Is(kErrNotExist)) return SkillPtr();
    return Fail(Error::Wrap("read SKILL.md", text.error()));
  }
  KV_ASSIGN_OR_RETURN(ParsedSkillFile parsed, ParseSkillFile(*text));
  if (parsed.frontmatter.name.empty()) return Fail("skill name is required in frontmatter");
  if (!Allowed(parsed.frontmatter)) return SkillPtr();
  return MakeSkill(std::move(parsed.frontmatter), std::move(parsed.body), dir_path, false);
}

Result<SkillPtr> Loader::LoadSkillFromDir(std::string_view dir) const {
  // The first path that yields a skill wins, the reverse of Load. An error under one path ends the
  // search without trying the next, and null means that none had it.
  for (const std::string& path : paths_) {
    if (HasDotDot(dir)) return Fail(Errorf("invalid path: {}", dir));
    KV_ASSIGN_OR_RETURN(SkillPtr skill, LoadDir(path, dir));
    if (skill) return skill;
  }
  return SkillPtr();
}

// The pointer is borrowed from the map and holds only until that entry is replaced or erased.
const Skill* Loader::Find(std::string_view name) const {
  auto it = skills_.find(name);
  return it == skills_.end() ? nullptr : it->second.get();
}

Result<SkillPtr> Loader::Get(std::string_view name) const {
  auto it = skills_.find(name);
  if (it == skills_.end()) return Fail(ErrSkillNotFound(name));
  return it->second;
}

// The pointers share ownership, so a skill in the returned list outlives its removal by Delete.
std::vector<SkillPtr> Loader::List() const {
  std::vector<SkillPtr> out;
  out.reserve(skills_.size());
  for (const auto& [name, skill] : skills_) out.push_back(skill);
  return out;
}

Result<std::vector<DirEntry>> Loader::ListFiles(std::string_view name,
                                                std::string_view path) const {
  const Skill* skill = Find(name);
  if (skill == nullptr) return Fail(ErrSkillNotFound(name));
  if (HasDotDot(path)) return Fail(Errorf("invalid path: {}", path));
  if (IsBuiltin(*skill)) return embedded::ReadDir(BuiltinPath(*skill, path));
  return fsutil::ReadDirBeneath(skill->base_path, path);
}

Result<std::vector<Resource>> Loader::ListResources(std::string_view name) const {
  const Skill* skill = Find(name);
  if (skill == nullptr) return Fail(Errorf("skill not found: {}", name));
  auto entries = IsBuiltin(*skill)
                     ? embedded::ReadDir(BuiltinPath(*skill, "references"))
                     : fsutil::ReadDir(filepath::Join({skill->base_path, "references"}));
  std::vector<Resource> out;
  // A failed listing reads as no resources, since a skill need not have a "references" directory.
  if (!entries) return out;
  for (const DirEntry& entry : *entries) {
    // Only files directly inside "references" are reported; subdirectories are not descended into.
    if (entry.is_dir) continue;
    out.push_back({.name = entry.name, .path = "references/" + entry.name});
  }
  return out;
}

Result<std::string> Loader::LoadResource(std::string_view name, std::string_view path) const {
  const Skill* skill = Find(name);
  if (skill == nullptr) return Fail(Errorf("skill not found: {}", name));
  Result<std::string> data;
  if (IsBuiltin(*skill)) {
    data = embedded::ReadFile(BuiltinPath(*skill, path));
  } else {
    // ReadFileBeneath wants a path relative to the base, which BelowBase supplies. A path that
    // names the base directory itself gives nothing and is refused too.
    auto below = BelowBase(*skill, path);
    if (!below) return Fail(Errorf("invalid resource path (path traversal): {}", path));
    data = fsutil::ReadFileBeneath(skill->base_path, *below, kMaxSkillFileBytes);
  }
  if (!data) return Fail(Error::Wrap("read resource", data.error()));
  return data;
}

Result<std::string> Loader::ReadFile(std::string_view name, std::string_view path) const {
  const Skill* skill = Find(name);
  if (skill == nullptr) return Fail(ErrSkillNotFound(name));
  // Looks at the path as written, before any cleaning, and for built-in and disk skills alike.
  if (HasDotDot(path)) return Fail(Errorf("invalid file path: {}", path));
  if (IsBuiltin(*skill)) return embedded::ReadFile(BuiltinPath(*skill, path));
  auto below = BelowBase(*skill, path);
  if (!below) return Fail(Errorf("invalid file path (path traversal): {}", path));
  return fsutil::ReadFileBeneath(skill->base_path, *below, kMaxSkillFileBytes);
}

Status Loader::Delete(std::string_view name) {
  auto it = skills_.find(name);
  if (it == skills_.end()) return Fail(Errorf("skill not found: {}", name));
  if (IsBuiltin(*it->second)) return Fail(Errorf("cannot delete built-in skill: {}", name));
  // The files go first and the map entry last: if removal fails the skill stays listed and can be
  // deleted again, and base_path is still needed from the entry.
  if (auto st = fsutil::RemoveAll(it->second->base_path); !st) {
    return Fail(Error::Wrap("remove skill directory", st.error()));
  }
  skills_.erase(it);
  return {};
}

}  // namespace korvanth::skills
