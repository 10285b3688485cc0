/*
 * Turns the text of SKILL.md into front matter and a body. The text is split first; the YAML part
 * is then parsed to a node tree and decoded key by key, with unknown keys kept as JSON. The first
 * failure ends the work and is returned as an error.
 */
#include "skills/skill.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "frontmatter/frontmatter.h"

namespace korvanth::skills {
namespace {

using frontmatter::DecodeText;
using frontmatter::DecodeTextList;
using frontmatter::UnmarshalMismatch;

// Scalars stay text, so `version: 2` becomes the string "2"; null and undefined nodes become JSON
// null.
nlohmann::json ToJSON(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return node.Scalar();
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) out.push_back(ToJSON(item));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      // A key that cannot be read as text throws, which Decode catches and returns as an error.
      for (const auto& kv : node) out[kv.first.as<std::string>()] = ToJSON(kv.second);
      return out;
    }
    default:
      return nullptr;
  }
}

Result<Frontmatter> Decode(const YAML::Node& root) {
  Frontmatter fm;
  if (root.IsNull()) return fm;
  if (!root.IsMap()) return Fail(UnmarshalMismatch(root, "skills.Frontmatter"));
  try {
    for (const auto& kv : root) {
      // A key that is not a scalar becomes "", so its value lands in the metadata under the empty
      // name.
      std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      const YAML::Node& value = kv.second;
      if (key == "name") {
        KV_RETURN_IF_ERROR(DecodeText(value, fm.name));
      } else if (key == "description") {
        KV_RETURN_IF_ERROR(DecodeText(value, fm.description));
      } else if (key == "allowed_tools") {
        KV_RETURN_IF_ERROR(DecodeText(value, fm.allowed_tools));
      } else if (key == "runtime_scope") {
        KV_RETURN_IF_ERROR(DecodeTextList(value, fm.runtime_scope));
      } else {
        fm.metadata[key] = ToJSON(value);
      }
    }
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.msg));
  }
  return fm;
}

}  // namespace

Error ErrSkillNotFound(std::string_view name) {
  // The kind lets callers test for this case without comparing messages, and the detail carries
  // the bare name.
  return Error(kErrSkillNotFound, fmt::format("skill not found: {}", name))
      .WithDetail(SkillNotFound{std::string(name)});
}

Result<ParsedSkillFile> ParseSkillFile(std::string_view text) {
  KV_ASSIGN_OR_RETURN(frontmatter::Split split, frontmatter::SplitText(text));
  ParsedSkillFile out;
  out.body = std::move(split.body);
  // The front matter keeps its defaults here, so the name is empty; refusing such a skill is left
  // to the caller.
  if (!split.has_frontmatter) return out;
  auto node = frontmatter::ParseDocument(split.yaml);
  if (!node) return Fail(Error::Wrap("parse frontmatter", node.error()));
  auto fm = Decode(*node);
  if (!fm) return Fail(Error::Wrap("parse frontmatter", fm.error()));
  out.frontmatter = std::move(*fm);
  return out;
}

}  // namespace korvanth::skills
