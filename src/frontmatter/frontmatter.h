// Markdown files that open with a YAML front matter between "---" lines.
//
// One split rule serves every such file: CR LF becomes LF; a text that does
// not begin with the four bytes "---\n" has no front matter at all (the whole
// text is the body); otherwise the front matter runs up to the first "\n---"
// after the opening line, and the body is everything after those four
// characters (the rest of the closing line included), trimmed of white
// space. The YAML itself is decoded by each file's own reader, with
// ParseDocument below so that every reader reports the same errors.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::frontmatter {

struct Split {
  bool has_frontmatter = false;  // the text opened with "---\n"
  std::string yaml{};            // the text between the markers
  std::string body{};            // trimmed; the whole text without a front matter
};

// Splits `text`. Fails only with "frontmatter not properly closed" when the
// opening marker has no closing one.
Result<Split> SplitText(std::string_view text);

// The first YAML document of `yaml`. A text holding no YAML node at all
// (empty, blank, comments only) fails with "EOF", the reader's end of input;
// a syntax error fails with the reader's description ("yaml: line N: ...").
Result<YAML::Node> ParseDocument(std::string_view yaml);

// The reader's error for a value of the wrong kind at `node`, naming the
// type it was to fill: "yaml: unmarshal errors:\n  line N: cannot unmarshal
// !!seq into string".
Error UnmarshalMismatch(const YAML::Node& node, std::string_view target);

// A scalar of any kind taken as written into `out`; null leaves `out` alone;
// anything else is an UnmarshalMismatch into "string".
Status DecodeText(const YAML::Node& node, std::string& out);

// A sequence of scalars into `out` (replaced whole); null leaves `out` alone;
// anything else is an UnmarshalMismatch into "[]string".
Status DecodeTextList(const YAML::Node& node, std::vector<std::string>& out);

}  // namespace korvanth::frontmatter
