// A pipeline stage's declaration of the actions it expects (the JSON text the
// platform sends with a stage definition), and the answer, for one action,
// whether the stage requires it, merely allows it or does not mention it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::executioncontract {

// The answer of ActionContract::Requirement.
struct ActionRequirement {
  bool required = false;
  bool known = false;  // the contract says something about the action

  friend bool operator==(const ActionRequirement&, const ActionRequirement&) = default;
};

// What a stage declares. Every name is normalised (NormalizeAction).
struct ActionContract {
  std::set<std::string> required{};
  std::set<std::string> allowed{};
  // Flags declared per action; they win over both sets.
  std::map<std::string, bool> explicit_required{};

  // The explicit flag when there is one, else required when the action is in
  // the required set, else not required but known when it is allowed, else
  // not required and unknown. The name is normalised first.
  ActionRequirement Requirement(std::string_view action) const;
};

// Reads an expected-actions text: a JSON object whose "required" and
// "allowed" members list action names, and whose other members, when they are
// objects with a boolean "required", set that flag for the member's name.
// Other members and shapes are ignored; list elements that are not strings
// count by their printed form (numbers as doubles print, true, false), null
// and blank ones not at all. Blank text, and JSON that is not an object, give
// the empty contract. Text that is not JSON fails with the JSON reader's
// error; a caller that goes on uses the empty contract.
Result<ActionContract> ParseExpectedActions(std::string_view text);

// The name trimmed of white space and lower-cased.
std::string NormalizeAction(std::string_view name);

}  // namespace korvanth::executioncontract
