#include "project/pipeline_source.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "util/fileio.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::project {
namespace {

bool ParseInt(const std::string& text, int64_t& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last && first != last;
}

bool ParseFloat(const std::string& text, double& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last && first != last;
}

std::string ScalarText(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return text;  // quoted: always a text
  if (text == "true" || text == "True" || text == "TRUE") return "true";
  if (text == "false" || text == "False" || text == "FALSE") return "false";
  int64_t i = 0;
  if (ParseInt(text, i)) return std::to_string(i);
  double f = 0;
  if (ParseFloat(text, f)) return util::FormatFloat(f);
  return text;
}

// The front matter of a PIPELINE.md text, or none when the text has none.
Result<std::optional<std::string>> FrontMatter(std::string text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }
  if (normalized.rfind("---\n", 0) != 0) return std::optional<std::string>();
  std::string rest = normalized.substr(4);
  std::size_t end = rest.find("\n---");
  if (end == std::string::npos) return Fail("frontmatter not properly closed");
  return std::optional<std::string>(rest.substr(0, end));
}

std::string TextField(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v || v.IsNull() || !v.IsScalar()) return "";
  return v.Scalar();
}

bool BoolField(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v || !v.IsScalar()) return false;
  std::string t = util::ToLower(v.Scalar());
  return t == "true" || t == "y" || t == "yes" || t == "on";
}

}  // namespace

std::string PlainText(const YAML::Node& node) {
  if (!node || node.IsNull()) return "<nil>";
  if (node.IsScalar()) return ScalarText(node);
  if (node.IsSequence()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : node) {
      if (!first) out += " ";
      first = false;
      out += PlainText(item);
    }
    return out + "]";
  }
  std::map<std::string, std::string> entries;
  for (const auto& kv : node) entries[kv.first.Scalar()] = PlainText(kv.second);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

Result<SourcePipeline> LoadSourcePipelineDir(std::string_view dir, std::string_view name) {
  const std::string file = util::filepath::Join({dir, "PIPELINE.md"});
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return Fail(Errorf("pipeline '{}' not found", name));
  }
  KV_ASSIGN_OR_RETURN(std::string text, util::ReadFile(file));
  KV_ASSIGN_OR_RETURN(std::optional<std::string> yaml, FrontMatter(std::move(text)));
  SourcePipeline out;
  out.dir = std::string(dir);
  if (!yaml) return out;
  out.has_frontmatter = true;
  YAML::Node root;
  try {
    root = YAML::Load(*yaml);
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
  if (!root || root.IsNull()) return out;
  if (!root.IsMap()) return Fail("yaml: front matter is not a mapping");
  out.name = TextField(root, "name");
  YAML::Node params = root["parameters"];
  if (params && params.IsMap()) {
    for (const auto& kv : params) {
      PipelineParam p;
      const YAML::Node& decl = kv.second;
      if (decl && decl.IsMap()) {
        p.type = TextField(decl, "type");
        p.required = BoolField(decl, "required");
        p.description = TextField(decl, "description");
        YAML::Node def = decl["default"];
        if (def && !def.IsNull()) p.default_value = def;
      }
      out.parameters[kv.first.Scalar()] = std::move(p);
    }
  }
  return out;
}

}  // namespace korvanth::project
