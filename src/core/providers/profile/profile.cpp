#include "core/providers/profile/profile.h"

#include <algorithm>
#include <array>
#include <vector>

namespace korvanth::core::providers::profile {
namespace {

constexpr std::array<const Profile*, 2> kRows = {&kOpenAI, &kAnthropic};

// Built once from the rows, so a row's credentials are named in the row only.
struct Credentials {
  std::array<std::vector<std::string_view>, kRows.size()> per_row;
  std::vector<std::string_view> all;

  Credentials() {
    for (size_t i = 0; i < kRows.size(); ++i) {
      for (std::string_view name : {kRows[i]->key_variable, kRows[i]->token_variable}) {
        if (name.empty()) continue;
        per_row[i].push_back(name);
        if (std::find(all.begin(), all.end(), name) == all.end()) all.push_back(name);
      }
    }
  }
};

const Credentials& TheCredentials() {
  static const Credentials credentials;
  return credentials;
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
    if (name.ends_with('*')) return lower.starts_with(name.substr(0, name.size() - 1));
    return lower == name;
  });
}

std::span<const std::string_view> CredentialVariables(const Profile& row) {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i] == &row) return TheCredentials().per_row[i];
  }
  return {};
}

std::span<const std::string_view> AllCredentialVariables() { return TheCredentials().all; }

}  // namespace korvanth::core::providers::profile
