// The answer to whether a command may run: of the rule engine, of a
// reviewer, of the review gate and of a permission check alike.
#pragma once

#include <optional>
#include <string_view>

namespace korvanth::sandbox {

// A redirect refuses the command and points the model at a tool that does
// the same work under review.
enum class Decision { kAllow, kBlock, kRedirect };

// "allow", "block" or "redirect"; "unknown" for a value outside the three.
std::string_view DecisionText(Decision d);
// The decision a text names ("allow", "block", "redirect", exactly), or
// nothing for any other text.
std::optional<Decision> ParseDecision(std::string_view text);
// A permission check's answer as text: "allow" for kAllow, "deny" for any
// other value.
std::string_view PermissionText(Decision d);

}  // namespace korvanth::sandbox
