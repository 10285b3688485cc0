#include "util/terminal_text.h"

#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <new>
#include <streambuf>

#include "util/fileio.h"
#include "util/text.h"

namespace korvanth::util {
namespace {

// Characters that change the order in which a terminal shows the text
// around them, so that what is read is not what is there.
bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// Characters a terminal shows as nothing (or as a line break of its own):
// text can hide behind them, or words be joined that look apart.
bool IsInvisible(char32_t r) {
  return r == 0x00AD || r == 0x180E || (r >= 0x200B && r <= 0x200D) ||
         (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF || r == 0x2028 || r == 0x2029 ||
         (r >= 0xE0000 && r <= 0xE007F);
}

}  // namespace

std::string EscapeTerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte >= 0x20 && byte < 0x7F) {  // the common case, one byte at a time
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(text);
    const size_t width = std::max<size_t>(r.width, 1);
    if (r.rune == kRuneError && width == 1 && byte >= 0x80) {
      out += fmt::format("\\x{:02x}", byte);  // not UTF-8: an 8-bit control to some terminals
    } else if ((r.rune < 0x20 && r.rune != '\n' && r.rune != '\t') || r.rune == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.rune));
    } else if ((r.rune >= 0x80 && r.rune <= 0x9F) || IsBidiControl(r.rune) || IsInvisible(r.rune)) {
      out += r.rune > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(r.rune))
                             : fmt::format("\\u{:04x}", static_cast<unsigned>(r.rune));
    } else {
      out.append(text.substr(0, width));
    }
    text.remove_prefix(width);
  }
  return out;
}

TerminalTextEscaper::TerminalTextEscaper(bool terminal) : terminal_(terminal) {}

std::string TerminalTextEscaper::Feed(std::string_view piece) {
  if (!terminal_) return std::string(piece);
  std::string text = std::move(pending_) + std::string(piece);
  pending_.clear();
  // A multi-byte character cut at the end of a piece waits for the rest of
  // it in the next piece, so it is not mistaken for invalid bytes.
  const size_t size = text.size();
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto lead = static_cast<unsigned char>(text[size - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t want = lead >= 0xF5   ? 1
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC2 ? 2
                                       : 1;
    if (want > back) {
      pending_ = text.substr(size - back);
      text.resize(size - back);
    }
    break;
  }
  return EscapeTerminalText(text);
}

std::string TerminalTextEscaper::Finish() {
  std::string rest = terminal_ ? EscapeTerminalText(pending_) : pending_;
  pending_.clear();
  return rest;
}

void WriteShown(int fd, std::string_view text) {
  if (::isatty(fd) == 1) {
    (void)WriteAll(fd, EscapeTerminalText(text), "terminal");
  } else {
    (void)WriteAll(fd, text, "output");
  }
}

namespace {

// A terminal behind a C stream: what the stream flushes is escaped, a
// character cut by the stream's buffer waits for its rest.
struct TerminalCookie {
  int fd;
  TerminalTextEscaper escaper{true};
};

ssize_t CookieWrite(void* cookie, const char* data, size_t size) {
  auto* c = static_cast<TerminalCookie*>(cookie);
  const std::string shown = c->escaper.Feed(std::string_view(data, size));
  if (!WriteAll(c->fd, shown, "terminal")) return -1;
  return static_cast<ssize_t>(size);
}

int CookieClose(void* cookie) {
  auto* c = static_cast<TerminalCookie*>(cookie);
  (void)WriteAll(c->fd, c->escaper.Finish(), "terminal");
  return 0;
}

// A C++ stream's buffer that hands everything to a C stream, unbuffered
// itself: the C and C++ writes to one terminal keep their order.
class StdioBuf final : public std::streambuf {
 public:
  explicit StdioBuf(FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return std::fwrite(&ch, 1, 1, file_) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), file_));
  }
  int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

 private:
  FILE* file_;
};

// The escaping C stream over `fd`, or null when `fd` is no terminal.
FILE* TerminalStream(int fd, int buffering) {
  if (::isatty(fd) != 1) return nullptr;
  // Kept for the life of the process, never destroyed: the streams are
  // flushed after static objects are gone. Two at most (out and error).
  alignas(TerminalCookie) static unsigned char storage[2][sizeof(TerminalCookie)];
  static int used = 0;
  if (used == 2) return nullptr;
  auto* cookie = new (storage[used++]) TerminalCookie{fd};
  FILE* file = ::fopencookie(cookie, "w", {nullptr, CookieWrite, nullptr, CookieClose});
  if (file == nullptr) return nullptr;
  ::setvbuf(file, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
  return file;
}

}  // namespace

void EscapeTerminalStreams() {
  if (FILE* out = TerminalStream(STDOUT_FILENO, _IOLBF)) {
    std::fflush(stdout);
    stdout = out;
    // Never destroyed: the C++ streams are flushed after static objects go.
    std::cout.rdbuf(new StdioBuf(out));
  }
  if (FILE* err = TerminalStream(STDERR_FILENO, _IONBF)) {
    std::fflush(stderr);
    stderr = err;
    auto* err_buf = new StdioBuf(err);
    std::cerr.rdbuf(err_buf);
    std::clog.rdbuf(err_buf);
  }
}

}  // namespace korvanth::util
