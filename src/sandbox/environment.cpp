#include "sandbox/environment.h"

#include <algorithm>
#include <unordered_map>

#include "sandbox/context.h"

extern char** environ;

namespace korvanth::sandbox {

const std::vector<std::string>& ProviderKeyVariables() {
  static const std::vector<std::string> kNames = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                  "OPENAI_API_KEY"};
  return kNames;
}

std::string_view EnvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> MergeEnvLists(const std::vector<std::string>& base,
                                       const std::vector<std::string>& overrides) {
  std::vector<std::string> out = base;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) index[std::string(EnvKey(out[i]))] = i;
  for (const std::string& entry : overrides) {
    const std::string key(EnvKey(entry));
    if (auto it = index.find(key); it != index.end()) {
      out[it->second] = entry;
    } else {
      index[key] = out.size();
      out.push_back(entry);
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> EnvMapFromSlice(
    const std::vector<std::string>& entries) {
  if (entries.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> CollectSecrets(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  auto add = [&](std::string value) {
    if (!IsSpecificSecret(value) || std::find(out.begin(), out.end(), value) != out.end()) return;
    out.push_back(std::move(value));
  };
  for (const std::string& v : configured) add(v);
  for (const std::string& name : ProviderKeyVariables()) {
    if (const char* v = std::getenv(name.c_str())) add(v);
  }
  return out;
}

std::vector<std::string> StripSecrets(const std::vector<std::string>& entries,
                                      const std::vector<std::string>& secrets) {
  const auto& names = ProviderKeyVariables();
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    const std::string_view key = EnvKey(entry);
    if (std::find(names.begin(), names.end(), key) != names.end()) continue;
    const std::string_view value =
        key.size() < entry.size() ? std::string_view(entry).substr(key.size() + 1) : "";
    const bool holds_secret = std::any_of(secrets.begin(), secrets.end(), [&](const auto& s) {
      return !s.empty() && value.find(s) != std::string_view::npos;
    });
    if (!holds_secret) out.push_back(entry);
  }
  return out;
}

bool IsSpecificSecret(std::string_view value) {
  if (value.size() < 8) return false;
  bool letters_only = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  return !letters_only || value.size() >= 16;
}

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& s : secrets) {
    if (!IsSpecificSecret(s)) continue;
    for (size_t pos = 0; (pos = out.find(s, pos)) != std::string::npos;) {
      out.replace(pos, s.size(), "[redacted]");
      pos += 10;
    }
  }
  return out;
}

std::vector<std::string> BuildCommandEnv(const std::vector<std::string>& extra,
                                         std::string_view home,
                                         const std::vector<std::string>& secrets) {
  std::vector<std::string> base;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) base.emplace_back(*e);
  std::vector<std::string> merged = MergeEnvLists(base, extra);
  const std::string normalized = NormalizeExecutionHome(home);
  if (!normalized.empty()) merged = MergeEnvLists(merged, {"HOME=" + normalized});
  return StripSecrets(merged, secrets);
}

}  // namespace korvanth::sandbox
