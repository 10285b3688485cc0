/*
 * Checks the pure parts of the `sessions` commands, reference lookup and line formatting, against
 * hand-built records, with no store, terminal or configuration involved. Each test walks a table
 * of named cases and compares whole strings, so a changed blank or word in the output fails it.
 * The lookup cases pin the order identifier, alias, prefix as well as the text printed on
 * ambiguity.
 */
#include "cmd/sessions.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korvanth::cmd {
namespace {

using core::types::Message;
using core::types::ToolCall;
using core::types::ToolResult;
using sessions::SessionMeta;

// The first two identifiers share "aaaa" and part at the fifth character, so "aaaa" is ambiguous
// while "aaaa1" is unique. The third shares no beginning with them.
constexpr char kA1[] = "aaaa1111-0000-4000-8000-000000000001";
constexpr char kA2[] = "aaaa2222-0000-4000-8000-000000000002";
constexpr char kB[] = "bbbb3333-0000-4000-8000-000000000003";

// Leaves the times at their default. The ambiguity list is sorted by last update, and with equal
// times it keeps the order in which a case lists its sessions.
SessionMeta Meta(std::string id, std::string alias = "", std::string project = "") {
  return SessionMeta{.id = std::move(id), .alias = std::move(alias), .project = std::move(project)};
}

// Keeps the offset written in the text, which the formatters are expected to show unconverted.
Time At(const char* rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

TEST(FindSessionByPrefix, ResolvesOrExplains) {
  struct Case {
    const char* name;
    std::vector<SessionMeta> sessions;
    std::string reference;
    // Nothing wanted with an empty `want_err` means not found; nothing wanted with text there
    // means ambiguous.
    std::optional<std::string> want;
    std::string want_err;
  };
  // The third session's alias equals the start of its own identifier. The lookup stops at the
  // alias, so "bbbb" yields one match and not the same session twice.
  const std::vector<SessionMeta> three = {Meta(kA1), Meta(kA2, "work"), Meta(kB, "bbbb")};
  const Case cases[] = {
      {"unique prefix", three, "aaaa1", kA1, ""},
      {"whole identifier", three, kA2, kA2, ""},
      {"exact alias", three, "work", kA2, ""},
      {"alias must match whole", three, "wor", std::nullopt, ""},
      {"alias is not a prefix", three, "workx", std::nullopt, ""},
      {"longer than the identifier", three, std::string(kB) + "0", std::nullopt, ""},
      {"alias equal to its own prefix counts once", three, "bbbb", kB, ""},
      {"shared prefix is ambiguous", three, "aaaa", std::nullopt,
       "Ambiguous prefix 'aaaa', matches 2 sessions:\n"
       "  aaaa1111-0000-4000-8000-000000000001  -\n"
       "  aaaa2222-0000-4000-8000-000000000002  work\n"
       "Please use a longer prefix.\n"},
      // An alias given whole is what its writer named; a prefix only guesses.
      {"alias of one before prefix of another", {Meta(kA1), Meta(kB, "aaaa1")}, "aaaa1", kB, ""},
      {"whole identifier before an alias equal to it", {Meta(kA1), Meta(kB, kA1)}, kA1, kA1, ""},
      {"sessions without alias are not named by an empty alias",
       {Meta(kA1), Meta(kB, "x")},
       "",
       std::nullopt,
       "Ambiguous prefix '', matches 2 sessions:\n"
       "  aaaa1111-0000-4000-8000-000000000001  -\n"
       "  bbbb3333-0000-4000-8000-000000000003  x\n"
       "Please use a longer prefix.\n"},
      {"shared alias is ambiguous",
       {Meta(kA1, "work"), Meta(kB, "work")},
       "work",
       std::nullopt,
       "Ambiguous prefix 'work', matches 2 sessions:\n"
       "  aaaa1111-0000-4000-8000-000000000001  work\n"
       "  bbbb3333-0000-4000-8000-000000000003  work\n"
       "Please use a longer prefix.\n"},
      {"empty reference with one session", {Meta(kB)}, "", kB, ""},
      {"empty reference with several", three, "", std::nullopt,
       "Ambiguous prefix '', matches 3 sessions:\n"
       "  aaaa1111-0000-4000-8000-000000000001  -\n"
       "  aaaa2222-0000-4000-8000-000000000002  work\n"
       "  bbbb3333-0000-4000-8000-000000000003  bbbb\n"
       "Please use a longer prefix.\n"},
      {"nothing stored", {}, "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // A fresh stream for each case; a successful lookup must leave it empty, too.
    std::ostringstream err;
    EXPECT_EQ(FindSessionByPrefix(c.sessions, c.reference, err), c.want) << c.name;
    EXPECT_EQ(err.str(), c.want_err) << c.name;
  }
}

TEST(FormatSummaries, ListAndArchivedLines) {
  SessionMeta plain = Meta(kA1);
  // The 59 seconds would show 14:08 if the minute were rounded. The offset matters as well: in UTC
  // this is 12:07.
  plain.created_at = At("2026-03-05T14:07:59+02:00");
  plain.message_count = 4;
  SessionMeta full = Meta(kB, "work", "rna");
  // Near midnight at New Year on purpose: converted to UTC it would read 2027-01-01 04:59,
  // changing the year, the day and the hour.
  full.created_at = At("2026-12-31T23:59:00-05:00");
  full.message_count = 12;
  // The list formatter is given this record too and says nothing of the flag; leaving archived
  // sessions out is the work of whoever builds the list.
  full.archived = true;

  struct Case {
    const char* name;
    std::string got, want;
  };
  // The formatters run while the table is built, so the loop below merely compares strings.
  const Case cases[] = {
      {"current, no alias, zone of the record", FormatSessionSummary(kA1, plain),
       "*  aaaa1111-0000-4000-8000-000000000001 2026-03-05 14:07 - (messages: 4)"},
      {"not current", FormatSessionSummary(kB, plain),
       "   aaaa1111-0000-4000-8000-000000000001 2026-03-05 14:07 - (messages: 4)"},
      {"no current at all", FormatSessionSummary("", plain),
       "   aaaa1111-0000-4000-8000-000000000001 2026-03-05 14:07 - (messages: 4)"},
      {"alias and project", FormatSessionSummary("", full),
       "   bbbb3333-0000-4000-8000-000000000003 2026-12-31 23:59 work [project: rna] "
       "(messages: 12)"},
      {"archived with alias and project", FormatArchivedSessionSummary(full),
       "bbbb3333-0000-4000-8000-000000000003  work [project: rna] (archived, messages: 12)"},
      {"archived without alias shows the date", FormatArchivedSessionSummary(plain),
       "aaaa1111-0000-4000-8000-000000000001  2026-03-05 (archived, messages: 4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(FormatMessage, EveryRole) {
  struct Case {
    const char* name;
    Message message;
    std::string want;
  };
  // Roles are written as plain strings, not with the constants the formatter uses, so changing a
  // constant's text would fail here. "not shown" and "ignored" are decoys: they sit in `content`
  // where the output must come from the tool calls or the tool result, and would appear in the
  // line if the wrong field were read.
  const Case cases[] = {
      {"user keeps line breaks",
       {.role = "user", .content = "line one\nline two"},
       "user: line one\nline two"},
      {"system", {.role = "system", .content = "be brief"}, "system: be brief"},
      {"assistant text", {.role = "assistant", .content = "done"}, "assistant: done"},
      {"assistant tool calls replace the text",
       {.role = "assistant",
        .content = "not shown",
        .tool_calls = {ToolCall{.id = "c1", .name = "bash", .arguments = R"({"cmd":"ls"})"},
                       ToolCall{.id = "c2", .name = "fs_read", .arguments = "{}"}}},
       R"(assistant: [tool_calls] bash({"cmd":"ls"}), fs_read({}))"},
      {"tool result",
       {.role = "tool",
        .content = "ignored",
        .tool_result = ToolResult{.call_id = "c1", .content = "a\nb", .success = true}},
       "tool: a\nb"},
      {"tool without result", {.role = "tool", .content = "ignored"}, "tool: (empty)"},
      {"unknown role", {.role = "critic", .content = "hmm"}, "unknown(critic): hmm"},
  };
  // Line breaks must come through unchanged, as the user and tool cases show; FormatMessage()
  // neither trims nor escapes.
  for (const Case& c : cases) EXPECT_EQ(FormatMessage(c.message), c.want) << c.name;
}

}  // namespace
}  // namespace korvanth::cmd
