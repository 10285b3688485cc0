#include "evidencesanitize/sanitize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvanth::evidencesanitize {
namespace {

struct TextCase {
  std::string name;
  std::string in;
  std::string want;
};

void RunTextCases(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeText(c.in), c.want) << c.name;
  }
}

TEST(SanitizeTextTest, RedactsCredentialsInPlainText) {
  RunTextCases({
      {"authorization header keeps name, colon and blank",
       "GET /x\r\nAuthorization: Bearer abc.def-123\r\nHost: h",
       "GET /x\r\nAuthorization: ***REDACTED***\r\nHost: h"},
      {"set-cookie line", "Set-Cookie: sid=abc; Path=/\nnext line",
       "Set-Cookie: ***REDACTED***\nnext line"},
      {"cookie with equals", "cookie=a=1; b=2", "cookie=***REDACTED***"},
      {"lone bearer in prose", "then use bearer  abc123/+= to call",
       "then use bearer  ***REDACTED*** to call"},
      {"key=value keeps the ampersand and the rest", "password=hunter2&user=bob",
       "password=***REDACTED***&user=bob"},
      {"key: value stops at comma", "api_key: sk-1,other", "api_key: ***REDACTED***,other"},
      {"private-key and semicolon", "PRIVATE-KEY = abc;x", "PRIVATE-KEY = ***REDACTED***;x"},
      {"url credentials keep scheme, at sign and host",
       "clone https://bob:s3cr3t@git.example/x.git",
       "clone https://***REDACTED***@git.example/x.git"},
      {"signed url parameter up to ampersand",
       "https://s3.example/o?X-Amz-Credential=AK%2F1&X-Amz-Signature=ab12cd&X-Amz-Date=1",
       "https://s3.example/"
       "o?X-Amz-Credential=***REDACTED***&X-Amz-Signature=***REDACTED***&X-Amz-Date=1"},
      {"signed url parameter up to hash", "https://h/p?sig=abc#frag",
       "https://h/p?sig=***REDACTED***#frag"},
      {"text without secrets stays", "nothing to see here: a=b", "nothing to see here: a=b"},
      {"blank text comes back with its blanks", "  \t\n ", "  \t\n "},
      {"empty text", "", ""},
  });
}

// A secret may hold blanks when it is quoted; the whole quoted value goes,
// not only its first word.
TEST(SanitizeTextTest, RedactsQuotedSecretsWhole) {
  RunTextCases({
      {"double quotes", R"(password="correct horse battery" next)",
       R"(password="***REDACTED***" next)"},
      {"single quotes in a shell line", "export API_KEY='a b c'; echo ok",
       "export API_KEY='***REDACTED***'; echo ok"},
      {"escaped quote inside", R"(token="a \"b\" c" rest)", R"(token="***REDACTED***" rest)"},
      {"json fragment in prose", R"(body {"password": "hunter two", "user": "bob"} sent)",
       R"(body {"password": "***REDACTED***", "user": "bob"} sent)"},
      {"unclosed quote runs to the end of the line", "secret=\"a b c\nnext",
       "secret=\"***REDACTED***\"\nnext"},
      {"header value with blanks to end of line", "Authorization: Basic dXNlcjpw YXNz\nok",
       "Authorization: ***REDACTED***\nok"},
  });
}

// A byte that is not UTF-8 must not end a match early and leave the rest of
// the secret in place.
TEST(SanitizeTextTest, InvalidUTF8DoesNotCutARedaction) {
  EXPECT_EQ(SanitizeText("Authorization: abc\xff def\nx"), "Authorization: ***REDACTED***\nx");
  EXPECT_EQ(SanitizeText("password=ab\xc3z&u=1"), "password=***REDACTED***&u=1");
  EXPECT_EQ(SanitizeText("caf\xc3\xa9 token=x\xe2\x82"), "caf\xc3\xa9 token=***REDACTED***");
}

TEST(SanitizeTextTest, ReencodesJSONText) {
  RunTextCases({
      {"float exponent", "1e3", "1000"},
      {"float fraction", " [1.50, -0.25, 1e21] ", "[1.5,-0.25,1e+21]"},
      {"keys sorted and html escaped", R"({"b":1,"a":"<&>"})",
       R"({"a":"\u003c\u0026\u003e","b":1})"},
      {"2^60 + 1 keeps its digits", R"({"n":1152921504606846977})", R"({"n":1152921504606846977})"},
      {"largest unsigned and smallest signed 64-bit", "[18446744073709551615,-9223372036854775808]",
       "[18446744073709551615,-9223372036854775808]"},
      {"sensitive member holding an object", R"({"apiKey":{"id":"k","n":2},"x":null})",
       R"({"apiKey":"***REDACTED***","x":null})"},
      {"secret inside a plain member's text", R"({"description":"password=abc def"})",
       R"({"description":"password=***REDACTED*** def"})"},
      {"string holding json is re-encoded", R"({"out":"{\"token\":\"x\",\"z\":1e2}"})",
       R"({"out":"{\"token\":\"***REDACTED***\",\"z\":100}"})"},
      {"list of texts", R"(["Bearer abc", true])", R"(["Bearer ***REDACTED***",true])"},
      {"json string", R"("see https://a:b@h")", R"("see https://***REDACTED***@h")"},
      {"number that does not fit a double falls to the patterns", "1e400", "1e400"},
      {"nested sensitive key in a list", R"([{"Cookie":"a"},{"k":"v"}])",
       R"([{"Cookie":"***REDACTED***"},{"k":"v"}])"},
  });
}

TEST(SanitizeValueTest, ReturnsNewValueAndLeavesScalars) {
  nlohmann::json in = {{"token", 5},
                       {"nested", {{"Password", {1, 2}}, {"n", 1152921504606846976LL}}},
                       {"flag", false},
                       {"s", "token=abc"}};
  nlohmann::json want = {{"token", "***REDACTED***"},
                         {"nested", {{"Password", "***REDACTED***"}, {"n", 1152921504606846976LL}}},
                         {"flag", false},
                         {"s", "token=***REDACTED***"}};
  nlohmann::json copy = in;
  EXPECT_EQ(SanitizeValue(in), want);
  EXPECT_EQ(in, copy);
  EXPECT_EQ(SanitizeValue(nullptr), nullptr);
  EXPECT_EQ(SanitizeValue(2.5), 2.5);
}

TEST(SensitiveKeyTest, MatchesWordsAnywhereIgnoringCase) {
  struct Case {
    std::string key;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"password", true},
           {"DB_PASSWD", true},
           {"refreshToken", true},
           {"client_secret", true},
           {"X-Api-Key", true},
           {"api_key", true},
           {"apikey", true},
           {"Authorization", true},
           {"Set-Cookie", true},
           {"private_key", true},
           {"PRIVATE-KEY", true},
           {"credentials", true},
           {"Signature", true},
           {"apiKEY", true},
           {"key", false},
           {"api key", false},
           {"sig", false},
           {"description", false},
           {"", false},
       }) {
    EXPECT_EQ(SensitiveKey(c.key), c.want) << c.key;
  }
}

TEST(OpaqueProgramPathTest, Table) {
  struct Case {
    std::string path;
    std::string name;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "fs_write", "program://fs_write"},
           {"  \t", " bash ", "program://bash"},
           {"/usr/bin/python3", "bash", "program://python3"},
           {"/opt/tool/", "x", "program://tool"},
           {"///", "x", "program:///"},
           {"~/bin/run.sh", "x", "program://run.sh"},
           {"~", "x", "program://~"},
           {"a/../b", "x", "workdir://b"},
           {" ./scripts//a.py ", "x", "workdir://scripts/a.py"},
           {"scripts/", "x", "workdir://scripts"},
           {"../x", "x", "program://x"},
           {"a/../../etc/passwd", "x", "program://passwd"},
           {".", "x", "program://."},
           {"a/..", "x", "program://.."},
           {"..", "x", "program://.."},
           {"workdir://scripts/../a.py", "x", "workdir://scripts/../a.py"},
           {"program://tool", "x", "program://tool"},
           {"Workdir://x", "x", "workdir://Workdir:/x"},
       }) {
    EXPECT_EQ(OpaqueProgramPath(c.path, c.name), c.want) << "path " << c.path;
  }
}

}  // namespace
}  // namespace korvanth::evidencesanitize
