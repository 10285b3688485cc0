/*
 * Checks the splitter and the YAML reader by feeding them small literal texts. The table drives
 * one split per row and compares the parts or the one error text; the later tests pass YAML
 * straight to the reader, so a failure there cannot come from the splitting.
 */
#include "frontmatter/frontmatter.h"

#include <gtest/gtest.h>

namespace korvanth::frontmatter {
namespace {

// When ok is false only the error is compared, so has, yaml and body are placeholders in such
// rows.
struct SplitCase {
  const char* label;
  std::string text;
  bool ok;
  bool has;
  std::string yaml;
  std::string body;
};

TEST(SplitText, Table) {
  const SplitCase cases[] = {
      {"plain", "---\nname: a\n---\nBody\n", true, true, "name: a", "Body"},
      {"crlf", "---\r\nname: a\r\n---\r\n\r\nBody\r\n", true, true, "name: a", "Body"},
      {"no marker", "# Title\n", true, false, "", "# Title\n"},
      {"short", "---", true, false, "", "---"},
      {"blank line first", "\n---\nname: a\n---\n", true, false, "", "\n---\nname: a\n---\n"},
      {"bom first", "\xEF\xBB\xBF---\nname: a\n---\n", true, false, "",
       "\xEF\xBB\xBF---\nname: a\n---\n"},
      {"closing last line", "---\nname: a\n---", true, true, "name: a", ""},
      {"four dashes", "---\nname: a\n----\ntext", true, true, "name: a", "-\ntext"},
      {"rest of closing line", "---\nname: a\n--- tail\nnext", true, true, "name: a", "tail\nnext"},
      {"open then close", "---\n---\nbody", false, false, "", ""},
      {"never closed", "---\nname: a\n", false, false, "", ""},
      {"blank front matter", "---\n\n---\nbody", true, true, "", "body"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = SplitText(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "frontmatter not properly closed");
      // A failed result holds no split, so the reads through got-> below must not be reached.
      continue;
    }
    EXPECT_EQ(got->has_frontmatter, c.has);
    EXPECT_EQ(got->yaml, c.yaml);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(ParseDocument, NoNodeIsEndOfInput) {
  for (const char* text : {"", "\n  \n", "# only a comment\n"}) {
    auto got = ParseDocument(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), "EOF");
  }
  // A tilde is YAML's null, which is a node: the document exists and is null, unlike a text with
  // no node at all.
  auto null_doc = ParseDocument("~");
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_TRUE(null_doc->IsNull());
}

// Texts on which reading every document never ended: only the first is read,
// and a later one neither runs forever nor changes the result.
TEST(ParseDocument, ReadsTheFirstDocumentOnly) {
  for (const char* text : {",", "\n,\n-8<--", ",\n-\n"}) {
    (void)ParseDocument(text);  // returns at all
  }
  // The "..." line ends the first document, so the stray comma after it is never parsed.
  auto first = ParseDocument("a: 1\n...\n,\n");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)["a"].as<std::string>(), "1");
}

TEST(ParseDocument, SyntaxErrorNamesLine) {
  auto got = ParseDocument("name: a\nlist: [1\n");
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix test; the line number and
  // description stay open.
  EXPECT_EQ(got.error().message().rfind("yaml: line ", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace korvanth::frontmatter
