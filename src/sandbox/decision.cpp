#include "sandbox/decision.h"

namespace korvanth::sandbox {

std::string_view DecisionText(Decision d) {
  switch (d) {
    case Decision::kAllow:
      return "allow";
    case Decision::kBlock:
      return "block";
    case Decision::kRedirect:
      return "redirect";
  }
  return "unknown";
}

std::optional<Decision> ParseDecision(std::string_view text) {
  for (Decision d : {Decision::kAllow, Decision::kBlock, Decision::kRedirect}) {
    if (text == DecisionText(d)) return d;
  }
  return std::nullopt;
}

std::string_view PermissionText(Decision d) { return d == Decision::kAllow ? "allow" : "deny"; }

}  // namespace korvanth::sandbox
