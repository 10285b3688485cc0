#include "evidencesanitize/sanitize.h"

#include <re2/re2.h>

#include <array>
#include <cmath>
#include <memory>

#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::evidencesanitize {
namespace {

struct Pattern {
  std::unique_ptr<re2::RE2> re;
  std::string rewrite;
};

// The patterns are ASCII, and they run in Latin-1 mode so that a negated
// class matches every byte: in UTF-8 mode an invalid byte would end a match
// early and leave the rest of a secret in place.
std::unique_ptr<re2::RE2> Compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return std::make_unique<re2::RE2>(pattern, options);
}

const std::array<Pattern, 5>& Patterns() {
  static const std::array<Pattern, 5> kPatterns = {{
      // A header value runs to the end of its line.
      {Compile(R"((?i)((?:authorization|cookie|set-cookie)\s*[:=]\s*)([^\r\n]+))"),
       R"(\1***REDACTED***)"},
      {Compile(R"((?i)(bearer\s+)[A-Za-z0-9._~+/=-]+)"), R"(\1***REDACTED***)"},
      // A quoted value is a secret whole, blanks included, up to its closing
      // quote (or the end of the line when it has none); the key may carry
      // its own closing quote, as in a JSON fragment ("password": "a b").
      {Compile(R"((?i)((?:password|passwd|token|secret|api[_-]?key|apikey|credential|)"
               R"(private[_-]?key)["']?\s*[:=]\s*))"
               R"((?:(")(?:[^"\\\r\n]|\\[^\r\n])*"?|(')[^'\r\n]*'?|[^\s&;,]+))"),
       R"(\1\2\3***REDACTED***\2\3)"},
      {Compile(R"((?i)([a-z][a-z0-9+.-]*://)([^/@\s:]+):([^/@\s]+)@)"), R"(\1***REDACTED***@)"},
      {Compile(R"((?i)([?&](?:x-amz-signature|x-amz-credential|signature|sig|token|)"
               R"(access_token|key)=)([^&#\s]+))"),
       R"(\1***REDACTED***)"},
  }};
  return kPatterns;
}

constexpr std::array<std::string_view, 13> kSensitiveWords = {
    "password",      "passwd", "token",       "secret",      "api_key",    "api-key",   "apikey",
    "authorization", "cookie", "private_key", "private-key", "credential", "signature",
};

// JSON has no NaN or infinity: a value holding one cannot be written back.
bool Writable(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!Writable(item)) return false;
    }
  }
  return true;
}

std::string RedactPatterns(std::string_view text) {
  std::string out(text);
  for (const Pattern& p : Patterns()) {
    re2::RE2::GlobalReplace(&out, *p.re, p.rewrite);
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace

std::string SanitizeText(std::string_view text) {
  if (TrimSpace(text).empty()) return std::string(text);
  if (auto parsed = ParseJSON(text); parsed.has_value()) {
    nlohmann::json sanitized = SanitizeValue(*parsed);
    if (Writable(sanitized)) return EncodeJSON(sanitized);
  }
  return RedactPatterns(text);
}

nlohmann::json SanitizeValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, item] : value.items()) {
        out[key] = SensitiveKey(key) ? nlohmann::json(kRedacted) : SanitizeValue(item);
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : value) out.push_back(SanitizeValue(item));
      return out;
    }
    case nlohmann::json::value_t::string:
      return SanitizeText(value.get_ref<const std::string&>());
    default:
      return value;
  }
}

bool SensitiveKey(std::string_view key) {
  std::string lower = ToLower(key);
  for (std::string_view word : kSensitiveWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string OpaqueProgramPath(std::string_view path, std::string_view name) {
  std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return std::string(kProgramPrefix) + TrimSpace(name);
  if (HasPrefix(trimmed, kProgramPrefix) || HasPrefix(trimmed, kWorkdirPrefix)) return trimmed;
  if (trimmed[0] == '/' || trimmed[0] == '~')
    return std::string(kProgramPrefix) + filepath::Base(trimmed);
  std::string cleaned = filepath::Clean(trimmed);
  if (cleaned == "." || cleaned == ".." || HasPrefix(cleaned, "../")) {
    return std::string(kProgramPrefix) + filepath::Base(trimmed);
  }
  return std::string(kWorkdirPrefix) + cleaned;
}

}  // namespace korvanth::evidencesanitize
