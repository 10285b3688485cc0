#include "executioncontract/contract.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::executioncontract {
namespace {

// The names of a JSON list, trimmed, blanks and nulls left out; anything but
// a list gives none.
std::vector<std::string> StringList(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_null()) continue;
    std::string text = item.is_string() ? item.get<std::string>() : ValueText(item, true);
    text = TrimSpace(text);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

std::string NormalizeAction(std::string_view name) { return ToLower(TrimSpace(name)); }

ActionRequirement ActionContract::Requirement(std::string_view action) const {
  std::string name = NormalizeAction(action);
  if (auto it = explicit_required.find(name); it != explicit_required.end()) {
    return {.required = it->second, .known = true};
  }
  if (required.contains(name)) return {.required = true, .known = true};
  if (allowed.contains(name)) return {.required = false, .known = true};
  return {};
}

Result<ActionContract> ParseExpectedActions(std::string_view text) {
  ActionContract contract;
  if (TrimSpace(text).empty()) return contract;
  KV_ASSIGN_OR_RETURN(nlohmann::json value, ParseJSON(text));
  if (!value.is_object()) return contract;
  for (const auto& [key, member] : value.items()) {
    if (key == "required" || key == "allowed") {
      auto& names = key == "required" ? contract.required : contract.allowed;
      for (const std::string& name : StringList(member)) names.insert(NormalizeAction(name));
      continue;
    }
    if (!member.is_object()) continue;
    auto flag = member.find("required");
    if (flag != member.end() && flag->is_boolean()) {
      contract.explicit_required[NormalizeAction(key)] = flag->get<bool>();
    }
  }
  return contract;
}

}  // namespace korvanth::executioncontract
