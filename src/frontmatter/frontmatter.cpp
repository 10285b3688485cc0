/*
 * Separates a YAML header fenced by "---" from the text after it, and turns YAML nodes into
 * strings and string lists. SplitText comes first, its yaml part goes to ParseDocument, and nodes
 * of the parsed document go to the decoders. Parse errors thrown by yaml-cpp and nodes of the
 * wrong kind both come back as error values that give the line.
 */
#include "frontmatter/frontmatter.h"

#include <fmt/format.h>

#include "util/text.h"

namespace korvanth::frontmatter {
namespace {

constexpr std::string_view kOpen = "---\n";
constexpr std::string_view kClose = "\n---";

// Only a "\r" directly before "\n" is dropped; a lone one stays. Without this, a header fenced
// with "\r\n" would not be recognised.
std::string NormaliseLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

Result<Split> SplitText(std::string_view text) {
  std::string normal = NormaliseLineEnds(text);
  Split out;
  if (normal.size() < kOpen.size() || std::string_view(normal).substr(0, kOpen.size()) != kOpen) {
    // Text without an opening fence is no error: all of it is the body, untrimmed.
    out.body = std::move(normal);
    return out;
  }
  size_t close = normal.find(kClose, kOpen.size());
  if (close == std::string::npos) return Fail("frontmatter not properly closed");
  out.has_frontmatter = true;
  // For "---\na: 1\n---\nhi\n" the closing fence is found at 8, so the yaml is "a: 1" and the
  // body, trimmed, is "hi".
  out.yaml = normal.substr(kOpen.size(), close - kOpen.size());
  out.body = TrimSpace(std::string_view(normal).substr(close + kClose.size()));
  return out;
}

Result<YAML::Node> ParseDocument(std::string_view yaml) {
  try {
    // The first document alone: reading every document, yaml-cpp never
    // ends on some texts (a lone ","), each turn making one more empty one.
    YAML::Node doc = YAML::Load(std::string(yaml));
    // No document at all comes back as a node that was never parsed.
    if (doc.Mark().is_null()) return Fail("EOF");
    return doc;
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero, hence the added one.
    return Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

namespace {

std::string Describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return fmt::format("!!str `{}`", node.Scalar());
  }
}

}  // namespace

Error UnmarshalMismatch(const YAML::Node& node, std::string_view target) {
  return Error(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}",
                           node.Mark().line + 1, Describe(node), target));
}

Status DecodeText(const YAML::Node& node, std::string& out) {
  // A null leaves out as it was, so a default set by the caller survives.
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return Fail(UnmarshalMismatch(node, "string"));
  out = node.Scalar();
  return {};
}

Status DecodeTextList(const YAML::Node& node, std::vector<std::string>& out) {
  if (node.IsNull()) return {};
  if (!node.IsSequence()) return Fail(UnmarshalMismatch(node, "[]string"));
  // Collected aside, so out is unchanged if an item fails. A null item becomes an empty string.
  std::vector<std::string> list;
  for (const auto& item : node) {
    std::string text;
    KV_RETURN_IF_ERROR(DecodeText(item, text));
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return {};
}

}  // namespace korvanth::frontmatter
