/*
 * Turns a reviewing model's free-form answer into a Verdict in two passes, and words the request
 * for a new answer. ParseVerdictText first runs ParseStructured over "keyword: value" lines; when
 * that fails for whatever reason, its error is dropped and ParseKeywordScan looks for a single
 * decision word. Both passes compare words only after StripMarkdownDecorations, so markup and
 * letter case do not matter. Nothing is kept between calls, and the line views point into the
 * caller's text, which must stay alive during the parse.
 */
#include "review/verdict_text.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "util/text.h"

namespace korvanth::review {
namespace {

enum class Keyword { kNone, kDecision, kReason, kSuggestions };

// Plain ASCII ranges, independent of the locale: each byte of a multi-byte UTF-8 character counts
// as a separator.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The views share the storage of `text`. A '\r' stays on its line for the callers to trim, and a
// final newline adds an empty last line: "a\n" gives "a" and "".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The first known word in the key decides, so "**Final Decision**" skips FINAL and gives
// kDecision, while "Reason for decision" gives kReason. Words must match whole: "DECISIONS" is no
// keyword.
Keyword NormalizeVerdictKeyword(std::string_view key) {
  for (const std::string& word : Fields(StripMarkdownDecorations(key))) {
    std::string up = ToUpper(word);
    if (up == "REASON") return Keyword::kReason;
    if (up == "DECISION") return Keyword::kDecision;
    if (up == "SUGGESTION" || up == "SUGGESTIONS") return Keyword::kSuggestions;
  }
  return Keyword::kNone;
}

struct KeywordLine {
  Keyword keyword = Keyword::kNone;
  std::string value;
};

// `line` is already trimmed.
std::optional<KeywordLine> SplitKeywordLine(std::string_view line) {
  if (line.empty()) return std::nullopt;
  size_t colon = line.find(':');
  // Only the first colon splits, so "REASON: a: b" keeps "a: b" as its value. A colon at position
  // 0 leaves no key to read.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Keyword k = NormalizeVerdictKeyword(TrimSpace(line.substr(0, colon)));
  if (k == Keyword::kNone) return std::nullopt;
  return KeywordLine{k, TrimSpace(line.substr(colon + 1))};
}

korvanth::Result<Decision> CanonicalDecision(std::string_view value) {
  // The whole value must come down to one word: "Redirect." passes as "redirect", but "BLOCK - too
  // risky" becomes "block too risky" and fails, which leaves the line to the keyword scan.
  std::string v = ToLower(StripMarkdownDecorations(value));
  if (v == "allow") return Decision::kAllow;
  if (v == "block") return Decision::kBlock;
  if (v == "redirect") return Decision::kRedirect;
  return Fail("must be ALLOW, BLOCK or REDIRECT");
}

std::vector<std::string> ParseSuggestions(std::string_view value) {
  std::string v = TrimSpace(value);
  std::vector<std::string> out;
  if (v.empty() || EqualFold(v, "none")) return out;
  size_t start = 0;
  // `<=` lets `start` equal the size after a trailing comma; substr is still valid there and
  // yields an empty piece, which is dropped. The last piece sets `comma` to the size, so `start`
  // passes it and the loop ends.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    std::string piece = TrimSpace(std::string_view(v).substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

korvanth::Result<Verdict> ParseStructured(std::string_view text) {
  std::vector<std::string_view> lines = SplitLines(text);
  // The line count doubles as "not found", since no index reaches it.
  size_t decision_at = lines.size();
  Verdict v;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<KeywordLine> kl = SplitKeywordLine(TrimSpace(lines[i]));
    if (!kl || kl->keyword != Keyword::kDecision) continue;
    korvanth::Result<Decision> d = CanonicalDecision(kl->value);
    // A bad value ends this pass at once, even if a good DECISION line follows; the scan may still
    // pick that one up.
    if (!d) {
      return Fail(Error::WithCauses(
          fmt::format("invalid DECISION value {}: {}", Quote(kl->value), d.error().message()),
          {d.error()}));
    }
    v.decision = *d;
    decision_at = i;
    break;
  }
  if (decision_at == lines.size()) return Fail("DECISION line not found in reviewer output");
  // Only lines below the decision are read for fields; a REASON above it is part of the
  // explanation. A repeated keyword replaces the earlier value, even with an empty one.
  for (size_t i = decision_at + 1; i < lines.size(); ++i) {
    std::optional<KeywordLine> kl = SplitKeywordLine(TrimSpace(lines[i]));
    if (!kl) continue;
    if (kl->keyword == Keyword::kReason) v.reason = kl->value;
    if (kl->keyword == Keyword::kSuggestions) v.suggestions = ParseSuggestions(kl->value);
  }
  if (v.reason.empty()) return Fail("REASON line missing or empty");
  if (decision_at > 0) {
    std::string before;
    for (size_t i = 0; i < decision_at; ++i) {
      if (i > 0) before += '\n';
      before += lines[i];
    }
    v.explanation = TrimSpace(before);
  }
  return v;
}

// Needs no colon, only DECISION and one decision word as whole words on the same line. The first
// such line wins.
std::optional<Verdict> ParseKeywordScan(std::string_view text) {
  for (std::string_view line : SplitLines(text)) {
    std::vector<std::string> words = Fields(ToUpper(StripMarkdownDecorations(line)));
    bool has_decision = false;
    for (const std::string& w : words) has_decision = has_decision || w == "DECISION";
    if (!has_decision) continue;
    std::optional<Decision> found;
    for (const std::string& w : words) {
      std::optional<Decision> d;
      if (w == "ALLOW") d = Decision::kAllow;
      if (w == "BLOCK") d = Decision::kBlock;
      if (w == "REDIRECT") d = Decision::kRedirect;
      if (!d) continue;
      // Repeating the same word is fine. A conflict ends the whole scan, so a clear line further
      // down is not consulted.
      if (found && *found != *d) return std::nullopt;  // two different words: no verdict at all
      found = d;
    }
    if (!found) continue;
    std::string trimmed = TrimSpace(line);
    Verdict v;
    v.decision = *found;
    // The model's own REASON and SUGGESTIONS lines are not read here; the quoted line stands in as
    // the reason, so it is not empty.
    v.reason = fmt::format("reviewer verdict recovered via keyword scan: {}", Quote(trimmed));
    v.explanation = trimmed;
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::string StripMarkdownDecorations(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (char c : s) {
    if (IsAlnum(c)) {
      // The blank is written only once another letter or digit arrives, which keeps leading and
      // trailing runs out of the result.
      if (pending_space && !out.empty()) out += ' ';
      pending_space = false;
      out += c;
    } else {
      pending_space = true;
    }
  }
  return out;
}

korvanth::Result<Verdict> ParseVerdictText(std::string_view text) {
  if (TrimSpace(text).empty()) return Fail("empty reviewer output");
  // A result converts to true only when it holds a value, so an error falls through to the scan.
  if (korvanth::Result<Verdict> v = ParseStructured(text)) return v;
  if (std::optional<Verdict> v = ParseKeywordScan(text)) return *v;
  return Fail("DECISION line not found in reviewer output");
}

std::string BuildVerdictCorrectionMessage(std::string_view parse_error,
                                          std::string_view allowed_decisions) {
  // `allowed_decisions` goes in twice, in the template line and in the rules. The text puts its
  // own full stop after `parse_error`.
  return fmt::format(
      "Your previous reply was not a valid verdict: {}.\n\nYou have ONE final chance. Re-issue "
      "your verdict using EXACTLY this template, with no extra text after the SUGGESTIONS "
      "line:\n\nDECISION: {}\nREASON: <one concise line>\nSUGGESTIONS: <comma-separated "
      "actionable suggestions, or \"none\">\n\nRules:\n- The DECISION value MUST be one of the "
      "literal words: {}.\n- Each line must start with the keyword followed by \": \" (colon + "
      "space).\n- Do not decorate the keyword with markdown (no **, no backticks).\n- You may "
      "keep your earlier analysis above; just append the verdict template at the end of this "
      "reply.\n\nIf your next reply still does not contain a valid DECISION line, the "
      "submission will be rejected as BLOCK.",
      parse_error, allowed_decisions, allowed_decisions);
}

}  // namespace korvanth::review
