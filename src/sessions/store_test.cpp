/*
 * Checks three things about sessions: which ids and aliases are accepted, which errors count as
 * "does not exist", and how metadata turns into JSON and back. No case opens a store or touches
 * the disk; values are built in memory and compared.
 */
#include "sessions/store.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace korvanth::sessions {
namespace {

TEST(ValidateIDTest, RefusesNamesThatAreNotOneDirectoryEntry) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The explicit length 3 keeps the NUL inside the string, where a plain literal would end at "a".
  // Only "." and ".." are refused for their dots: "..." and ".hidden" are ordinary entry names.
  const Case cases[] = {
      {"", false},          {".", false},        {"..", false},
      {"a/b", false},       {"/abs", false},     {std::string("a\0b", 3), false},
      {"../x", false},      {"...", true},       {".hidden", true},
      {"sess_pts_3", true}, {"0b9c-uuid", true},
  };
  for (const Case& c : cases) {
    Status st = ValidateID(c.id);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.id;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrInvalidName));
    }
  }
  EXPECT_EQ(ValidateID("..").error().message(), "invalid session id \"..\"");
  EXPECT_TRUE(ValidateAlias(""));
  EXPECT_FALSE(ValidateAlias("a/b"));
}

TEST(IsNotExistTest, AcceptsTheStoresNotFoundAndAMissingFile) {
  EXPECT_TRUE(IsNotExist(Error(kErrSessionNotFound, "session not found: x")));
  EXPECT_TRUE(IsNotExist(Error::Wrap("load", PathError("open", "/x", ENOENT))));
  EXPECT_FALSE(IsNotExist(PathError("open", "/x", EACCES)));
  // The error's identity decides, so matching text alone is not enough.
  EXPECT_FALSE(IsNotExist(Error("session not found: look-alike text")));
}

TEST(SessionMetaTest, EncodesInFieldOrderAndReadsKeysInAnyCase) {
  // In(3600) changes only the offset shown: instant 0 prints as 01:00:00+01:00. The 500
  // nanoseconds print as .0000005, without trailing zeros.
  SessionMeta meta{.id = "s",
                   .created_at = Time::FromUnix(0).In(3600),
                   .updated_at = Time::FromUnix(1, 500),
                   .message_count = 2,
                   .system_prompt = "<p>"};
  EXPECT_EQ(EncodeJSON(ToJSON(meta)),
            R"({"id":"s","archived":false,"created_at":"1970-01-01T01:00:00+01:00",)"
            R"("updated_at":"1970-01-01T00:00:01.0000005Z","message_count":2,)"
            R"("system_prompt":"\u003cp\u003e"})");
  SessionMeta back;
  ASSERT_TRUE(FromJSON(*ParseJSON(EncodeJSON(ToJSON(meta))), back));
  EXPECT_EQ(back, meta);

  SessionMeta folded;
  // The unknown key "other" is skipped rather than refused.
  ASSERT_TRUE(FromJSON(*ParseJSON(R"({"ID":"x","Archived":true,"other":[]})"), folded));
  EXPECT_EQ(folded.id, "x");
  EXPECT_TRUE(folded.archived);
  EXPECT_FALSE(FromJSON(*ParseJSON(R"({"message_count":"2"})"), folded));
  EXPECT_FALSE(FromJSON(*ParseJSON("[]"), folded));
}

}  // namespace
}  // namespace korvanth::sessions
