// Decoding of the server-sent events of one streamed Messages API answer
// into provider deltas and token counts.
//
// The decoder holds only what an answer needs while it streams: the answer
// text so far (for the token estimate), the open thinking block's
// signature, the open redacted-thinking payload and the open tool call's
// arguments. Reasoning and text are passed on piece by piece as they
// arrive; a signature, a redacted payload and a tool call are passed on
// whole when their block stops (or when the stream is closed with one still
// open).
//
// One decoder serves one streaming call, on one thread; ResetForRetry makes
// it ready for another attempt of the same call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/delta.h"
#include "core/providers/request.h"
#include "util/error.h"
#include "util/logging/logger.h"

namespace korvanth::util::fastjson {
class Parser;
}  // namespace korvanth::util::fastjson

namespace korvanth::core::providers::anthropics {

// Receives each delta the decoder emits. Returns false when the delta could
// not be delivered (the consumer stopped reading or the call's context
// ended); the decoder then fails the event with kDeliveryFailed.
using DeltaSink = std::function<bool(Delta delta)>;

// The error of an event whose delta could not be delivered.
inline constexpr ErrorKind kDeliveryFailed{"anthropic: response consumer stopped reading"};

class StreamDecoder {
 public:
  // `logger` (may be null) gets the warning about replaced tool arguments.
  explicit StreamDecoder(std::shared_ptr<util::logging::Logger> logger);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Handles the data of one event (a JSON object whose "type" says what it
  // is). Fails with "received error while streaming: <data>" for an "error"
  // event, with "anthropic: decode event: <parser error>" for data that is
  // not JSON, with "anthropic: the answer ended inside the unfinished tool
  // call <name>" for a message_stop inside an open tool-use block, and with
  // kDeliveryFailed when `sink` refuses a delta. Unknown events are ignored.
  Status HandleEvent(std::string_view data, const DeltaSink& sink);

  // Passes on whatever block is still open (signature, redacted payload,
  // tool call) and forgets it. Returns false when `sink` refused a delta.
  bool FlushPending(const DeltaSink& sink);

  // Reads every event with the nlohmann decoder alone: the reference the
  // simdjson path is held to, which otherwise serves only the texts simdjson
  // refuses (invalid UTF-8, numbers past 64 bits, deep nesting, bad syntax).
  void UseReferenceDecoding() { reference_only_ = true; }

  // Forgets everything of the failed attempt: counts, answer text, open
  // blocks and whether anything was emitted.
  void ResetForRetry();

  // Whether a delta was handed to the sink in this attempt.
  bool emitted() const { return emitted_; }
  // Whether the answer's end marker (message_stop) has arrived: a stream
  // that ends without it was cut short.
  bool finished() const { return finished_; }
  // How the answer ended when it did not end of its own accord, from the
  // stop_reason of message_delta.
  const AnswerCut& cut() const { return cut_; }
  // The answer text of this attempt (text deltas only).
  const std::string& accumulated_content() const { return accumulated_content_; }
  // The counts the events reported (total 0 until ApplyTokenFallback).
  const Tokens& tokens() const { return tokens_; }

  // Fills the prompt and completion counts the provider did not report with
  // estimates from `messages` (the request's Messages()) plus
  // `request_overhead` and from the answer text, and sets the total.
  void ApplyTokenFallback(const std::vector<types::Message>& messages, int64_t request_overhead);

 private:
  struct IncompleteTool {
    std::string id;
    std::string name;
    std::string arguments;
    // The block's own "input" as JSON text ("" when it has none). A call
    // without arguments streams `"input":{}` and one empty delta, so the
    // block's input stands in when the deltas gathered nothing.
    std::string input;
  };

  // Each handler reads its JSON through a view of either parser's value
  // (defined beside them), so both decoders share one logic.
  template <class View>
  Status Handle(const View& event, std::string_view data, const DeltaSink& sink);
  template <class View>
  void SetPromptCounts(const View& usage);
  template <class View>
  Status HandleBlockStart(const View& block, const DeltaSink& sink);
  template <class View>
  Status HandleBlockDelta(const View& delta, const DeltaSink& sink);
  bool Emit(const DeltaSink& sink, Delta delta);
  bool FlushToolUse(const DeltaSink& sink);

  std::shared_ptr<util::logging::Logger> logger_;
  std::unique_ptr<util::fastjson::Parser> parser_;
  bool reference_only_ = false;
  std::string scratch_;  // a delta's unescaped text, between Match and its use
  Tokens tokens_;
  IncompleteTool incomplete_tool_;
  std::string accumulated_content_;
  ReplyBounds bounds_;
  bool current_thinking_ = false;
  std::string current_signature_;
  std::string current_redacted_;
  bool emitted_ = false;
  bool finished_ = false;
  AnswerCut cut_;
};

// The raw arguments shown in a log record: at most 80 bytes, then "...".
std::string TruncateArgs(std::string_view raw);

}  // namespace korvanth::core::providers::anthropics
