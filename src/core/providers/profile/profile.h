// What this program knows of each model provider it talks to, one row a
// provider: the name a configuration gives it, the client that serves it,
// where its API lives, how a request carries the key, which headers a relay
// passes on, and the environment variables its address and credentials come
// from.
//
// Every place that decides something per provider reads the row: the client
// factory, the clients themselves, the model relay, the sandbox (which never
// lets a credential variable reach a command) and, through the sandbox's
// collected secrets, the log's redaction. A provider added here is known to
// all of them at once; a credential variable cannot be hidden by one and
// missed by another.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace korvanth::core::providers::profile {

// The client implementation that serves a row. The factory switches over it
// without a default, so a kind that no client serves does not build.
enum class ClientKind { kOpenAI, kAnthropic };

// A request header the client fills from an environment variable when that
// is set and not empty.
struct VariableHeader {
  std::string_view header;
  std::string_view variable;
};

struct Profile {
  // The configuration's provider name, lower-case.
  std::string_view name;
  ClientKind kind;
  // The base address when neither the configuration nor base_url_variable
  // gives one.
  std::string_view default_base_url;
  // The one path below the base address (which ends with "/") that the
  // client posts every request to.
  std::string_view endpoint;
  // Where an empty configured base address and key are taken from.
  std::string_view base_url_variable;
  std::string_view key_variable;
  // The key travels as "<key_header>: <key_prefix><key>".
  std::string_view key_header;
  std::string_view key_prefix;
  // A second credential some providers accept beside the key, sent as
  // "<token_header>: <token_prefix><token>" when token_variable is set and
  // not empty; all empty when the provider has none.
  std::string_view token_variable;
  std::string_view token_header;
  std::string_view token_prefix;
  // Headers of the client's requests filled from the environment; they hold
  // no secret.
  std::span<const VariableHeader> variable_headers;
  // The provider's own request and response headers (lower-case) that a
  // relay passes on, beside the ones every provider shares; a name ending
  // in "*" stands for every header that begins with the rest.
  std::span<const std::string_view> relayed_request_headers;
  std::span<const std::string_view> relayed_response_headers;
};

inline constexpr std::string_view kAnthropicRequestHeaders[] = {"anthropic-version",
                                                                "anthropic-beta"};
inline constexpr std::string_view kAnthropicResponseHeaders[] = {"request-id", "anthropic-*",
                                                                 "x-ratelimit*"};
inline constexpr Profile kAnthropic{
    .name = "anthropic",
    .kind = ClientKind::kAnthropic,
    .default_base_url = "https://api.anthropic.com",
    .endpoint = "v1/messages",
    .base_url_variable = "ANTHROPIC_BASE_URL",
    .key_variable = "ANTHROPIC_API_KEY",
    .key_header = "X-Api-Key",
    .key_prefix = "",
    .token_variable = "ANTHROPIC_AUTH_TOKEN",
    .token_header = "authorization",
    .token_prefix = "Bearer ",
    .variable_headers = {},
    .relayed_request_headers = kAnthropicRequestHeaders,
    .relayed_response_headers = kAnthropicResponseHeaders,
};

inline constexpr VariableHeader kOpenAIVariableHeaders[] = {
    {.header = "OpenAI-Organization", .variable = "OPENAI_ORG_ID"},
    {.header = "OpenAI-Project", .variable = "OPENAI_PROJECT_ID"},
};
inline constexpr std::string_view kOpenAIRequestHeaders[] = {"openai-organization",
                                                             "openai-project"};
inline constexpr std::string_view kOpenAIResponseHeaders[] = {"x-ratelimit*"};
inline constexpr Profile kOpenAI{
    .name = "openai",
    .kind = ClientKind::kOpenAI,
    .default_base_url = "https://api.openai.com/v1",
    .endpoint = "chat/completions",
    .base_url_variable = "OPENAI_BASE_URL",
    .key_variable = "OPENAI_API_KEY",
    .key_header = "Authorization",
    .key_prefix = "Bearer ",
    .token_variable = "",
    .token_header = "",
    .token_prefix = "",
    .variable_headers = kOpenAIVariableHeaders,
    .relayed_request_headers = kOpenAIRequestHeaders,
    .relayed_response_headers = kOpenAIResponseHeaders,
};

// Every row, the default (the one an empty provider name means) first.
std::span<const Profile* const> Profiles();

// The row of a configured provider name, lower-case as given; the empty name
// is the default row's. Null for a name no row has.
const Profile* Find(std::string_view name);

// The row an empty provider name means: OpenAI's.
const Profile& Default();

// Whether a relay passes on a header (lower-case) of the given list: named
// exactly, or by a name ending in "*" that it begins with.
bool NamedHeader(std::span<const std::string_view> names, std::string_view lower);

// The variables of a row that hold a credential: its key variable and its
// token variable when it has one.
std::vector<std::string_view> CredentialVariables(const Profile& row);

// The credential variables of every row, each once, in row order.
std::span<const std::string_view> AllCredentialVariables();

}  // namespace korvanth::core::providers::profile
