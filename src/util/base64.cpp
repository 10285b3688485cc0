/*
 * Converts between bytes and text by regrouping bits: three bytes and four characters both carry
 * 24 bits, so each direction gathers one group in a 32-bit integer and then slices it. The encoder
 * handles a short last group apart from the full ones. The decoder counts the padding first, reads
 * it as zero digits and cuts the surplus bytes at the end.
 */
#include "util/base64.h"

#include <algorithm>
#include <cstdint>

namespace korvanth::util {

std::string EncodeBase64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended into the
  // neighbouring bits.
  auto byte = [&data](size_t at) { return uint32_t{static_cast<uint8_t>(data[at])}; };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    // Missing bytes count as zero bits: "a" is 0x610000, whose first two digits are 24 and 16,
    // giving "YQ==".
    const uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// The value of a base64 character, or -1 for anything outside the alphabet.
int Base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  const size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (text.size() % 4 != 0) return Fail("illegal base64 data");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Only these positions must hold alphabet characters. "YWI=" has three, so its group decodes to
  // 'a', 'b' and a zero byte, and the last is cut off.
  const size_t digits = text.size() - pad;
  uint32_t acc = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = 0;
    if (i < digits) {
      v = Base64DigitValue(text[i]);
      if (v < 0) return Fail("illegal base64 data");
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(acc >> 16 & 0xff);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
    }
  }
  // The padding stands for no bytes.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace korvanth::util
