/*
 * Carries out the `sessions` subcommands on the stored chats and formats what they print.
 * AddSessionsCommands() binds a table of specs to small functions that return an exit status,
 * which Ends() turns into the end of the process. Functions that take a reference first pass it
 * through Resolve(), which searches active and archived sessions alike, and then work with the
 * full identifier it found. They share the process-wide session manager, its store and the
 * terminal's pointer to the current session, so start-up must have built the manager before a
 * handler runs. Compact() is the exception that opens a file store of its own.
 */
#include "cmd/sessions.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <vector>

#include "cmd/root.h"
#include "core/session/session.h"
#include "core/types/event.h"
#include "sessions/file/file_store.h"
#include "setup/setup.h"
#include "util/context.h"

namespace korvanth::cmd {
namespace {

using core::types::Message;
using sessions::SessionMeta;

// The seconds are cut off, not rounded: 14:07:59 becomes 14:07.
std::string DateMinute(const Time& t) {
  const Time::Civil c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string Clock(const Time& t) {
  const Time::Civil c = t.ToCivil();
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

std::string DateSecond(const Time& t) { return t.FormatDate() + " " + Clock(t); }

// The leading blank belongs to the suffix, so the formatters put it straight after the alias and a
// session without a project leaves no gap.
std::string ProjectSuffix(const SessionMeta& s) {
  return s.project.empty() ? std::string() : fmt::format(" [project: {}]", s.project);
}

// Dereferences the manager without a check, so it may be called only once start-up has built it.
sessions::Store& TheStore() { return *SessionManager()->GetStore(); }

// The session `reference` names among all stored ones; nothing after the
// reason is printed ("Session not found" on `out`, as every caller answers).
std::optional<SessionMeta> Resolve(const std::string& reference, std::ostream& out,
                                   std::ostream& err) {
  // List() includes archived sessions, unlike ListActive(); without them `unarchive` could not
  // find its target.
  Result<std::vector<SessionMeta>> all = TheStore().List();
  if (!all) {
    err << "failed to list sessions: " << all.error().message() << "\n";
    return std::nullopt;
  }
  // Nothing comes back for no match and for several. In the second case the candidates are already
  // on `err`, and the "not found" line below follows them.
  std::optional<std::string> id = FindSessionByPrefix(*all, reference, err);
  if (id) {
    // `id` is a copy, so the matching entry can be moved out of the local list, which is dropped
    // on return.
    for (SessionMeta& s : *all) {
      if (s.id == *id) return std::move(s);
    }
  }
  out << "Session not found: " << reference << "\n";
  return std::nullopt;
}

// Forgets this terminal's pointer when it names `id`, so the next chat starts
// a session of its own instead of reviving a gone one.
void DropPointerTo(const std::string& id) {
  Result<std::string> current = SessionManager()->GetCurrentID();
  // A pointer that can't be read, or that names another session, is left alone.
  if (!current || *current != id) return;
  ::unlink(CurrentFilePath(ProcessConfig(), TTYName()).c_str());
}

int List(std::ostream& out, std::ostream& err) {
  Result<std::vector<SessionMeta>> active = TheStore().ListActive();
  if (!active) {
    err << "failed to list sessions: " << active.error().message() << "\n";
    return 1;
  }
  if (active->empty()) {
    out << "No sessions found\n";
    return 0;
  }
  Result<std::string> current = SessionManager()->GetCurrentDefaultID();
  // A failed lookup of the current session doesn't spoil the list: the empty string equals no real
  // identifier, so no line gets the "*".
  const std::string current_id = current ? *current : std::string();
  // The one worked in last is the one looked for: newest activity first.
  std::stable_sort(active->begin(), active->end(), [](const SessionMeta& a, const SessionMeta& b) {
    return a.updated_at > b.updated_at;
  });
  out << "Sessions:\n";
  for (const SessionMeta& s : *active) out << "  " << FormatSessionSummary(current_id, s) << "\n";
  return 0;
}

// The order matters: the session is created before the alias and the pointer are written, so
// neither is set for one the store refused.
int New(std::ostream& out, std::ostream& err) {
  const std::string id = core::types::NewID();
  if (auto created = TheStore().Create(id, nullptr, {}); !created) {
    err << "failed to create session: " << created.error().message() << "\n";
    return 1;
  }
  if (const std::string alias = SessionManager()->Alias(); !alias.empty()) {
    if (Status st = TheStore().UpdateAlias(id, alias); !st) {
      // Failing to set the alias is reported but not fatal. The session exists and can be named by
      // its identifier, so the command goes on to make it current.
      err << "failed to set alias: " << st.error().message() << "\n";
    }
  }
  if (Status st = SessionManager()->SetCurrentID(id); !st) {
    err << "failed to set current session: " << st.error().message() << "\n";
    return 1;
  }
  out << "Created session: " << id << "\n";
  return 0;
}

int Current(std::ostream& out, std::ostream& err) {
  // Two outcomes are kept apart here: a pointer that can't be read ends with status 1, while
  // having no current session is a normal answer with status 0.
  Result<std::string> current = SessionManager()->GetCurrentDefaultID();
  if (!current) {
    err << "failed to get current session: " << current.error().message() << "\n";
    return 1;
  }
  if (current->empty()) {
    out << "No current session\n";
  } else {
    out << "Current session: " << *current << "\n";
  }
  return 0;
}

int Use(const std::string& ref, std::ostream& out, std::ostream& err) {
  std::optional<SessionMeta> s = Resolve(ref, out, err);
  if (!s) return 1;
  // Checked before the archived flag, so a session that is both archived and in a project gets the
  // project message. Both checks come before SetCurrentID(), so a refusal leaves the old pointer
  // in place.
  if (!s->project.empty()) {
    err << "cannot set project session as current default session; use '--project " << s->project
        << "' to enter that project context\n";
    return 1;
  }
  // A terminal's pointer never names an archived session: the session would
  // grow on while the list hides it.
  if (s->archived) {
    err << "cannot use archived session " << s->id << "; restore it first with '"
        << "ruvazadozod sessions unarchive " << s->id << "'\n";
    return 1;
  }
  if (Status st = SessionManager()->SetCurrentID(s->id); !st) {
    err << "failed to set current session: " << st.error().message() << "\n";
    return 1;
  }
  out << "Switched to session: " << s->id << "\n";
  return 0;
}

// Both the messages and the metadata are loaded before the first line goes to `out`, so a failed
// load leaves no half-printed session there.
int Show(const std::string& ref, std::ostream& out, std::ostream& err) {
  std::optional<SessionMeta> s = Resolve(ref, out, err);
  if (!s) return 1;
  Result<std::vector<Message>> messages = TheStore().LoadMessages(s->id);
  if (!messages) {
    err << "failed to load session: " << messages.error().message() << "\n";
    return 1;
  }
  Result<SessionMeta> meta = TheStore().GetMeta(s->id);
  if (!meta) {
    err << "failed to get meta: " << meta.error().message() << "\n";
    return 1;
  }
  // Agent messages are the system's own notes, not part of what was said.
  std::vector<const Message*> shown;
  for (const Message& m : *messages) {
    if (m.role != core::types::kRoleAgent) shown.push_back(&m);
  }
  out << "Session: " << s->id << "\n"
      << "Created: " << DateSecond(meta->created_at) << "\n";
  if (!meta->project.empty()) out << "Project: " << meta->project << "\n";
  // Counts the messages that are shown, so it can be lower than the message count in the session's
  // summary line.
  out << "Messages: " << shown.size() << "\n\n";
  // Numbers follow the filtered list and leave no gaps: user, agent, assistant are shown as [1]
  // and [2]. A message without a time keeps its place with nothing printed for the clock.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Message& m = *shown[i];
    // Stored model text is outside input: its escapes must not reach the
    // terminal that shows it (nor one a pipe leads to).
    out << "[" << i + 1 << "] " << (m.time.IsZero() ? std::string() : Clock(m.time)) << " "
        << setup::EscapeTerminalText(FormatMessage(m)) << "\n";
  }
  return 0;
}

int Alias(const std::string& ref, const std::string& name, std::ostream& out, std::ostream& err) {
  // `ref` may be the session's present alias; the new one is stored under the full identifier it
  // leads to.
  std::optional<SessionMeta> s = Resolve(ref, out, err);
  if (!s) return 1;
  if (Status st = TheStore().UpdateAlias(s->id, name); !st) {
    err << "failed to set alias: " << st.error().message() << "\n";
    return 1;
  }
  out << "Set alias '" << name << "' for session: " << s->id << "\n";
  return 0;
}

int Archive(const std::string& ref, std::ostream& out, std::ostream& err) {
  std::optional<SessionMeta> s = Resolve(ref, out, err);
  if (!s) return 1;
  if (Status st = TheStore().Archive(s->id); !st) {
    err << "failed to archive: " << st.error().message() << "\n";
    return 1;
  }
  out << "Archived session: " << s->id << "\n";
  // Done only after the store has archived the session, so a failure keeps the terminal on it.
  // Together with the check in Use(), this keeps this terminal's pointer off archived sessions.
  DropPointerTo(s->id);
  return 0;
}

// Only the archived state is undone. A pointer that Archive() dropped isn't put back; that takes
// `sessions use`.
int Unarchive(const std::string& ref, std::ostream& out, std::ostream& err) {
  std::optional<SessionMeta> s = Resolve(ref, out, err);
  if (!s) return 1;
  if (Status st = TheStore().Unarchive(s->id); !st) {
    err << "failed to unarchive: " << st.error().message() << "\n";
    return 1;
  }
  out << "Unarchived session: " << s->id << "\n";
  return 0;
}

int Archived(std::ostream& out, std::ostream& err) {
  Result<std::vector<SessionMeta>> all = TheStore().List();
  if (!all) {
    err << "failed to list sessions: " << all.error().message() << "\n";
    return 1;
  }
  // Points into `all`, which lives until the lines are printed. The store's order is kept, unlike
  // in List(), which sorts by last activity.
  std::vector<const SessionMeta*> archived;
  for (const SessionMeta& s : *all) {
    if (s.archived) archived.push_back(&s);
  }
  if (archived.empty()) {
    out << "No archived sessions\n";
    return 0;
  }
  out << "Archived sessions:\n";
  for (const SessionMeta* s : archived) out << "  " << FormatArchivedSessionSummary(*s) << "\n";
  return 0;
}

int Delete(const std::string& ref, std::ostream& out, std::ostream& err) {
  std::optional<SessionMeta> s = Resolve(ref, out, err);
  if (!s) return 1;
  if (Status st = TheStore().Delete(s->id); !st) {
    err << "failed to delete session: " << st.error().message() << "\n";
    return 1;
  }
  // Runs after the deletion has succeeded; if it came first, a failed delete would leave the
  // terminal without its session.
  DropPointerTo(s->id);
  out << "Deleted session: " << s->id << "\n";
  return 0;
}

int Compact(const std::string& ref, std::ostream& out, std::ostream& err) {
  std::optional<SessionMeta> s = Resolve(ref, out, err);
  if (!s) return 1;
  const config::Config& config = ProcessConfig();
  // The loaded session is given this client, so it's made first; without a provider the command
  // stops before it opens the store.
  auto client = setup::CreateProviderClient(&config);
  if (!client) {
    err << "failed to create provider: " << client.error().message() << "\n";
    return 1;
  }
  auto store = sessions::file::NewFileSessionStore(config.SessionsPath());
  auto session = store->Load(s->id, *client, {});
  if (!session) {
    err << "failed to load session: " << session.error().message() << "\n";
    return 1;
  }
  core::session::Session& sess = **session;
  // Taken now because CompactHistory() changes the session, and the reduction at the end needs the
  // old figure.
  const int64_t before = sess.Tokens();
  out << "Compacting session: " << s->id << "\n"
      << "  Before: " << sess.HistoryLen() << " messages, " << before << " tokens\n";
  if (Status st = sess.CompactHistory(Context::Background()); !st) {
    err << "failed to compact: " << st.error().message() << "\n";
    return 1;
  }
  // The store keeps each replaced history under a name of its own, so this
  // second write never buries the backup of the history we started from.
  if (Status st = sess.ReplaceHistory(sess.GetHistory()); !st) {
    err << "failed to persist: " << st.error().message() << "\n";
    return 1;
  }
  const int64_t after = sess.Tokens();
  out << "  After: " << sess.HistoryLen() << " messages, " << after << " tokens\n";
  // Guards the division for a session of zero tokens. Multiplying by 100 first keeps the integer
  // result useful: 1000 tokens down to 250 gives 750 * 100 / 1000 = 75%, where dividing first
  // would give 0. A history that grew shows a negative figure.
  if (before >= 1) {
    out << "  Reduced: " << (before - after) * 100 / before << "% (" << before - after
        << " tokens)\n";
  }
  return 0;
}

// A handler that ends the process with the status `run` gives.
Handler Ends(std::function<int(const std::vector<std::string>&)> run) {
  // `run` is moved into the handler, which therefore owns it and doesn't depend on the caller's
  // table.
  return
      [run = std::move(run)](const std::vector<std::string>& args) { return ExitWith(run(args)); };
}

}  // namespace

SessionReference ResolveSessionReference(std::span<const SessionMeta> sessions,
                                         std::string_view reference) {
  SessionReference out;
  // Tried in turn, the first kind that names anything decides: the whole
  // identifier, then an alias given exactly, then an identifier's beginning.
  const std::function<bool(const SessionMeta&)> kinds[] = {
      [&](const SessionMeta& s) { return s.id == reference; },
      [&](const SessionMeta& s) { return !s.alias.empty() && s.alias == reference; },
      [&](const SessionMeta& s) { return s.id.starts_with(reference); },
  };
  // A kind is tried against the whole list before the loop stops, so ties within it are collected.
  // With "aaaa1" as the alias of session B and the beginning of A's identifier, the second kind
  // finds B and the prefix test never runs.
  for (const auto& matches : kinds) {
    for (const SessionMeta& s : sessions) {
      if (matches(s)) out.matches.push_back(&s);
    }
    if (!out.matches.empty()) break;
  }
  // Set for exactly one match, so an empty `id` means either none or several; `matches` tells
  // which. The identifier is copied and stays valid after the list is gone.
  if (out.matches.size() == 1) out.id = out.matches.front()->id;
  return out;
}

// How many of the sessions an ambiguous reference matched are listed.
constexpr size_t kShownAmbiguousSessions = 10;

void PrintAmbiguity(std::string_view reference, const SessionReference& found, std::ostream& err) {
  // The head line gives the full number of matches, even when fewer are listed below.
  err << "Ambiguous prefix '" << reference << "', matches " << found.matches.size()
      << " sessions:\n";
  // A name shared by many sessions (every chat of a terminal bears its
  // alias) would fill the screen: the newest few, and how many more.
  std::vector<const SessionMeta*> shown = found.matches;
  std::stable_sort(shown.begin(), shown.end(), [](const SessionMeta* a, const SessionMeta* b) {
    return a->updated_at > b->updated_at;
  });
  const size_t count = std::min(shown.size(), kShownAmbiguousSessions);
  for (size_t i = 0; i < count; ++i) {
    err << "  " << shown[i]->id << "  " << (shown[i]->alias.empty() ? "-" : shown[i]->alias)
        << "\n";
  }
  // With 13 matches, 10 are listed and this line says "3 more"; with 10 or fewer it's left out.
  if (shown.size() > count) err << "  ... and " << shown.size() - count << " more\n";
  err << "Please use a longer prefix.\n";
}

std::optional<std::string> FindSessionByPrefix(std::span<const SessionMeta> sessions,
                                               std::string_view reference, std::ostream& err) {
  SessionReference found = ResolveSessionReference(sessions, reference);
  // No match prints nothing here; the caller decides how to say so.
  if (found.matches.size() > 1) PrintAmbiguity(reference, found, err);
  return found.id;
}

std::string FormatSessionSummary(std::string_view current, const SessionMeta& session) {
  // No blank stands between alias and suffix in the format, because ProjectSuffix() brings its
  // own.
  return fmt::format("{}  {} {} {}{} (messages: {})", session.id == current ? "*" : " ", session.id,
                     DateMinute(session.created_at), session.alias.empty() ? "-" : session.alias,
                     ProjectSuffix(session), session.message_count);
}

std::string FormatArchivedSessionSummary(const SessionMeta& session) {
  // Alias and date share one column, so the date appears only when there is no alias.
  return fmt::format("{}  {}{} (archived, messages: {})", session.id,
                     session.alias.empty() ? session.created_at.FormatDate() : session.alias,
                     ProjectSuffix(session), session.message_count);
}

// Returns the text raw, with any terminal escapes still in it. Whoever prints it must escape it,
// as Show() does.
std::string FormatMessage(const Message& message) {
  const std::string& role = message.role;
  // A tool message is read from its result; `content` is ignored, even when the result is missing.
  if (role == core::types::kRoleTool) {
    return message.tool_result ? "tool: " + message.tool_result->content : "tool: (empty)";
  }
  if (role == core::types::kRoleUser) return "user: " + message.content;
  if (role == core::types::kRoleSystem) return "system: " + message.content;
  if (role == core::types::kRoleAssistant) {
    // With at least one call the text is dropped, and the calls are joined as name(arguments):
    // bash({"cmd":"ls"}), fs_read({}).
    if (message.tool_calls.empty()) return "assistant: " + message.content;
    std::vector<std::string> calls;
    for (const auto& call : message.tool_calls) {
      calls.push_back(fmt::format("{}({})", call.name, call.arguments));
    }
    return fmt::format("assistant: [tool_calls] {}", fmt::join(calls, ", "));
  }
  // Other roles are printed with their name, so such a message still shows up instead of
  // vanishing.
  return fmt::format("unknown({}): {}", role, message.content);
}

void AddSessionsCommands(CLI::App& root) {
  CLI::App* group =
      AddCommand(root, {.name = "sessions",
                        .use = "sessions",
                        .short_desc = "Manage chat sessions",
                        .long_desc = "Manage chat sessions for the Quorvel AI assistant."});
  // Another top-level command was chosen: this one needs only its line in
  // the root's help.
  if (!BuildsBranch(*group)) return;
  // Pairs a command's spec with a function giving an exit status; Ends() adapts that to the
  // Handler AddCommand() takes.
  struct Sub {
    CommandSpec spec;
    std::function<int(const std::vector<std::string>&)> run;
  };
  // A row whose function reads a[0] or a[1] must carry the matching `args` rule. The count is
  // checked before the handler runs, and the functions index without checking again.
  const std::vector<Sub> subs = {
      {{.name = "list",
        .use = "list",
        .short_desc = "List active sessions",
        .long_desc = "List all active chat sessions. The current session is marked with '*'."},
       [](const auto&) { return List(std::cout, std::cerr); }},
      {{.name = "new",
        .use = "new",
        .short_desc = "Create a new session",
        .long_desc = "Create a new chat session."},
       [](const auto&) { return New(std::cout, std::cerr); }},
      {{.name = "current",
        .use = "current",
        .short_desc = "Show current session",
        .long_desc = "Display the ID of the current session."},
       [](const auto&) { return Current(std::cout, std::cerr); }},
      {{.name = "use",
        .use = "use <id>",
        .short_desc = "Switch to a session",
        .long_desc = "Switch to the specified session by ID.",
        .args = ArgRule::kExactly1},
       [](const auto& a) { return Use(a[0], std::cout, std::cerr); }},
      {{.name = "show",
        .use = "show <id>",
        .short_desc = "Show session details",
        .long_desc = "Display details and message history of a session.",
        .args = ArgRule::kExactly1},
       [](const auto& a) { return Show(a[0], std::cout, std::cerr); }},
      {{.name = "alias",
        .use = "alias <id> <name>",
        .short_desc = "Set session alias",
        .long_desc = "Set an alias name for a session.",
        .args = ArgRule::kExactly2},
       [](const auto& a) { return Alias(a[0], a[1], std::cout, std::cerr); }},
      {{.name = "archive",
        .use = "archive <id>",
        .short_desc = "Archive a session",
        .long_desc = "Archive a session to hide it from the active list.",
        .args = ArgRule::kExactly1},
       [](const auto& a) { return Archive(a[0], std::cout, std::cerr); }},
      {{.name = "unarchive",
        .use = "unarchive <id>",
        .short_desc = "Unarchive a session",
        .long_desc = "Unarchive a session to restore it to the active list.",
        .args = ArgRule::kExactly1},
       [](const auto& a) { return Unarchive(a[0], std::cout, std::cerr); }},
      {{.name = "archived",
        .use = "archived",
        .short_desc = "List archived sessions",
        .long_desc = "List all archived sessions."},
       [](const auto&) { return Archived(std::cout, std::cerr); }},
      {{.name = "delete",
        .use = "delete <id>",
        .short_desc = "Delete a session",
        .long_desc = "Delete a session permanently.",
        .args = ArgRule::kExactly1},
       [](const auto& a) { return Delete(a[0], std::cout, std::cerr); }},
      {{.name = "compact",
        .use = "compact <id>",
        .short_desc = "Compact a session",
        .long_desc = "Compact a session by summarizing its history to reduce token count.",
        .args = ArgRule::kExactly1},
       [](const auto& a) { return Compact(a[0], std::cout, std::cerr); }},
  };
  // Ends() takes its own copy of `run`, so the handlers outlive this local table.
  for (const Sub& sub : subs) AddCommand(*group, sub.spec, Ends(sub.run));
}

}  // namespace korvanth::cmd
