// Loader: the built-in skills and the skill directories of an ordered list of
// skills paths, filtered by the runtime scope of the program that loads.
//
// A loader is empty when built and filled by Load on one thread before it is
// shared; afterwards its map is read concurrently and changed only through
// Delete (callers that share it go through Registry, which serialises).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill.h"

namespace korvanth::skills {

// The scopes of the two runtimes.
inline constexpr std::string_view kScopeLocalCLI = "local-cli";
inline constexpr std::string_view kScopeWorkerAgent = "worker-agent";

struct LoaderOptions {
  std::string runtime_scope{};
};

// Files read by ReadFile and LoadResource are refused above this size, so a
// huge file in a skill cannot flood the model's context or the memory.
inline constexpr int64_t kMaxSkillFileBytes = 4 << 20;

// Whether `name` (trimmed) is the name of one of the built-in skills, of
// whatever scope. Such a name is never given to another skill.
bool IsBuiltinSkillName(std::string_view name);

class Loader : public Provider {
 public:
  Loader(std::vector<std::string> paths, LoaderOptions options);

  // Adds the built-in skills, then the skills of each path in order; a later
  // skill of the same name replaces an earlier one, except a built-in: a
  // skill named like a built-in is skipped with "Warning: skill <dir> is
  // named like the built-in skill <name>; the built-in skill is used" on
  // standard error. A missing path is
  // skipped; the first path that cannot be listed ends the load with "read
  // skills directory: <cause>" (what was stored stays). A skill directory
  // that fails to load is reported on standard error ("Warning: failed to
  // load skill <dir>: <cause>") and skipped. Never removes a skill.
  Status Load();

  Result<SkillPtr> Get(std::string_view name) const override;
  // In no particular order.
  std::vector<SkillPtr> List() const override;
  // The entries of the skill's top directory ("" path) or of a directory
  // below it, in name order. A path with a ".." element fails with "invalid
  // path: <path>". A directory skill is walked from its root without
  // following any symbolic link.
  Result<std::vector<DirEntry>> ListFiles(std::string_view name,
                                          std::string_view path) const override;
  // The files directly in the skill's references directory, in name order;
  // none (and no error) when it is absent or unreadable.
  Result<std::vector<Resource>> ListResources(std::string_view name) const override;
  // A file of the skill; "read resource: <cause>" when it cannot be read.
  Result<std::string> LoadResource(std::string_view name, std::string_view path) const override;
  // A file of the skill. Refused: a ".." element ("invalid file path: %s"),
  // a path that is not strictly below the skill directory ("invalid file
  // path (path traversal): %s"). A directory skill's file is opened beneath
  // the skill root following no symbolic link, and refused above
  // kMaxSkillFileBytes.
  Result<std::string> ReadFile(std::string_view name, std::string_view path) const override;

  // Tries the directory `dir` in each skills path in order: the first error
  // or the first skill found ends the search; none found is no skill and no
  // error. The skill is not stored.
  Result<SkillPtr> LoadSkillFromDir(std::string_view dir) const;

  // Removes a directory skill's directory and forgets it. Fails with "skill
  // not found: %s", "cannot delete built-in skill: %s" or "remove skill
  // directory: <cause>" (the skill then stays).
  Status Delete(std::string_view name);

  const std::vector<std::string>& SkillsPaths() const { return paths_; }
  // The first path, or "".
  std::string SkillsPath() const { return paths_.empty() ? std::string() : paths_.front(); }
  const LoaderOptions& Options() const { return options_; }

 private:
  void LoadBuiltins();
  Status ScanPath(const std::string& path);
  // The skill in the directory `dir` below the skills root `root`.
  Result<SkillPtr> LoadDir(const std::string& root, std::string_view dir) const;
  bool Allowed(const Frontmatter& fm) const;
  const Skill* Find(std::string_view name) const;

  std::vector<std::string> paths_;
  std::map<std::string, SkillPtr, std::less<>> skills_;
  LoaderOptions options_;
};

// A loader over `paths` (in priority order, the last winning) holding no
// skills until Load runs.
inline std::shared_ptr<Loader> NewLoaderWithOptions(std::vector<std::string> paths,
                                                    LoaderOptions options) {
  return std::make_shared<Loader>(std::move(paths), std::move(options));
}

}  // namespace korvanth::skills
