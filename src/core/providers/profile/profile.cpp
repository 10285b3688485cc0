/*
 * Answers lookups over a fixed table of provider rows: by name, by header pattern and by
 * credential variable. The rows are compile-time constants, so the pointers and string views
 * handed out stay valid for the whole program.
 */
#include "core/providers/profile/profile.h"

#include <algorithm>
#include <array>
#include <vector>

namespace korvanth::core::providers::profile {
namespace {

// Order matters: the first row is what Default returns, and it sets the order of AllCredentials.
constexpr std::array<const Profile*, 2> kRows = {&kOpenAI, &kAnthropic};

// Every row's credential variables, each once, in row order.
std::vector<std::string_view> AllCredentials() {
  std::vector<std::string_view> all;
  for (const Profile* row : kRows) {
    for (std::string_view name : CredentialVariables(*row)) {
      if (std::find(all.begin(), all.end(), name) == all.end()) all.push_back(name);
    }
  }
  return all;
}

}  // namespace

std::span<const Profile* const> Profiles() { return kRows; }

const Profile* Find(std::string_view name) {
  if (name.empty()) return &Default();
  for (const Profile* row : kRows) {
    if (row->name == name) return row;
  }
  return nullptr;
}

const Profile& Default() { return *kRows.front(); }

bool NamedHeader(std::span<const std::string_view> names, std::string_view lower) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    // "anthropic-*" is cut to "anthropic-", which "anthropic-version" begins with and "anthropic"
    // does not.
    if (name.ends_with('*')) return lower.starts_with(name.substr(0, name.size() - 1));
    return lower == name;
  });
}

std::vector<std::string_view> CredentialVariables(const Profile& row) {
  std::vector<std::string_view> out = {row.key_variable};
  if (!row.token_variable.empty()) out.push_back(row.token_variable);
  return out;
}

std::span<const std::string_view> AllCredentialVariables() {
  // Built on the first call and kept, because the returned span only points into it.
  static const std::vector<std::string_view> all = AllCredentials();
  return all;
}

}  // namespace korvanth::core::providers::profile
