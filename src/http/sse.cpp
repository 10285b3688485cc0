#include "http/sse.h"

#include <bit>

#include "http/client.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvanth::http {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kTooLarge = "sse: event too large";

// The first CR or LF in [p, end), or end. Each byte is looked at once, sixteen
// at a time where the target has SSE2.
const char* FindLineEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (hits != 0) return p + std::countr_zero(static_cast<unsigned>(hits));
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\r' || *p == '\n') return p;
  }
  return end;
}

}  // namespace

Status SSEParser::Feed(std::string_view bytes, std::vector<SSEEvent>& out) {
  if (failed_) return Fail(std::string(kTooLarge));
  size_t i = 0;
  while (!started_ && i < bytes.size()) {
    if (bytes[i] == kByteOrderMark[bom_seen_]) {
      ++i;
      started_ = ++bom_seen_ == kByteOrderMark.size();
      continue;
    }
    // Not a byte-order mark after all: what matched belongs to the first line.
    line_.append(kByteOrderMark.substr(0, bom_seen_));
    started_ = true;
  }
  const char* p = bytes.data() + i;
  const char* const end = bytes.data() + bytes.size();
  while (p < end) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (*p == '\n') {
        ++p;
        continue;
      }
    }
    const char* stop = FindLineEnd(p, end);
    std::string_view line(p, static_cast<size_t>(stop - p));
    if (stop == end) {
      line_.append(line);
      if (line_.size() > max_event_bytes_) return Overflow();
      return {};
    }
    skip_lf_ = *stop == '\r';
    p = stop + 1;
    // A line begun in an earlier read is completed in line_; a whole line is
    // used where it lies.
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    if (line.size() > max_event_bytes_) return Overflow();
    ProcessLine(line, out);
    line_.clear();
    if (DataTooLarge()) return Overflow();
  }
  return {};
}

bool SSEParser::DataTooLarge() const {
  // Counted as data lines each followed by LF, the way the event's buffer is
  // described, so the limit does not depend on how the lines are stored.
  return has_data_ && data_.size() + 1 > max_event_bytes_;
}

Status SSEParser::Overflow() {
  failed_ = true;
  line_ = std::string();
  data_ = std::string();
  has_data_ = false;
  return Fail(std::string(kTooLarge));
}

void SSEParser::ProcessLine(std::string_view line, std::vector<SSEEvent>& out) {
  if (line.empty()) {
    if (has_data_) {
      out.push_back(SSEEvent{.event = event_.empty() ? std::string("message") : std::move(event_),
                             .data = std::move(data_),
                             .id = last_id_});
    }
    has_data_ = false;
    data_.clear();
    event_.clear();
    return;
  }
  if (line[0] == ':') return;
  std::string_view field = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (value.empty() || value.size() > 15) return;
    long long ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return;
      ms = ms * 10 + (c - '0');
    }
    retry_ = std::chrono::milliseconds(ms);
  }
}

Result<std::optional<SSEEvent>> SSEReader::Next() {
  for (;;) {
    if (!ready_.empty()) {
      SSEEvent event = std::move(ready_.front());
      ready_.pop_front();
      return event;
    }
    if (error_) return Fail(*error_);
    if (ended_) return std::optional<SSEEvent>();
    KV_ASSIGN_OR_RETURN(std::string chunk, body_.Read());
    if (chunk.empty()) {
      ended_ = true;
      continue;
    }
    batch_.clear();
    Status fed = parser_.Feed(chunk, batch_);
    for (SSEEvent& e : batch_) ready_.push_back(std::move(e));
    if (!fed) error_ = fed.error();  // reported after the events completed before it
  }
}

}  // namespace korvanth::http
