/*
 * Feeds hand-built stream events to the decoder and checks what comes out: the deltas passed to
 * the sink, token counts, accumulated text, log lines and returned errors. A harness owns one
 * decoder together with its logger and sink, and tests that need a clean state make a new one. The
 * events go in as JSON text in stream order, since the decoder keeps the open block and the
 * running counts between calls. The last two tests cover the free functions that shorten argument
 * texts and decide whether an error is worth a retry.
 */
#include "core/providers/anthropics/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/providers/anthropics/client.h"
#include "core/providers/anthropics/test_util.h"
#include "tests/support/fake_model_server.h"

namespace korvanth::core::providers::anthropics {
namespace {

namespace fake = ::korvanth::testing::anthropic;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Feeds events to a decoder and keeps what it emits.
struct Harness {
  // Must stay declared above the decoder: members are initialised in declaration order, and the
  // decoder's initialiser reads this pointer.
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  StreamDecoder decoder{log};
  std::vector<Delta> deltas;
  // Set to false to play a consumer that refuses delivery; the refused delta is not recorded.
  bool accept = true;
  // The lambda holds the address of this harness, so a copied or moved harness would still write
  // into the original one.
  DeltaSink sink = [this](Delta d) {
    if (!accept) return false;
    deltas.push_back(std::move(d));
    return true;
  };

  // Stops at the first event that fails and returns its error, leaving the deltas gathered so far
  // for inspection.
  Status Feed(const std::vector<fake::Event>& events) {
    for (const fake::Event& e : events) KV_RETURN_IF_ERROR(decoder.HandleEvent(e.data, sink));
    return {};
  }
};

TEST(StreamDecoder, ThinkingTextAndToolCallInOrder) {
  Harness h;
  ASSERT_TRUE(
      h.Feed({fake::MessageStart({.input_tokens = 10,
                                  .cache_creation_input_tokens = 3,
                                  .cache_read_input_tokens = 5}),
              fake::ThinkingBlockStart(0), fake::ThinkingDelta(0, "let me "),
              fake::ThinkingDelta(0, "think"), fake::SignatureDelta(0, "sig-"),
              fake::SignatureDelta(0, "nature"), fake::BlockStop(0), fake::TextBlockStart(1),
              fake::TextDelta(1, "Reading"), fake::Ping(), fake::BlockStop(1),
              fake::ToolUseBlockStart(2, "toolu_1", "read"), fake::InputJSONDelta(2, R"({"pa)"),
              fake::InputJSONDelta(2, R"(th": )"), fake::InputJSONDelta(2, R"("a.txt"})"),
              fake::BlockStop(2), fake::MessageDelta("tool_use", 42), fake::MessageStop()})
          .has_value());
  // Thinking and text pass through piece by piece, while the signature and the tool arguments are
  // held back and arrive once, joined from their two and three pieces. The ping leaves no trace.
  EXPECT_THAT(h.deltas,
              ElementsAre(Delta{.reasoning = "let me "}, Delta{.reasoning = "think"},
                          Delta{.reasoning_signature = "sig-nature"}, Delta{.content = "Reading"},
                          Delta{.tool_use = {{.id = "toolu_1",
                                              .name = "read",
                                              .arguments = R"({"path": "a.txt"})"}}}));
  // The prompt count sums the three input figures, 10 + 3 + 5 = 18, with the cached and
  // cache-creation parts also shown separately. The total is left out here, so it must still have
  // its default value.
  EXPECT_EQ(h.decoder.tokens(), (Tokens{.completion_tokens = 42,
                                        .prompt_tokens = 18,
                                        .cached_prompt_tokens = 5,
                                        .cache_creation_tokens = 3}));
  EXPECT_EQ(h.decoder.accumulated_content(), "Reading");
  EXPECT_TRUE(h.decoder.emitted());
}

TEST(StreamDecoder, SignaturesAndRedactedPayloads) {
  Harness h;
  // A signature given at the block's start; one without any signature; a
  // signature delta outside a thinking block; a redacted block.
  ASSERT_TRUE(h.Feed({fake::ThinkingBlockStart(0, "start-sig"), fake::SignatureDelta(0, "+more"),
                      fake::BlockStop(0), fake::ThinkingBlockStart(1), fake::ThinkingDelta(1, "x"),
                      fake::BlockStop(1), fake::TextBlockStart(2), fake::SignatureDelta(2, "lost"),
                      fake::BlockStop(2), fake::RedactedThinkingBlockStart(3, "opaque"),
                      fake::BlockStop(3)})
                  .has_value());
  // The signature from the block's start is the beginning that later pieces extend. The second
  // block yields no signature delta at all, not even an empty one, and "lost" must not turn up
  // anywhere.
  EXPECT_THAT(h.deltas, ElementsAre(Delta{.reasoning_signature = "start-sig+more"},
                                    Delta{.reasoning = "x"}, Delta{.redacted_thinking = "opaque"}));
}

TEST(StreamDecoder, ToolArguments) {
  using nlohmann::ordered_json;
  // One tool call: the argument pieces as streamed, and the arguments and error state expected
  // once the block has stopped.
  struct Case {
    std::vector<std::string> pieces;
    std::string want_arguments;
    bool want_error;
    ordered_json input = ordered_json::object();  // the block's own "input"; null: none
  };
  // The first case joins to [1,2], which is valid JSON but no object, so the arguments fall back
  // to {} with an error. In the second the outer spaces survive, as accepted text is passed on
  // unchanged. In the third one object follows another, which is not a single value.
  const Case cases[] = {
      {{"[1,", "2]"}, "{}", true},
      {{" {\"a\"", ":1} "}, " {\"a\":1} ", false},
      {{R"({"a":1} {"b":2})"}, "{}", true},
      // A call without arguments: the block's input stands for the deltas
      // that gathered nothing.
      {{""}, "{}", false},
      {{}, "{}", false},
      {{" "}, "{}", false},
      {{}, R"({"dir":"."})", false, ordered_json{{"dir", "."}}},
      {{R"({"a":2})"}, R"({"a":2})", false, ordered_json{{"a", 1}}},
      {{}, "{}", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump() + " " + ::testing::PrintToString(c.pieces));
    Harness h;
    fake::Event start = fake::ToolUseBlockStart(0, "t1", "bash", c.input);
    // The event is written by hand here so that the block has no "input" member at all, which
    // differs from having an empty object. The line break inside the raw string is plain JSON
    // whitespace.
    if (c.input.is_null())
      start = {"content_block_start", R"({"type":"content_block_start",
        "index":0,"content_block":{"type":"tool_use","id":"t1","name":"bash"}})"};
    std::vector<fake::Event> events{start};
    for (const std::string& piece : c.pieces) events.push_back(fake::InputJSONDelta(0, piece));
    events.push_back(fake::BlockStop(0));
    ASSERT_TRUE(h.Feed(events).has_value());
    // Exactly one delta, whatever the number of pieces: bad arguments still deliver the call, with
    // its error set, instead of dropping it.
    ASSERT_EQ(h.deltas.size(), 1u);
    ASSERT_EQ(h.deltas[0].tool_use.size(), 1u);
    const ToolCall& call = h.deltas[0].tool_use[0];
    EXPECT_EQ(call.arguments, c.want_arguments);
    EXPECT_EQ(call.id, "t1");
    // The log must agree with the call: one warning when the arguments were replaced, none
    // otherwise.
    std::vector<std::string> warnings = h.log->Matching("warn non-object tool_use arguments");
    if (c.want_error) {
      EXPECT_THAT(call.error, HasSubstr("The arguments passed to the tool bash must be a JSON"));
      EXPECT_EQ(warnings.size(), 1u);
    } else {
      EXPECT_EQ(call.error, "");
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(StreamDecoder, UsageCounts) {
  // message_delta's input counts apply only while message_start gave none.
  Harness kept;
  ASSERT_TRUE(
      kept.Feed({fake::MessageStart({.input_tokens = 7}),
                 {"message_delta", R"({"type":"message_delta","usage":{
                           "input_tokens":100,"output_tokens":4}})"},
                 {"message_delta", R"({"type":"message_delta","usage":{"output_tokens":2}})"}})
          .has_value());
  // Output counts add up over the message_delta events, 4 + 2 = 6, while the prompt stays at 7 and
  // the later 100 is ignored.
  EXPECT_EQ(kept.decoder.tokens(), (Tokens{.completion_tokens = 6, .prompt_tokens = 7}));

  Harness late;
  ASSERT_TRUE(
      late.Feed({fake::MessageStart({}), {"message_delta", R"({"type":"message_delta","usage":{
                           "input_tokens":100,"cache_read_input_tokens":20,"output_tokens":4}})"}})
          .has_value());
  // With nothing given at the start, the late figures count: 100 + 20 = 120 prompt tokens, 20 of
  // them cached.
  EXPECT_EQ(late.decoder.tokens(),
            (Tokens{.completion_tokens = 4, .prompt_tokens = 120, .cached_prompt_tokens = 20}));

  // Nothing reported: the estimate. "abcdefghij" is 10 characters: 6 tokens.
  Harness none;
  ASSERT_TRUE(
      none.Feed({fake::MessageStart({}), fake::TextBlockStart(0), fake::TextDelta(0, "abcdefghij"),
                 fake::BlockStop(0), fake::MessageDelta("end_turn", 0)})
          .has_value());
  std::vector<types::Message> sent{testing::User("12345678")};  // 4 tokens
  // The second argument is added to the estimate for the sent messages: 4 + 11 = 15 prompt tokens,
  // and with the 6 for the answer a total of 21.
  none.decoder.ApplyTokenFallback(sent, 11);
  EXPECT_EQ(none.decoder.tokens(),
            (Tokens{.completion_tokens = 6, .prompt_tokens = 15, .total_tokens = 21}));
}

TEST(StreamDecoder, Failures) {
  Harness h;
  Status error =
      h.decoder.HandleEvent(fake::StreamError("overloaded_error", "Overloaded").data, h.sink);
  ASSERT_FALSE(error.has_value());
  // The message quotes the whole event as received, so the server's error type and text both stay
  // readable in it.
  EXPECT_EQ(
      error.error().message(),
      R"(received error while streaming: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  EXPECT_TRUE(IsRetriableError(error.error()));

  // Only the beginning is compared, as the rest is the parser's own wording.
  EXPECT_THAT(h.decoder.HandleEvent("not json", h.sink).error().message(),
              ::testing::StartsWith("anthropic: decode event: parse error"));
  // An event type the decoder does not know is passed over with success, so a new kind of event
  // does not end the stream.
  EXPECT_TRUE(h.decoder.HandleEvent(R"({"type":"something_new"})", h.sink).has_value());

  // A sink that returns false must surface as its own kind of error, so that a caller can tell a
  // failed delivery from a failed stream.
  h.accept = false;
  Status refused = h.decoder.HandleEvent(fake::TextDelta(0, "x").data, h.sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kDeliveryFailed));
}

TEST(StreamDecoder, FlushAndReset) {
  Harness h;
  // No block stop is sent for either block, so the tool call is still pending after this.
  ASSERT_TRUE(h.Feed({fake::MessageStart({.input_tokens = 3}), fake::TextBlockStart(0),
                      fake::TextDelta(0, "partial"), fake::ToolUseBlockStart(1, "t", "x"),
                      fake::InputJSONDelta(1, "{}")})
                  .has_value());
  // A tool call still open when the stream closes is delivered then.
  EXPECT_TRUE(h.decoder.FlushPending(h.sink));
  EXPECT_EQ(h.deltas.back(), (Delta{.tool_use = {{.id = "t", .name = "x", .arguments = "{}"}}}));
  // A second flush succeeds and delivers nothing more: the count stays at two, the text and the
  // single call.
  EXPECT_TRUE(h.decoder.FlushPending(h.sink));
  EXPECT_EQ(h.deltas.size(), 2u);

  // The reset has to clear all three, or a second attempt would start with the first attempt's
  // text and counts.
  h.decoder.ResetForRetry();
  EXPECT_FALSE(h.decoder.emitted());
  EXPECT_EQ(h.decoder.accumulated_content(), "");
  EXPECT_EQ(h.decoder.tokens(), Tokens{});
}

TEST(TruncateArgs, CutsAtEightyBytes) {
  // Exactly 80 bytes is still within the limit and gets no dots; the dots of a cut text come on
  // top of the 80.
  EXPECT_EQ(TruncateArgs(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(TruncateArgs(std::string(81, 'a')), std::string(80, 'a') + "...");
  // Never half a character.
  EXPECT_EQ(TruncateArgs(std::string(78, 'a') + "é"), std::string(78, 'a') + "é");
  // The character takes two bytes in UTF-8, so 79 + 2 = 81 is over the limit, and a cut at 80
  // would split it. The cut moves back to 79. With 78 before it, the text is exactly 80 bytes and
  // stays whole.
  EXPECT_EQ(TruncateArgs(std::string(79, 'a') + "é"), std::string(79, 'a') + "...");
}

TEST(IsRetriableError, Words) {
  // Words match in either case, and a status number may stand alone. The last text has a port
  // containing 529 as well as a real 529 status, and must still match.
  for (const char* text : {"POST \"u\": 529  {\"type\":\"overloaded_error\"}", "Rate_Limit_Error",
                           "HTTP 429", "over CAPACITY", "503 Service Unavailable", "502",
                           R"(POST "http://127.0.0.1:45290/v1/messages": 529  {})"}) {
    EXPECT_TRUE(IsRetriableError(Error(text))) << text;
  }
  // Digits inside an address must not pass for a status: 45290 contains 529, 15029 contains 502,
  // and one URL has 529 itself as its port.
  for (const char* text :
       {"POST \"u\": 400 Bad Request {}", "context canceled", "unexpected EOF",
        R"(POST "http://127.0.0.1:45290/v1/messages": 400 Bad Request {"type":"error"})",
        R"(Post "https://h:529/v1/messages": Failed to connect to h port 15029: refused)"}) {
    EXPECT_FALSE(IsRetriableError(Error(text))) << text;
  }
}

}  // namespace
}  // namespace korvanth::core::providers::anthropics
