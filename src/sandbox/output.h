// Bounds on the output of commands.
//
// For the model each stream is cut to its last 512 KiB and then to its last
// 300 line pieces, the first kept piece replaced by "... (output truncated)".
// Machine-facing output keeps the first bytes of each stream up to a limit
// instead and drops the rest without ever making the child's write fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvanth::sandbox {

inline constexpr size_t kMaxOutputBytes = 512 * 1024;
inline constexpr size_t kMaxOutputPieces = 300;
inline constexpr std::string_view kTruncationMarker = "... (output truncated)";
inline constexpr int64_t kDefaultMachineOutputByteLimit = 8 * 1024 * 1024;

// The model's tail of the text and whether it was cut: longer than 512 KiB,
// only the last 524,288 bytes are kept (moved forward past any partial UTF-8
// character at the cut, so the text stays valid where it was valid); then,
// split at every line feed (a final one yields an empty last piece), more than
// 300 pieces become the marker followed by the last 299 pieces.
std::pair<std::string, bool> TruncateOutputWithFlag(std::string_view text);
// The same text without the flag.
std::string TruncateOutput(std::string_view text);

// Keeps the first `limit` bytes written to it and remembers whether anything
// was dropped. Not thread-safe: one writer.
class BoundedOutputBuffer {
 public:
  explicit BoundedOutputBuffer(int64_t limit) : limit_(limit < 0 ? 0 : limit) {}
  // Appends what still fits; always takes the whole chunk.
  void Write(std::string_view chunk);
  const std::string& String() const { return data_; }
  bool truncated() const { return truncated_; }

 private:
  int64_t limit_;
  bool truncated_ = false;
  std::string data_;
};

}  // namespace korvanth::sandbox
