// Skills: Markdown instruction packs the agent discovers and reads on
// demand. A skill is a directory holding SKILL.md (YAML front matter and an
// instruction body) and any further files; seven skills are built into the
// executable.
//
// Every source of skills implements Provider; Loader reads the built-in
// skills and skill directories, CompositeProvider chains sources, and
// Registry is the locked facade the session hook and the skill tools use.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::skills {

// The YAML front matter of SKILL.md.
struct Frontmatter {
  std::string name{};           // required for a skill to load
  std::string description{};    // shown in listings and the system prompt
  std::string allowed_tools{};  // free text handed out by load_skill; enforced nowhere
  // The runtimes that may load the skill; empty means every runtime.
  std::vector<std::string> runtime_scope{};
  // Every other key with its value; nothing reads them.
  nlohmann::json metadata = nlohmann::json::object();
};

// One loaded skill; shared and read-only once loaded.
struct Skill {
  std::string name{};
  std::string description{};
  std::string category{};  // no loader of this system sets it
  std::shared_ptr<const Frontmatter> frontmatter{};
  std::string instructions{};  // the body of SKILL.md
  // The skill directory's path, or "builtin://<dir>" for a built-in skill.
  std::string base_path{};
  // The system prompt carries the whole instructions of trusted skills.
  bool trusted = false;
};
using SkillPtr = std::shared_ptr<const Skill>;

// One file of a skill's references directory.
struct Resource {
  std::string name{};  // the file name
  std::string path{};  // "references/<name>"
};

// One entry of a skill directory listing.
struct DirEntry {
  std::string name{};
  bool is_dir = false;
  std::optional<int64_t> size{};  // when the entry's information is available
};

// The kind of "skill not found: <name>"; the error carries SkillNotFound.
inline constexpr ErrorKind kErrSkillNotFound{"skill not found"};
struct SkillNotFound {
  std::string name;
};
Error ErrSkillNotFound(std::string_view name);

// Splits and decodes SKILL.md. A text without the opening "---" line has an
// empty front matter and is all body. Fails with "frontmatter not properly
// closed" or "parse frontmatter: <cause>"; an empty front matter gives
// "parse frontmatter: EOF", and a key of the wrong YAML type (runtime_scope
// as one scalar, allowed_tools as a list) is a decoding failure.
struct ParsedSkillFile {
  Frontmatter frontmatter;
  std::string body;
};
Result<ParsedSkillFile> ParseSkillFile(std::string_view text);

// Every source of skills. Contract for implementers:
//  - Get returns a skill, or an error (as a rule ErrSkillNotFound); a null
//    skill without error also means "not here".
//  - List never fails; a source it cannot reach yields what it has.
//  - The four file operations are asked only for names Get found on the
//    same provider when a composite is in front; their errors go to the
//    caller unchanged.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<SkillPtr> Get(std::string_view name) const = 0;
  virtual std::vector<SkillPtr> List() const = 0;
  // The entries of a directory of the skill ("" is its top directory).
  virtual Result<std::vector<DirEntry>> ListFiles(std::string_view name,
                                                  std::string_view path) const = 0;
  virtual Result<std::vector<Resource>> ListResources(std::string_view name) const = 0;
  virtual Result<std::string> LoadResource(std::string_view name, std::string_view path) const = 0;
  virtual Result<std::string> ReadFile(std::string_view name, std::string_view path) const = 0;
};

}  // namespace korvanth::skills
