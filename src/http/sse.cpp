#include "http/sse.h"

#include "http/client.h"

namespace korvanth::http {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kTooLarge = "sse: event too large";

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
  while (i < bytes.size()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (bytes[i] == '\n') {
        ++i;
        continue;
      }
    }
    size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(i));
      if (line_.size() > max_event_bytes_) break;
      return {};
    }
    line_.append(bytes.substr(i, end - i));
    skip_lf_ = bytes[end] == '\r';
    i = end + 1;
    if (line_.size() > max_event_bytes_) break;
    ProcessLine(line_, out);
    line_.clear();
    if (data_.size() > max_event_bytes_) break;
  }
  if (line_.size() > max_event_bytes_ || data_.size() > max_event_bytes_) {
    failed_ = true;
    line_.clear();
    data_.clear();
    return Fail(std::string(kTooLarge));
  }
  return {};
}

void SSEParser::ProcessLine(std::string_view line, std::vector<SSEEvent>& out) {
  if (line.empty()) {
    if (!data_.empty()) {
      data_.pop_back();  // the LF after the last data line
      out.push_back(SSEEvent{.event = event_.empty() ? "message" : std::move(event_),
                             .data = std::move(data_),
                             .id = last_id_});
    }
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
  if (field == "event") {
    event_ = std::string(value);
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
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
