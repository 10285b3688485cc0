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

#include "core/types/message.h"
#include "sessions/store.h"

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs `sessions` and its sub-commands on `root`.
void AddSessionsCommands(CLI::App& root);

// Resolves a command-line session reference against `sessions` (in list
// order): a session matches when its identifier begins with `reference`, or
// else when its alias equals it exactly. One match gives its identifier.
// Several print the ambiguity lines (each match's identifier and alias, "-"
// without one) on `err` and give nothing; no match gives nothing. An empty
// reference matches every session.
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
