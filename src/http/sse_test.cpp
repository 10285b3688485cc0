/*
 * Feeds SSEParser literal streams and compares the events it appends with the expected ones. The
 * central property is that events do not depend on where reads are cut, so the same stream is fed
 * whole, in two parts, in fixed sizes and byte by byte, under all three line endings. FeedPieces
 * serves the streams that must succeed; the retry and limit tests drive a parser directly, because
 * they need its state, a small limit or its errors.
 */
#include "http/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanth::http {
namespace {

using ::testing::ElementsAreArray;
using namespace std::literals;

// One parser takes all the pieces in order, so an unfinished line, a pending CR or a partly
// matched byte-order mark carries over from piece to piece. The pieces are views, and the caller
// must keep the stream they point into alive during the call.
std::vector<SSEEvent> FeedPieces(const std::vector<std::string_view>& pieces) {
  SSEParser parser;
  std::vector<SSEEvent> out;
  for (std::string_view piece : pieces) EXPECT_TRUE(parser.Feed(piece, out).has_value());
  return out;
}

// A stream as the Messages API sends it, with a comment and a keep-alive.
constexpr std::string_view kRecorded =
    "event: message_start\n"
    "data: "
    "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"usage\":{\"input_tokens\":5}}}\n"
    "\n"
    ": keep-alive\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
    "\"text\":\"h\xC3\xA9llo\"}}\n"
    "\n"
    "event: ping\n"
    "data: {\"type\": \"ping\"}\n"
    "\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n"
    "\n";

TEST(SSEParserTest, EverySplitOfARecordedStreamGivesTheSameEvents) {
  const std::vector<SSEEvent> whole = FeedPieces({kRecorded});
  // Four, not five: the keep-alive comment makes no event, while the ping does because it has a
  // data line. The check is an ASSERT since the lines below index into the result.
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0].event, "message_start");
  EXPECT_EQ(whole[1].data,
            "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
            "\"text\":\"h\xC3\xA9llo\"}}");
  EXPECT_EQ(whole[3].event, "message_stop");

  // The recorded text uses LF only to end lines, so replacing each one changes the framing and
  // leaves the payload alone.
  for (std::string_view ending : {"\n", "\r\n", "\r"}) {
    std::string stream;
    for (char c : kRecorded) {
      if (c == '\n') {
        stream += ending;
      } else {
        stream += c;
      }
    }
    SCOPED_TRACE(::testing::PrintToString(ending));
    // Both end positions are included, which also feeds an empty first or second piece. On the way
    // the cut falls between the CR and LF of a pair and inside the two-byte character of
    // "h\xC3\xA9llo".
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      std::string_view s = stream;
      ASSERT_THAT(FeedPieces({s.substr(0, cut), s.substr(cut)}), ElementsAreArray(whole))
          << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < stream.size(); ++i)
      bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_THAT(FeedPieces(bytes), ElementsAreArray(whole));
  }
}

TEST(SSEParserTest, FieldRules) {
  struct Case {
    const char* name;
    std::string_view stream;
    // A view with its own length, so that the row with a NUL inside an id can be written as an sv
    // literal; a plain literal would stop at the NUL.
    std::vector<SSEEvent> want;
  };
  // In the first row "data:  c" loses one space and keeps the other. Two bare "data" lines hold
  // two empty values, and joining them leaves a single LF. A bare "id" sets the id back to empty,
  // so the third event has none. After the first byte-order mark is skipped, a second one becomes
  // part of the field name; that field is unknown, so no data arrives and the blank line
  // dispatches nothing.
  const std::vector<Case> cases = {
      {"multi-line data joins with LF",
       "data: a\ndata:b\ndata:  c\n\n",
       {{"message", "a\nb\n c", ""}}},
      {"comments and unknown fields are ignored",
       ":x\nfoo: bar\ndata: d\n:y\n\n",
       {{"message", "d", ""}}},
      {"a field without colon has an empty value", "data\ndata\n\n", {{"message", "\n", ""}}},
      {"an event with no data is not dispatched",
       "event: ping\n\ndata: x\n\n",
       {{"message", "x", ""}}},
      {"the event type resets after dispatch",
       "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"a", "1", ""}, {"message", "2", ""}}},
      {"the last id stays for later events",
       "id: 7\ndata: 1\n\ndata: 2\n\nid\ndata: 3\n\n",
       {{"message", "1", "7"}, {"message", "2", "7"}, {"message", "3", ""}}},
      {"an id holding NUL is ignored",
       "id: 1\ndata: a\n\nid: x\0y\ndata: b\n\n"sv,
       {{"message", "a", "1"}, {"message", "b", "1"}}},
      {"a final event without a blank line is dropped",
       "data: a\n\ndata: b\n",
       {{"message", "a", ""}}},
      {"an unterminated last line is dropped", "data: a\n\ndata: b", {{"message", "a", ""}}},
      {"a leading byte-order mark is skipped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"message", "a", ""}}},
      {"a second byte-order mark is data",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n",
       {}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {{"message", "a\nb\nc", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(FeedPieces({c.stream}), ElementsAreArray(c.want));
    // The same stream one byte at a time.
    std::vector<std::string_view> bytes;
    // Fed whole, a line is parsed where it lies in the input; fed singly, it is first collected in
    // the parser's line buffer. Both paths must agree.
    for (size_t i = 0; i < c.stream.size(); ++i) bytes.push_back(c.stream.substr(i, 1));
    EXPECT_THAT(FeedPieces(bytes), ElementsAreArray(c.want));
  }
}

// Line ends at every offset of a block of bytes, under every line ending,
// fed whole and in reads of sizes that do and do not line up with the lines.
TEST(SSEParserTest, LineEndsAtEveryOffsetAndReadSize) {
  for (std::string_view ending : {"\n", "\r\n", "\r"}) {
    std::string stream;
    std::vector<SSEEvent> want;
    // The data lines run from 6 to 76 bytes, so their ends fall on every position of a
    // sixteen-byte step and several steps deep. Length 0 still gives an event, as an empty data
    // line counts as data.
    for (size_t len = 0; len <= 70; ++len) {
      // Neighbouring events use different letters, so bytes leaking from one into the next would
      // show.
      std::string value(len, static_cast<char>('a' + len % 26));
      stream += "data: " + value;
      stream += ending;
      stream += "event: e";
      stream += ending;
      stream += ending;
      want.push_back({"e", value, ""});
    }
    SCOPED_TRACE(::testing::PrintToString(ending));
    // Sizes 15, 16 and 17 lie around the sixteen-byte step of the line-end search: shorter reads
    // are scanned byte by byte, and 17 leaves one byte over.
    for (size_t read :
         {size_t{1}, size_t{5}, size_t{15}, size_t{16}, size_t{17}, size_t{64}, stream.size()}) {
      std::vector<std::string_view> pieces;
      for (size_t at = 0; at < stream.size(); at += read)
        pieces.push_back(std::string_view(stream).substr(at, read));
      EXPECT_THAT(FeedPieces(pieces), ElementsAreArray(want)) << "reads of " << read;
    }
  }
}

TEST(SSEParserTest, RetryTakesOnlyDigits) {
  SSEParser parser;
  std::vector<SSEEvent> out;
  ASSERT_TRUE(parser.Feed("retry: 1500\n\n", out));
  EXPECT_EQ(parser.retry(), std::chrono::milliseconds(1500));
  // The value is stored only once all its characters have proved to be digits, so "2s" does not
  // leave a 2 behind and 1500 stays.
  ASSERT_TRUE(parser.Feed("retry: 2s\nretry: -1\nretry:\n\n", out));
  EXPECT_EQ(parser.retry(), std::chrono::milliseconds(1500));
  EXPECT_TRUE(out.empty());
}

TEST(SSEParserTest, AnOversizedLineOrEventFailsTheStream) {
  // With a limit of 16 the first stream fails as an unfinished line of 22 bytes. In the second
  // each line has only 10, but the data grows to 15 counted bytes after three lines and 20 after
  // the fourth, which fails before any blank line comes.
  for (std::string_view stream :
       {"data: 0123456789abcdef", "data: 0123\ndata: 4567\ndata: 89ab\ndata: cdef\n"}) {
    SSEParser parser(16);
    std::vector<SSEEvent> out;
    ASSERT_TRUE(parser.Feed("data: ok\n\n", out));
    Status st = parser.Feed(stream, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "sse: event too large");
    // This input would fit on its own; it is refused because a failure is permanent. The event
    // completed before the failure stays in the output.
    EXPECT_FALSE(parser.Feed("data: x\n\n", out));
    EXPECT_EQ(out.size(), 1u);
  }
}

// The limit counts an event's data as its lines each followed by LF: 16
// bytes fit in a limit of 16, 17 do not, however the lines are split.
TEST(SSEParserTest, TheDataLimitIsExact) {
  struct Case {
    std::string_view stream;
    bool fits;
  };
  // Each data line counts its value plus one LF: 7+1+7+1 is 16 and fits, 8+1+7+1 is 17 and does
  // not. Empty lines count too, so sixteen of them fit and seventeen fail.
  const std::vector<Case> cases = {
      {"data:abcdefg\ndata:abcdefg\n\n", true},
      {"data:abcdefgh\ndata:abcdefg\n\n", false},
      {"data:\ndata:\ndata:\ndata:\ndata:\ndata:\ndata:\ndata:\n"
       "data:\ndata:\ndata:\ndata:\ndata:\ndata:\ndata:\ndata:\n\n",
       true},
      {"data:\ndata:\ndata:\ndata:\ndata:\ndata:\ndata:\ndata:\n"
       "data:\ndata:\ndata:\ndata:\ndata:\ndata:\ndata:\ndata:\ndata:\n\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    for (size_t read : {size_t{1}, c.stream.size()}) {
      SSEParser parser(16);
      std::vector<SSEEvent> out;
      bool ok = true;
      // Feeding stops at the first error, so ok keeps that result.
      for (size_t at = 0; at < c.stream.size() && ok; at += read)
        ok = parser.Feed(c.stream.substr(at, read), out).has_value();
      EXPECT_EQ(ok, c.fits);
      // The limit is checked after each data line, so an event that is too large fails before its
      // blank line could dispatch it.
      EXPECT_EQ(out.size(), c.fits ? 1u : 0u);
    }
  }
}

}  // namespace
}  // namespace korvanth::http
