/*
 * Checks the excerpt and the full error line on literal bodies, with no network involved. The
 * first test covers BodyExcerpt alone; the second covers how APIStatusError joins reason, excerpt
 * and hint, and that the detail keeps the body uncut.
 */
#include "core/providers/common/api_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanth::core::providers::common {
namespace {

// In the HTML case the style and script contents vanish and the line feed with its two spaces
// becomes one blank. In the control character case, ESC, BEL and the two-byte C1 control each act
// as a blank. That literal is split after \x9b because the following "2" would otherwise be read
// as part of the hex escape.
TEST(BodyExcerpt, Cases) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"anthropic error document",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "overloaded_error: Overloaded"},
      {"openai error document",
       R"({"error":{"message":"The model does not exist","type":"invalid_request_error",)"
       R"("param":null,"code":"model_not_found"}})",
       "invalid_request_error: The model does not exist"},
      {"error as text", R"({"error":"bad key"})", "bad key"},
      {"html page",
       "<html><head><style>p{color:red}</style><script>var x=1;</script></head>"
       "<body><h1>502 Bad\n  Gateway</h1></body></html>",
       "502 Bad Gateway"},
      {"control characters",
       "a\x1b]0;owned\x07 b\xc2\x9b"
       "2J",
       "a ]0;owned b 2J"},
      {"plain text", "  upstream connect error  ", "upstream connect error"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BodyExcerpt(c.body), c.want) << c.name;

  // 5000 bytes exceed the limit of 300, so exactly 300 are kept before the dots.
  const std::string excerpt = BodyExcerpt(std::string(5000, 'x'));
  EXPECT_EQ(excerpt, std::string(kMaxBodyExcerptBytes, 'x') + "...");
}

TEST(APIStatusError, HintsAndTheWholeBodyKept) {
  http::Request req{.method = "POST", .url = "http://127.0.0.1:9/v1/chat/completions"};
  const std::string page = "<html>" + std::string(20000, 'y') + "</html>";
  Error err = APIStatusError(req, 404, page, APIDialect::kOpenAICompatible, nullptr);
  EXPECT_TRUE(err.message().starts_with(
      R"(POST "http://127.0.0.1:9/v1/chat/completions": 404 Not Found: yyy)"))
      << err.message();
  EXPECT_TRUE(
      err.message().ends_with("(check base_url (for OpenAI-compatible servers it usually "
                              "ends in /v1) and the model name)"))
      << err.message();
  // The page has over 20000 bytes, so a message below 600 shows that only the excerpt entered it.
  EXPECT_LT(err.message().size(), 600u);
  ASSERT_NE(err.As<http::StatusErrorDetail>(), nullptr);
  EXPECT_EQ(err.As<http::StatusErrorDetail>()->body, page);

  // With a type but no message, the type stands alone without a colon.
  Error key = APIStatusError(req, 401, R"({"error":{"type":"authentication_error"}})",
                             APIDialect::kAnthropic, nullptr);
  EXPECT_EQ(key.message(), R"(POST "http://127.0.0.1:9/v1/chat/completions": 401 Unauthorized: )"
                           R"(authentication_error (check the model's key))");
  // 529 has neither reason nor hint, and a body without an "error" key is shown as it came.
  Error overloaded = APIStatusError(req, 529, "{}", APIDialect::kAnthropic, nullptr);
  EXPECT_EQ(overloaded.message(), R"(POST "http://127.0.0.1:9/v1/chat/completions": 529: {})");
}

}  // namespace
}  // namespace korvanth::core::providers::common
