/*
 * Turns a failed model API answer into one readable error line. BodyExcerpt asks ErrorDocument for
 * a type and message, falls back to the raw body when there are none, and sends either through
 * PlainText before cutting it to length. APIStatusError puts that excerpt between the status and
 * the hint, while the log and the error's detail get the body uncut.
 */
#include "core/providers/common/api_errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::providers::common {
namespace {

// The text a person can read: tags, entities' markup and control
// characters go, runs of blanks become one.
std::string PlainText(std::string_view body) {
  std::string out;
  bool in_tag = false;
  // A blank is only noted here and written just before the next visible character. Runs therefore
  // shrink to one space, and none is left at either end.
  bool blank = false;
  auto put = [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == ' ') {
      blank = !out.empty();
      return;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        put(' ');
      }
      continue;
    }
    if (c == '<') {
      // The contents of script and style blocks are no reading matter.
      for (std::string_view block : {"script", "style"}) {
        if (ToLower(body.substr(i + 1, block.size())) != block) continue;
        const std::string close = "</" + std::string(block);
        std::size_t end = ToLower(body.substr(i)).find(close);
        // Moves to the closing tag's "<", so the in_tag branch drops the rest of it. A block that
        // is never closed ends the scan.
        i = end == std::string::npos ? body.size() : i + end;
        break;
      }
      in_tag = true;
      continue;
    }
    // The C1 controls in UTF-8 act on a terminal as the C0 ones do.
    if (static_cast<unsigned char>(c) == 0xc2 && i + 1 < body.size() &&
        static_cast<unsigned char>(body[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(body[i + 1]) <= 0x9f) {
      // Skips the second byte too: "b", 0xc2, 0x9b, "2J" becomes "b 2J". Other characters that
      // start with 0xc2 are kept.
      ++i;
      put(' ');
      continue;
    }
    put(c);
  }
  return out;
}

// "type: message" of {"error": {"type": ..., "message": ...}} (both APIs
// write their errors so), or "" for any other body.
std::string ErrorDocument(std::string_view body) {
  Result<nlohmann::json> doc = ParseJSON(body);
  if (!doc || !doc->is_object()) return {};
  auto error = doc->find("error");
  if (error == doc->end()) return {};
  if (error->is_string()) return error->get<std::string>();
  if (!error->is_object()) return {};
  std::string type, message;
  if (auto t = error->find("type"); t != error->end() && t->is_string())
    type = t->get<std::string>();
  if (auto m = error->find("message"); m != error->end() && m->is_string())
    message = m->get<std::string>();
  // Either half may be missing; the colon appears only when both are there.
  if (type.empty()) return message;
  if (message.empty()) return type;
  return type + ": " + message;
}

std::string_view HintFor(int status, APIDialect dialect) {
  switch (status) {
    case 401:
    case 403:
      return "check the model's key";
    case 404:
      return dialect == APIDialect::kOpenAICompatible
                 ? "check base_url (for OpenAI-compatible servers it usually ends in /v1) and the "
                   "model name"
                 : "check base_url and the model name";
    default:
      return {};
  }
}

}  // namespace

std::string BodyExcerpt(std::string_view body) {
  std::string text = ErrorDocument(body);
  // Text from an error document is cleaned as well, since its message can hold markup or control
  // characters.
  text = PlainText(text.empty() ? body : std::string_view(text));
  if (text.size() <= kMaxBodyExcerptBytes) return text;
  // The dots come on top of the limit, so a cut excerpt can reach 303 bytes.
  return std::string(TruncateBytesUTF8(text, kMaxBodyExcerptBytes)) + "...";
}

Error APIStatusError(const http::Request& req, int status, std::string_view body,
                     APIDialect dialect, util::logging::Logger* log) {
  if (log != nullptr) {
    log->Errorw("model API error answer", "status", status, "url", req.url, "body", body);
  }
  // The quotes matter beyond looks: IsRetriable drops quoted addresses before it searches for
  // status codes, and the status must stay outside them to be found.
  std::string message = fmt::format("{} {}: {}", req.method, Quote(req.url), status);
  // A status without a known reason, such as 529, leaves just the number.
  if (std::string_view reason = http::StatusText(status); !reason.empty()) {
    message += fmt::format(" {}", reason);
  }
  if (std::string excerpt = BodyExcerpt(body); !excerpt.empty()) message += ": " + excerpt;
  if (std::string_view hint = HintFor(status, dialect); !hint.empty()) {
    message += fmt::format(" ({})", hint);
  }
  return Error(std::move(message))
      .WithDetail(http::StatusErrorDetail{.status = status, .body = std::string(body)});
}

}  // namespace korvanth::core::providers::common
