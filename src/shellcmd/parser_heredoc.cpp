// Here-documents: delimiters, bodies read at the end of their line, and
// the expansions inside unquoted bodies.

#include <cstring>
#include <string>

#include "shellcmd/parser_impl.h"

namespace korvanth::shellcmd::internal {

std::optional<std::string> HeredocDelim(std::string_view raw, bool& quoted) {
  quoted = raw.find_first_of("'\"\\") != std::string_view::npos;
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '$' && i + 1 < raw.size() && (raw[i + 1] == '\'' || raw[i + 1] == '"')) {
      // bash decodes $'...' in a delimiter; such delimiters are refused
      // rather than decoded a second way.
      return std::nullopt;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
    } else if (c == '\'') {
      while (++i < raw.size() && raw[i] != '\'') out += raw[i];
    } else if (c == '"') {
      while (++i < raw.size() && raw[i] != '"') {
        if (raw[i] == '\\' && i + 1 < raw.size() && std::strchr("\"$`\\", raw[i + 1])) ++i;
        out += raw[i];
      }
    } else {
      out += c;
    }
  }
  return out;
}

// ------------------------------------------------------------ here-documents

void Parser::ReadHeredocs() {
  while (!pending_.empty()) {
    std::vector<Pending> docs = std::move(pending_);
    pending_.clear();
    for (Pending& p : docs) ReadHeredoc(*p.doc, p.strip_tabs, p.in_subst);
  }
}

void Parser::ReadHeredoc(Heredoc& doc, bool strip_tabs, bool in_subst) {
  doc.raw.clear();
  doc.body.clear();
  while (pos_ < src_.size()) {
    std::string line;
    for (;;) {
      size_t end = src_.find('\n', pos_);
      std::string_view piece =
          src_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
      pos_ = end == std::string_view::npos ? src_.size() : end + 1;
      if (strip_tabs) {
        size_t tabs = 0;
        while (tabs < piece.size() && piece[tabs] == '\t') ++tabs;
        piece.remove_prefix(tabs);
      }
      line += piece;
      size_t slashes = 0;
      while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
      if (!doc.quoted && slashes % 2 == 1) {
        // A line continuation inside an unquoted document; at the end of
        // the text it continues into nothing.
        line.pop_back();
        if (end != std::string_view::npos) continue;
      }
      break;
    }
    if (line == doc.delim) break;
    if ((in_subst || subst_depth_ > 0) && line.starts_with(doc.delim)) {
      // Inside a command substitution bash ends the document at a line
      // that merely begins with the delimiter and reads the rest of that
      // line as commands. Such text cannot be read one way only.
      Fail("here-document line begins with its delimiter inside a command substitution");
    }
    doc.raw += line;
    doc.raw += '\n';
  }
  if (doc.quoted) {
    if (!doc.raw.empty()) doc.body.push_back(WordPart{Lit{doc.raw}});
    return;
  }
  Parser sub(doc.raw, depth_);
  try {
    doc.body = sub.ParseHeredocBody();
  } catch (const ParseFailure& failure) {
    Fail("in here-document: " + failure.message);
  }
}

std::vector<WordPart> Parser::ParseHeredocBody() {
  std::vector<WordPart> parts;
  std::string lit;
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == '\\') {
      lit += c;
      ++pos_;
      if (pos_ < src_.size() && std::strchr("$`\\", src_[pos_]) != nullptr) lit += src_[pos_++];
    } else if (c == '$') {
      ReadDollar(parts, lit, true);
    } else if (c == '`') {
      Flush(parts, lit);
      ReadBackquote(parts, false);
    } else {
      lit += c;
      ++pos_;
    }
  }
  Flush(parts, lit);
  return parts;
}

}  // namespace korvanth::shellcmd::internal
