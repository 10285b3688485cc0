// The `sessions` command group: list, create, switch, show, alias, archive,
// unarchive, delete and compact the stored chat sessions.
//
// Each subcommand is one step on the store and the session manager that the
// start-up hook built; it prints its result on standard output, its failure
// on standard error, and ends the process. A session is named on the command
// line by a prefix of its identifier or by its exact alias.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/message.h"
#include "sessions/store.h"

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs `sessions` and its sub-commands on `root`.
void AddSessionsCommands(CLI::App& root);

// What a command-line session reference names among `sessions`: the one
// session (`id`), or all the candidates when there are several.
struct SessionReference {
  std::optional<std::string> id;
  std::vector<const sessions::SessionMeta*> matches;  // in list order; point into the list
};

// Resolves a command-line session reference against `sessions` (in list
// order), every command that takes one alike (`sessions use`, `show`, ...,
// `chat -s`): the session whose whole identifier it is; else the sessions
// whose alias equals it exactly; else those whose identifier begins with it.
// The first of the three that names any session decides; one match is the
// answer, several are ambiguous. An empty reference matches every session
// by its identifier (an empty alias is no alias).
SessionReference ResolveSessionReference(std::span<const sessions::SessionMeta> sessions,
                                         std::string_view reference);

// The ambiguity lines of `found` on `err`: each match's identifier and alias
// ("-" without one), between a head line and the advice to be longer.
void PrintAmbiguity(std::string_view reference, const SessionReference& found, std::ostream& err);

// ResolveSessionReference giving the identifier; several matches print the
// ambiguity lines on `err` and give nothing; no match gives nothing.
std::optional<std::string> FindSessionByPrefix(std::span<const sessions::SessionMeta> sessions,
                                               std::string_view reference, std::ostream& err);

// One line of `sessions list`, without the leading blanks or a line feed:
// "*" (or a blank when `session` is not `current`), the identifier, the
// creation minute in the zone stored with it, the alias or "-", the project
// when there is one, and the message count.
std::string FormatSessionSummary(std::string_view current, const sessions::SessionMeta& session);

// One line of `sessions archived`: the identifier, the alias (or the creation
// date without one), the project when there is one, and the message count.
std::string FormatArchivedSessionSummary(const sessions::SessionMeta& session);

// One history entry of `sessions show`: the role and the whole text, line
// breaks kept; an assistant's tool calls replace its text.
std::string FormatMessage(const core::types::Message& message);

}  // namespace korvanth::cmd
