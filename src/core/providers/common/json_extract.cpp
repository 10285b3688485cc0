#include "core/providers/common/json_extract.h"

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::providers::common {

namespace {

constexpr std::string_view kFence = "```";

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Contents of the fenced blocks tagged "json" or untagged, trimmed, that
// hold a "{", in order of appearance.
std::vector<std::string> FencedCandidates(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t fence = text.find(kFence, pos);
    if (fence == std::string_view::npos) break;
    size_t tag_start = fence + kFence.size();
    size_t line_end = text.find('\n', tag_start);
    if (line_end == std::string_view::npos) break;
    std::string tag = TrimSpace(text.substr(tag_start, line_end - tag_start));
    size_t content_start = line_end + 1;
    size_t close = text.find(kFence, content_start);
    if (close == std::string_view::npos) break;
    if (tag.empty() || EqualFold(tag, "json")) {
      std::string content = TrimSpace(text.substr(content_start, close - content_start));
      if (content.find('{') != std::string::npos) out.push_back(std::move(content));
    }
    pos = close + kFence.size();
  }
  return out;
}

// The text from the first "{" to the "}" that closes it, braces inside
// strings not counted; none when the first object is never closed.
std::optional<std::string_view> FirstBalancedObject(std::string_view text) {
  size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  return std::nullopt;
}

// The length of the first JSON value of `text` (after leading white space),
// found lexically; the parser then judges whether it is valid. Unclosed
// containers and strings run to the end of the text.
size_t FirstValueLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJSONSpace(text[i])) ++i;
  if (i == text.size()) return i;
  char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return text.size();
  }
  // A number or a literal runs up to the next delimiter.
  constexpr std::string_view kDelimiters = " \t\n\r,:[]{}\"";
  size_t begin = i;
  while (i < text.size() && kDelimiters.find(text[i]) == std::string_view::npos) ++i;
  return i == begin ? begin + 1 : i;
}

Status DecodeCandidate(std::string_view candidate, StructuredTarget* target) {
  if (target == nullptr) return Fail("model must be a non-nil pointer");
  size_t length = FirstValueLength(candidate);
  KV_ASSIGN_OR_RETURN(nlohmann::json value, ParseJSON(candidate.substr(0, length)));
  std::string_view rest = TrimJSONSpace(candidate.substr(length));
  if (!rest.empty()) {
    KV_RETURN_IF_ERROR(ParseJSON(rest.substr(0, FirstValueLength(rest))));
    return Fail("unexpected extra JSON content");
  }
  return target->Fill(value);
}

}  // namespace

Status ExtractJSON(std::string_view text, StructuredTarget* target) {
  std::vector<std::string> candidates = FencedCandidates(text);
  if (auto object = FirstBalancedObject(text)) candidates.emplace_back(*object);
  if (candidates.empty()) return Fail("no JSON found");
  Status last;
  for (const std::string& candidate : candidates) {
    last = DecodeCandidate(candidate, target);
    if (last.has_value()) return last;
  }
  return last;
}

}  // namespace korvanth::core::providers::common
