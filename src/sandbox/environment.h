// The environment of commands: this process's environment merged with a run's
// extra entries and its home, less the model API keys this program holds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::sandbox {

// The variables the provider keys come from: the credential variables of
// every provider profile. They are never passed to commands: a command the
// model writes must not be able to read the keys.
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

// Whether a variable's name marks a credential: split at "_" into words
// (upper-cased), a word TOKEN, KEY, APIKEY, PAT (last word), PASS, PASSWD,
// PASSWORD, PWD (not the whole name), SECRET(S), CREDENTIAL(S), or a name
// holding PASSWORD, PASSWD or SECRET anywhere, or beginning with AWS_.
// TOKENIZERS_PARALLELISM, PWD and KEYTIMEOUT are no credentials.
bool CredentialVariable(std::string_view name);

// The variables that lead to a service of the host outside the sandbox (an
// agent, a bus, a terminal multiplexer, a display, an editor's or a
// terminal's control socket, a container engine). Never passed to
// sandboxed commands: the sandbox has its own /run and /tmp, and these
// would name the way out.
const std::vector<std::string>& HostServiceVariables();
// Whether the name is one of HostServiceVariables() or begins with one of
// their families (DBUS_, VSCODE_, KITTY_, WEZTERM_, ZELLIJ, PIPEWIRE_).
bool HostServiceVariable(std::string_view name);

// Whether a variable of this process passes into the sandbox by its name:
// the shell's, the terminal's, the locale's, the user's, the search paths,
// the module system's and conda's, thread counts, the proxies when
// `value` carries no password ("scheme://user:password@host"), and with
// `schedulers` the batch scheduler's (SchedulerEnvironmentVariable).
bool InheritedVariable(std::string_view name, std::string_view value, bool schedulers);

// The entries of this process's environment a sandboxed command may see:
// those InheritedVariable names and those `allow` names (exactly, or by a
// shell pattern), never one of HostServiceVariables(). Everything else
// stays out, whatever its name.
std::vector<std::string> SandboxEnvironment(const std::vector<std::string>& entries,
                                            const std::vector<std::string>& allow,
                                            bool schedulers = false);

// This process's environment merged with `extra`, then HOME=<normalised
// home> when that is non-empty, then stripped of the secrets. With
// `sandboxed`, the inherited part first passes SandboxEnvironment with
// `allow` and `schedulers`; `extra` is what the run asked for and passes
// as given.
std::vector<std::string> BuildCommandEnv(const std::vector<std::string>& extra,
                                         std::string_view home,
                                         const std::vector<std::string>& secrets,
                                         bool sandboxed = false,
                                         const std::vector<std::string>& allow = {},
                                         bool schedulers = false);

}  // namespace korvanth::sandbox
