// Server-sent events, parsed incrementally as the bytes of a stream arrive.
//
// The parser follows the event-stream interpretation of the HTML standard:
// lines end in CRLF, LF or CR (also when a CRLF pair is split between two
// reads); a line starting with ":" is a comment; "field: value" loses one
// space after the colon; "data" lines accumulate joined by LF; "event" sets
// the type (default "message"); "id" sets the last event id (kept for later
// events; ignored when it holds a NUL); "retry" with only digits sets the
// reconnection time; a blank line dispatches the event, unless no data line
// came, in which case it only resets the event. A leading UTF-8 byte-order
// mark is skipped. At the end of the stream an event that has not been ended
// by a blank line is discarded, as the standard says.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::http {

class Body;

struct SSEEvent {
  std::string event = {};  // "message" when the stream named none
  std::string data = {};   // data lines joined by "\n", without a trailing one
  std::string id = {};     // the last event id at dispatch ("" when none was set)

  friend bool operator==(const SSEEvent&, const SSEEvent&) = default;
};

class SSEParser {
 public:
  // Streams are never trusted to end their lines: a line, or the data of one
  // event, longer than max_event_bytes fails the stream instead of growing
  // without bound.
  static constexpr std::size_t kDefaultMaxEventBytes = 32 << 20;

  explicit SSEParser(std::size_t max_event_bytes = kDefaultMaxEventBytes)
      : max_event_bytes_(max_event_bytes) {}

  // Consumes `bytes` and appends every event they complete to `out`, in
  // order. Fails (and stays failed) with "sse: event too large" when the
  // limit is passed; events completed before that are still appended.
  Status Feed(std::string_view bytes, std::vector<SSEEvent>& out);

  // The last "retry" value seen, if any.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  void ProcessLine(std::string_view line, std::vector<SSEEvent>& out);
  bool DataTooLarge() const;
  // Marks the stream failed, drops what it holds and returns the error.
  Status Overflow();

  std::size_t max_event_bytes_;
  std::string line_;          // the unfinished line carried over from earlier reads
  bool skip_lf_ = false;      // the previous read ended in CR
  std::size_t bom_seen_ = 0;  // bytes of a leading byte-order mark matched so far
  bool started_ = false;      // past the place where a byte-order mark may stand
  bool failed_ = false;
  std::string data_;       // the event's data lines joined by LF
  bool has_data_ = false;  // a data line came since the last dispatch
  std::string event_;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

// Reads events from a streamed response body as they arrive.
class SSEReader {
 public:
  // `body` must outlive the reader, and must not be read by anyone else.
  explicit SSEReader(Body& body, std::size_t max_event_bytes = SSEParser::kDefaultMaxEventBytes)
      : body_(body), parser_(max_event_bytes) {}
  SSEReader(const SSEReader&) = delete;
  SSEReader& operator=(const SSEReader&) = delete;

  // The next event, waiting for it to arrive; nullopt when the body ended.
  // Fails with the body's read error (its request's context ending, a cut
  // connection: "unexpected EOF") or with the parser's error.
  Result<std::optional<SSEEvent>> Next();

 private:
  Body& body_;
  SSEParser parser_;
  std::deque<SSEEvent> ready_;
  std::vector<SSEEvent> batch_;
  std::optional<Error> error_;
  bool ended_ = false;
};

}  // namespace korvanth::http
