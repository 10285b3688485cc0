// The agent's built-in system prompt texts and how a system prompt is put
// together from them.
#pragma once

#include <string>
#include <string_view>

namespace korvanth::core::agents {

// What the agent is for, how it sorts requests into in-scope, adjacent and
// out-of-scope work, and the safety rules that come before everything else.
// Wrapped in <domain_boundary> ... </domain_boundary>.
std::string_view DomainBoundaryText();

// How the agent works on its own: <executive_capability>,
// <execution_principles> and <execution_guidelines>.
std::string_view ExecutiveCapabilityText();

// The agent's own identity when the caller gives no prompt: <identity> and
// <pipeline_concept>, followed by the whole executive capability text.
std::string_view IdentityText();

// With a caller prompt: the domain boundary text, "\n\n", the caller's
// prompt, "\n\n", the executive capability text. Without one (empty): the
// domain boundary text, "\n\n", the identity text.
std::string BuildSystemPrompt(std::string_view caller_prompt);

}  // namespace korvanth::core::agents
