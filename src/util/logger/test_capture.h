// Test helpers of the process log's tests: capture of a standard stream at the
// descriptor level (the loggers write with write(2), not through stdio), and
// record scrubbing for byte comparisons.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::util::logger::testing {

// Redirects descriptor `fd` (1 or 2) into an unlinked temporary file while
// alive.
class FdCapture {
 public:
  explicit FdCapture(int fd = STDOUT_FILENO) : fd_(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/kv_logger_capture_XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() {
    Restore();
    if (file_ >= 0) ::close(file_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the stream and returns what was written to it meanwhile.
  std::string Finish() {
    Restore();
    std::string out;
    char buf[65536];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

inline std::string ReadFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Replaces the first string value of `key` with `with`, so records compare
// byte for byte whatever the clock and the line numbers.
inline std::string Scrub(std::string record, std::string_view key, std::string_view with) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const size_t start = record.find(marker);
  if (start == std::string::npos) return record;
  const size_t value = start + marker.size();
  const size_t end = record.find('"', value);
  if (end == std::string::npos) return record;
  return record.replace(value, end - value, with);
}

inline std::string ScrubRecord(std::string record) {
  return Scrub(Scrub(std::move(record), "timestamp", "T"), "caller", "C");
}

}  // namespace korvanth::util::logger::testing
