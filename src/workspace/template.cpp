// A small template renderer for the workspace files: text, field references,
// conditionals and trim markers, with the usual template error texts. The
// built-in templates need no more, and user files are never rendered.
#include <fmt/format.h>

#include <memory>
#include <variant>

#include "util/text.h"
#include "workspace/workspace.h"

namespace korvanth::workspace {
namespace {

// One parsed piece of a template. An if node owns its branches as nested lists, so a whole
// template is a tree held by value.
struct Node {
  enum Kind { kText, kField, kIf } kind = kText;
  std::string text{};               // kText
  // The names after the dots: ".Paths.State" gives {"Paths", "State"}. Empty for a lone ".", which
  // stands for the root value.
  std::vector<std::string> path{};  // kField, kIf condition
  std::string source{};             // the action as written, for errors
  int line = 1;
  std::vector<Node> then_nodes{};
  std::vector<Node> else_nodes{};
};

Error TemplateError(int line, std::string_view what) {
  return Error(fmt::format("template: workspace:{}: {}", line, what));
}

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Token {
  bool action = false;
  std::string text;  // the literal text, or the trimmed action body
  int line = 1;
};

Result<std::vector<Token>> Lex(std::string_view src) {
  std::vector<Token> out;
  int line = 1;
  size_t pos = 0;
  // Carries a closing " -" marker over to the text that follows, which is cut out in the next
  // round.
  bool trim_next = false;
  auto count_lines = [&](std::string_view s) {
    for (char c : s) line += c == '\n';
  };
  // The bound includes the end of the source, so a template that ends in an action gets one last
  // round with empty text, which breaks out below.
  while (pos <= src.size()) {
    size_t open = src.find("{{", pos);
    std::string_view text =
        src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    int text_line = line;
    // Counted before trimming, since newlines that a marker removes still move the line number on
    // for later errors.
    count_lines(text);
    if (trim_next) {
      while (!text.empty() && IsSpaceByte(text.front())) text.remove_prefix(1);
    }
    if (open == std::string_view::npos) {
      if (!text.empty()) out.push_back({false, std::string(text), text_line});
      break;
    }
    size_t body = open + 2;
    // The marker needs its blank: "{{-x}}" is an action whose body starts with a minus sign.
    if (src.compare(body, 2, "- ") == 0) {
      while (!text.empty() && IsSpaceByte(text.back())) text.remove_suffix(1);
      body += 2;
    }
    if (!text.empty()) out.push_back({false, std::string(text), text_line});
    size_t close = src.find("}}", body);
    if (close == std::string_view::npos) return Fail(TemplateError(line, "unclosed action"));
    size_t end = close;
    trim_next = false;
    // The length check keeps the match inside the body, so in "{{- -}}" the single blank, already
    // used by the opening marker, cannot serve the closing one too.
    if (end >= body + 2 && src.compare(end - 2, 2, " -") == 0) {
      end -= 2;
      trim_next = true;
    }
    std::string_view action = src.substr(body, end - body);
    // The line is the one where the action opens; the newlines inside it are added afterwards.
    out.push_back({true, TrimSpace(action), line});
    count_lines(src.substr(open, close + 2 - open));
    pos = close + 2;
  }
  return out;
}

// Turns ".A.B" into its names. Whatever does not start with a dot is taken for a function call,
// and as there are no functions, it fails.
Result<std::vector<std::string>> ParseField(const Token& t, std::string_view expr) {
  if (expr.empty() || expr[0] != '.') {
    return Fail(TemplateError(t.line, fmt::format("function {} not defined", Quote(expr))));
  }
  std::vector<std::string> path;
  if (expr == ".") return path;
  size_t pos = 1;
  while (pos <= expr.size()) {
    size_t dot = expr.find('.', pos);
    std::string_view part = expr.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    // Catches "..A" and also the trailing dot of ".A.": there pos equals the length, and the
    // remaining part is empty.
    if (part.empty()) {
      return Fail(TemplateError(t.line, fmt::format("unexpected {} in operand", Quote(expr))));
    }
    path.emplace_back(part);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return path;
}

// Parses tokens[pos...] up to an {{else}} or {{end}} (returned in `stop`) or
// the end of input.
Result<std::vector<Node>> ParseList(const std::vector<Token>& tokens, size_t& pos,
                                    std::string* stop) {
  std::vector<Node> nodes;
  while (pos < tokens.size()) {
    // pos is shared with the nested calls below, so when one returns, this loop goes on behind the
    // {{end}} it consumed.
    const Token& t = tokens[pos++];
    if (!t.action) {
      nodes.push_back(Node{.kind = Node::kText, .text = t.text, .line = t.line});
      continue;
    }
    const std::string& a = t.text;
    if (a.starts_with("/*") && a.ends_with("*/")) continue;
    if (a == "end" || a == "else") {
      // A null stop marks the outermost list, where no {{if}} is open that the action could belong
      // to.
      if (stop == nullptr) return Fail(TemplateError(t.line, "unexpected {{" + a + "}}"));
      *stop = a;
      return nodes;
    }
    if (a.starts_with("if ")) {
      Node n{.kind = Node::kIf, .source = a, .line = t.line};
      KV_ASSIGN_OR_RETURN(n.path, ParseField(t, TrimSpace(a.substr(3))));
      std::string s;
      // The nested call reports in s what ended the branch. After "else" a second call reads the
      // other branch, and its terminator replaces the first.
      KV_ASSIGN_OR_RETURN(n.then_nodes, ParseList(tokens, pos, &s));
      if (s == "else") {
        std::string s2;
        KV_ASSIGN_OR_RETURN(n.else_nodes, ParseList(tokens, pos, &s2));
        s = s2;
      }
      // Reached with an empty s when the input ran out. The error carries the line of the {{if}},
      // not that of the end of the text.
      if (s != "end") return Fail(TemplateError(t.line, "unexpected EOF"));
      nodes.push_back(std::move(n));
      continue;
    }
    Node n{.kind = Node::kField, .source = a, .line = t.line};
    KV_ASSIGN_OR_RETURN(n.path, ParseField(t, a));
    nodes.push_back(std::move(n));
  }
  // Clearing tells the caller that the tokens ended before any {{else}} or {{end}}.
  if (stop != nullptr) stop->clear();
  return nodes;
}

// A value met while walking a field path.
struct Nil {
  // The type the pointer would have had, needed for the error text when a template looks behind
  // it.
  std::string type;
};
struct Struct {
  std::string type;
  std::vector<std::pair<std::string, std::string>> fields;
};
using Value = std::variant<Nil, Struct, std::string>;

// Has no fields of its own: Field recognises the root by its type name and looks the names up in
// the parameters.
Value Root() { return Struct{"*workspace.TemplateParams", {}}; }

// Takes one step along a path. An empty optional means there is no such field; Nil means the field
// exists but its value is absent, so an {{if}} can test it.
std::optional<Value> Field(const TemplateParams& p, const Value& from, const std::string& name) {
  const Struct* s = std::get_if<Struct>(&from);
  if (s == nullptr) return std::nullopt;
  if (s->type == "*workspace.TemplateParams") {
    if (name == "Paths") {
      if (!p.paths) return Nil{"*workspace.PathsInfo"};
      const PathsInfo& i = *p.paths;
      return Struct{"*workspace.PathsInfo",
                    {{"DataDir", i.data_dir},
                     {"Workspace", i.workspace},
                     {"Sessions", i.sessions},
                     {"Memory", i.memory},
                     {"State", i.state}}};
    }
    if (name == "System") {
      if (!p.system) return Nil{"*workspace.SystemInfo"};
      const SystemInfo& i = *p.system;
      return Struct{"*workspace.SystemInfo",
                    {{"OS", i.os}, {"Arch", i.arch}, {"Hostname", i.hostname}}};
    }
    return std::nullopt;
  }
  for (const auto& [k, v] : s->fields) {
    if (k == name) return Value{v};
  }
  return std::nullopt;
}

// Walks the path from the root, so an empty path yields the root itself. With no system info,
// {{.System}} resolves to Nil, but {{.System.OS}} fails with "nil pointer evaluating
// *workspace.SystemInfo.OS".
Result<Value> Resolve(const TemplateParams& p, const Node& n) {
  Value v = Root();
  // For errors the condition is shown without its keyword: "if .Paths" appears as <.Paths>.
  std::string at = "<" + (n.kind == Node::kIf ? TrimSpace(n.source.substr(3)) : n.source) + ">";
  for (const std::string& name : n.path) {
    if (const Nil* nil = std::get_if<Nil>(&v)) {
      return Fail(TemplateError(n.line, fmt::format("executing \"workspace\" at {}: nil pointer "
                                                    "evaluating {}.{}",
                                                    at, nil->type, name)));
    }
    auto next = Field(p, v, name);
    if (!next) {
      // A plain text has no fields, so a path that goes on after one ends here with type string.
      std::string type = std::holds_alternative<Struct>(v) ? std::get<Struct>(v).type : "string";
      return Fail(TemplateError(n.line, fmt::format("executing \"workspace\" at {}: can't "
                                                    "evaluate field {} in type {}",
                                                    at, name, type)));
    }
    v = std::move(*next);
  }
  return v;
}

// A struct prints its values without names, separated by blanks, such as &{linux amd64 box}.
std::string Print(const Value& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  if (std::holds_alternative<Nil>(v)) return "<nil>";
  std::string out = "&{";
  const auto& fields = std::get<Struct>(v).fields;
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? " " : "") + fields[i].second;
  return out + "}";
}

// An empty text and an absent struct are false; a struct that is present is true even if its
// fields are empty.
bool Truth(const Value& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) return !s->empty();
  return std::holds_alternative<Struct>(v);
}

Status Exec(const TemplateParams& p, const std::vector<Node>& nodes, std::string& out) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::kText:
        out += n.text;
        break;
      case Node::kField: {
        KV_ASSIGN_OR_RETURN(Value v, Resolve(p, n));
        out += Print(v);
        break;
      }
      case Node::kIf: {
        KV_ASSIGN_OR_RETURN(Value v, Resolve(p, n));
        // The branch not taken is never evaluated, so an unknown field in it goes unnoticed. Its
        // syntax was still checked during parsing.
        KV_RETURN_IF_ERROR(Exec(p, Truth(v) ? n.then_nodes : n.else_nodes, out));
        break;
      }
    }
  }
  return {};
}

}  // namespace

Result<std::string> RenderTemplate(std::string_view text, const TemplateParams* params) {
  KV_ASSIGN_OR_RETURN(std::vector<Token> tokens, Lex(text));
  size_t pos = 0;
  // The whole text is parsed before anything is evaluated, so a syntax error near the end is
  // reported ahead of a bad field near the start.
  KV_ASSIGN_OR_RETURN(std::vector<Node> nodes, ParseList(tokens, pos, nullptr));
  TemplateParams empty;
  std::string out;
  // On failure the text gathered so far is discarded; callers get the error and no partial output.
  KV_RETURN_IF_ERROR(Exec(params != nullptr ? *params : empty, nodes, out));
  return out;
}

}  // namespace korvanth::workspace
