/*
 * Bounds command output in two ways: the truncate functions keep the end of a finished text, and
 * BoundedOutputBuffer keeps the beginning of a stream as its chunks arrive.
 */
#include "sandbox/output.h"

#include <vector>

namespace korvanth::sandbox {
namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::pair<std::string, bool> TruncateOutputWithFlag(std::string_view text) {
  bool cut = false;
  if (text.size() > kMaxOutputBytes) {
    text = text.substr(text.size() - kMaxOutputBytes);
    // Never start with the tail of a character cut in half.
    for (int i = 0; i < 3 && !text.empty() && IsContinuationByte(text.front()); ++i) {
      text.remove_prefix(1);
    }
    cut = true;
  }
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    pieces.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The flag may already be set here by the byte cut alone, without a marker in the text.
  if (pieces.size() <= kMaxOutputPieces) return {std::string(text), cut};
  std::string out(kTruncationMarker);
  // The marker takes one of the 300 places: with 301 pieces i starts at 2, and 299 follow it.
  for (size_t i = pieces.size() - kMaxOutputPieces + 1; i < pieces.size(); ++i) {
    out += '\n';
    out.append(pieces[i]);
  }
  return {std::move(out), true};
}

std::string TruncateOutput(std::string_view text) { return TruncateOutputWithFlag(text).first; }

void BoundedOutputBuffer::Write(std::string_view chunk) {
  const int64_t room = limit_ - static_cast<int64_t>(data_.size());
  const size_t take = room > 0 ? std::min(static_cast<size_t>(room), chunk.size()) : 0;
  data_.append(chunk.substr(0, take));
  // An empty chunk written to a full buffer loses nothing, so the flag stays as it was.
  if (!chunk.empty() && take < chunk.size()) truncated_ = true;
}

}  // namespace korvanth::sandbox
