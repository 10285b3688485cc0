// The environment of commands: this process's environment merged with a run's
// extra entries and its home, less the model API keys this program holds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::sandbox {

// The variables the provider keys come from. They are never passed to
// commands: a command the model writes must not be able to read the keys.
const std::vector<std::string>& ProviderKeyVariables();

// The key of an entry: the text before the first '=', or all of it.
std::string_view EnvKey(std::string_view entry);

// `base` with each override in order replacing the entry of its key in place
// (a key twice in base is replaced at its last place) or appended.
std::vector<std::string> MergeEnvLists(const std::vector<std::string>& base,
                                       const std::vector<std::string>& overrides);

// The entries as a map (a later key wins); entries without '=' or beginning
// with '=' are left out; absent for an empty list.
std::optional<std::map<std::string, std::string>> EnvMapFromSlice(
    const std::vector<std::string>& entries);

// The texts that must not reach commands or logs: the given configured key
// values and the current values of ProviderKeyVariables() that are
// specific enough to be secrets (IsSpecificSecret), without duplicates.
std::vector<std::string> CollectSecrets(const std::vector<std::string>& configured);

// The entries less those whose key is one of ProviderKeyVariables() and
// those whose value holds one of the secrets.
std::vector<std::string> StripSecrets(const std::vector<std::string>& entries,
                                      const std::vector<std::string>& secrets);

// Whether a configured value is long and specific enough to be a secret:
// at least 8 characters, and not a plain word (letters only) shorter than
// 16, which ordinary output holds as a word of its own ("x", "EMPTY",
// "none", "password" are not blanked out of every result).
bool IsSpecificSecret(std::string_view value);

// The text with every occurrence of a secret (IsSpecificSecret) replaced
// by "[redacted]".
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets);

// This process's environment merged with `extra`, then HOME=<normalised
// home> when that is non-empty, then stripped of the secrets.
std::vector<std::string> BuildCommandEnv(const std::vector<std::string>& extra,
                                         std::string_view home,
                                         const std::vector<std::string>& secrets);

}  // namespace korvanth::sandbox
