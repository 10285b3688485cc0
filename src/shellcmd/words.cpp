#include "shellcmd/words.h"

#include <variant>

namespace korvanth::shellcmd {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Works out the value and, from the unquoted literal characters, whether
// bash would expand the word as a pattern: *, ?, [...] or a brace list
// ({a,b}, {1..3}). Quoted and substituted parts are neutral there.
class Valuer {
 public:
  // Fills in out, the caller's, which is returned without a move.
  Valuer(const FixedValues* fixed, WordValue& out, const LoopValues* loops = nullptr)
      : out(out), fixed_(fixed), loops_(loops) {}
  // A suffix removal of a loop item began the word: its value may be empty.
  bool empty_start = false;
  // Where a prefix removal of a loop item stands in the text; npos: none.
  size_t suffix_at_ = std::string::npos;

  WordValue& out;

  void Parts(const std::vector<WordPart>& parts, bool quoted) {
    for (const WordPart& p : parts) {
      if (const Lit* l = std::get_if<Lit>(&p.v)) {
        quoted ? QuotedLit(l->value) : UnquotedLit(l->value);
      } else if (const SglQuoted* sq = std::get_if<SglQuoted>(&p.v)) {
        if (sq->dollar) {
          out.text += DecodeAnsiC(sq->value);
        } else {
          out.text += sq->value;
        }
        Neutral();
      } else if (const DblQuoted* dq = std::get_if<DblQuoted>(&p.v)) {
        // $"..." may be translated: what it gives is not the text.
        const bool translated = translated_;
        translated_ = translated_ || dq->dollar;
        Parts(dq->parts, true);
        translated_ = translated;
        Neutral();
      } else if (const ParamExp* pe = std::get_if<ParamExp>(&p.v)) {
        Neutral();
        bool plain = !pe->excl && !pe->length && !pe->index && pe->op.empty();
        if (const std::string* value = quoted && plain ? Fixed(pe->name) : nullptr) {
          out.text += *value;
          out.substituted = true;
          continue;
        }
        if (const LoopItem* item = Loop(*pe, quoted)) {
          std::string_view operand = OperandText(*pe);
          size_t slash = item->text.rfind('/');
          if (pe->op == "##" && operand == "*/") {
            // The last element: a name the item's pattern matches.
            out.text += slash == std::string::npos ? item->text : item->text.substr(slash + 1);
            out.pattern = out.pattern || item->pattern;
          } else if (pe->op == "%" && operand == "/*" && slash != std::string::npos &&
                     item->text.find_first_of("*?[{") > slash) {
            out.text += item->text.substr(0, slash);  // the directory, written out
          } else if (pe->op.empty()) {
            out.text += item->text;
            out.pattern = out.pattern || item->pattern;
          } else if (pe->op[0] == '#') {
            // What is left of a path after a prefix is cut may begin with
            // "/" or "." and be "." itself: only at the end of the word,
            // after a directory, does it stay a name there.
            if (out.text.empty() || out.text.back() != '/') {
              out.dynamic = true;
              out.text += kOpaqueByte;
            } else {
              suffix_at_ = out.text.size();
              out.text += '*';
              out.pattern = true;
            }
          } else {
            if (out.text.empty()) empty_start = true;
            out.text += '*';
            out.pattern = true;
          }
          continue;
        }
        out.dynamic = true;
        bool home_or = pe->name == "HOME" && !pe->excl && !pe->length && !pe->index &&
                       (pe->op == ":?" || pe->op == "?" || pe->op == ":-" || pe->op == "-" ||
                        pe->op == ":=" || pe->op == "=");
        if (plain || home_or) {
          out.text += '$';
          out.text += pe->name;
        } else {
          out.text += kOpaqueByte;
        }
      } else {
        out.dynamic = true;
        Neutral();
        out.text += kOpaqueByte;
      }
    }
  }

 private:
  const std::string* Fixed(const std::string& name) const {
    if (fixed_ == nullptr || translated_) return nullptr;
    auto it = fixed_->find(name);
    if (it == fixed_->end()) return nullptr;
    for (char c : it->second) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return nullptr;
    }
    return &it->second;
  }

  // The operand of an expansion when it is one literal piece of text.
  static std::string_view OperandText(const ParamExp& pe) {
    if (pe.operands.size() != 1 || pe.operands[0].parts.size() != 1) return {};
    const Lit* l = std::get_if<Lit>(&pe.operands[0].parts[0].v);
    return l ? std::string_view(l->value) : std::string_view();
  }

  // The loop item a parameter expansion gives, when it gives one.
  const LoopItem* Loop(const ParamExp& pe, bool quoted) const {
    if (loops_ == nullptr || translated_ || pe.excl || pe.length || pe.index) return nullptr;
    auto it = loops_->find(pe.name);
    if (it == loops_->end()) return nullptr;
    const LoopItem& item = it->second;
    if (!quoted) {
      // Unquoted, the value is split and matched again: only a literal
      // of plain characters stays itself.
      if (item.pattern) return nullptr;
      for (char c : item.text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-' || c == '+' || c == '/' || c == ':' ||
                     c == '@' || c == ',' || c == '=' || c == '%';
        if (!plain) return nullptr;
      }
    }
    if (pe.op.empty()) return &item;
    std::string_view operand = OperandText(pe);
    if ((pe.op == "##" && operand == "*/") || (pe.op == "%" && operand == "/*")) return &item;
    if ((pe.op == "#" || pe.op == "##") && item.text.find("..") == std::string::npos) return &item;
    // What a suffix removal leaves of a name is a name or nothing; of a
    // path it may be any of its directories.
    if ((pe.op == "%" || pe.op == "%%") && item.text.find('/') == std::string::npos &&
        !item.text.starts_with('.')) {
      return &item;
    }
    return nullptr;
  }

  void Neutral() { prev_ = 0; }
  void Shape(char c) {
    if (c >= '0' && c != '?' && c != '[' && c != ']' && c != '{' && c != '}') {
      prev_ = c;  // letters, digits and most signs shape nothing
      return;
    }
    if (c == '*' || c == '?') {
      out.pattern = true;
    } else if (c == '[') {
      bracket_ = true;
    } else if (c == ']' && bracket_) {
      out.pattern = true;
    } else if (c == '{') {
      ++brace_depth_;
    } else if (brace_depth_ > 0 && (c == ',' || (c == '.' && prev_ == '.'))) {
      brace_sep_ = true;
    } else if (c == '}' && brace_depth_ > 0) {
      if (brace_sep_) out.pattern = true;
      --brace_depth_;
    }
    prev_ = c;
  }
  // The literal text goes to the value in runs between the backslashes it
  // drops, not a character at a time: most words have none.
  void UnquotedLit(const std::string& v) {
    size_t run = 0;  // the first character not yet in the value
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        out.text.append(v, run, i - run);
        run = ++i;  // the escaped character starts the next run, unshaped
        Neutral();
      } else {
        Shape(v[i]);
      }
    }
    out.text.append(v, run, v.size() - run);
  }
  void QuotedLit(const std::string& v) {
    size_t run = 0;
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' &&
          (v[i + 1] == '$' || v[i + 1] == '`' || v[i + 1] == '"' || v[i + 1] == '\\')) {
        out.text.append(v, run, i - run);
        run = ++i;
      }
    }
    out.text.append(v, run, v.size() - run);
  }

  const FixedValues* fixed_;
  const LoopValues* loops_;
  bool translated_ = false;
  bool bracket_ = false;
  int brace_depth_ = 0;
  bool brace_sep_ = false;
  char prev_ = 0;
};

}  // namespace

std::string DecodeAnsiC(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'e':
      case 'E':
        out += '\x1b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case '?':
        out += '?';
        break;
      case 'c':
        if (i + 1 < s.size()) {
          out += static_cast<char>(s[++i] & 0x1F);
        } else {
          out += "\\c";
        }
        break;
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < s.size() && HexDigit(s[i + 1]) >= 0) {
          v = v * 16 + HexDigit(s[++i]);
          ++n;
        }
        if (n == 0) {
          out += "\\x";
        } else {
          out += static_cast<char>(v);
        }
        break;
      }
      case 'u':
      case 'U': {
        unsigned long v = 0;
        int n = 0, max = e == 'u' ? 4 : 8;
        while (n < max && i + 1 < s.size() && HexDigit(s[i + 1]) >= 0) {
          v = v * 16 + static_cast<unsigned long>(HexDigit(s[++i]));
          ++n;
        }
        if (n == 0) {
          out += '\\';
          out += e;
        } else {
          AppendUtf8(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0', n = 1;
          while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
            v = v * 8 + (s[++i] - '0');
            ++n;
          }
          out += static_cast<char>(v & 0xFF);
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

namespace {

// Literal text that is its own value: nothing to unescape, no pattern, no
// ~ to look up. Most words are one such piece of text.
bool IsPlainLiteral(const std::string& v) {
  if (v.starts_with('~')) return false;
  for (char c : v) {
    // "]", "}", "," and "." shape a pattern only after "[" or "{".
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == '{') return false;
  }
  return true;
}

}  // namespace

WordValue ValueOfWord(const Word& word, const FixedValues* fixed) {
  return ValueOfWord(word, fixed, nullptr);
}

WordValue ValueOfWord(const Word& word, const FixedValues* fixed, const LoopValues* loops) {
  if (word.parts.size() == 1) {
    const Lit* l = std::get_if<Lit>(&word.parts[0].v);
    if (l && IsPlainLiteral(l->value)) return WordValue{l->value};
  }
  WordValue out;
  Valuer v(fixed, out, loops);
  v.Parts(word.parts, false);
  // A value that may be empty at the start leaves what follows it: a "/"
  // there makes the path absolute, "." or ".." a directory elsewhere.
  if (v.empty_start) {
    std::string_view rest = std::string_view(out.text).substr(1);
    std::string_view first = rest.substr(0, rest.find('/'));
    if (rest.starts_with('/') || first == "." || first == "..") out.dynamic = true;
  }
  if (v.suffix_at_ != std::string::npos && v.suffix_at_ + 1 != out.text.size()) out.dynamic = true;
  // ~user, ~+ and ~- name directories bash looks up when it runs; only a
  // bare ~ (the home directory) before the first slash is fixed.
  if (!word.parts.empty()) {
    if (const Lit* l = std::get_if<Lit>(&word.parts[0].v); l && l->value.starts_with('~')) {
      size_t slash = l->value.find('/');
      std::string_view prefix = std::string_view(l->value).substr(0, slash);
      bool whole = slash != std::string::npos || word.parts.size() == 1;
      if (prefix != "~" || !whole) out.dynamic = true;
    }
  }
  return out;
}

}  // namespace korvanth::shellcmd
