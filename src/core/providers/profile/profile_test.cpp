#include "core/providers/profile/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace korvanth::core::providers::profile {
namespace {

// A configured name finds its row; the empty name is the default's; a name
// is matched as given (the callers lower-case it first).
TEST(ProfileTest, FindByName) {
  struct Case {
    std::string_view name;
    const Profile* want;
  };
  const Case cases[] = {
      {"openai", &kOpenAI},   {"anthropic", &kAnthropic}, {"", &kOpenAI},
      {"Anthropic", nullptr}, {" openai", nullptr},       {"bogus", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(c.name), c.want) << "'" << c.name << "'";
  EXPECT_EQ(&Default(), &kOpenAI);
  EXPECT_EQ(Profiles().front(), &Default());
}

// Every row is complete enough for each reader: a name of its own, an
// endpoint below the base address, the variables its address and key come
// from, a header the key travels in, and a token header exactly when it has
// a token variable.
TEST(ProfileTest, EveryRowIsComplete) {
  std::set<std::string_view> names, endpoints;
  for (const Profile* row : Profiles()) {
    SCOPED_TRACE(std::string(row->name));
    EXPECT_TRUE(names.insert(row->name).second);
    EXPECT_TRUE(std::none_of(row->name.begin(), row->name.end(),
                             [](char c) { return c >= 'A' && c <= 'Z'; }));
    EXPECT_FALSE(row->endpoint.empty());
    EXPECT_FALSE(row->endpoint.starts_with('/'));
    EXPECT_TRUE(row->default_base_url.starts_with("https://"));
    EXPECT_FALSE(row->base_url_variable.empty());
    EXPECT_FALSE(row->key_variable.empty());
    EXPECT_FALSE(row->key_header.empty());
    EXPECT_EQ(row->token_variable.empty(), row->token_header.empty());
    EXPECT_EQ(row->token_variable.empty(), row->token_prefix.empty());
    for (std::string_view h : row->relayed_request_headers) {
      EXPECT_FALSE(NamedHeader(std::span<const std::string_view>(&h, 1), "x-api-key")) << h;
      EXPECT_FALSE(NamedHeader(std::span<const std::string_view>(&h, 1), "authorization")) << h;
    }
  }
}

// A row's credentials are its key and token variables; the list of all of
// them holds each row's, each once; the address and the plain headers'
// variables are not among them.
TEST(ProfileTest, CredentialVariables) {
  const auto all = AllCredentialVariables();
  EXPECT_EQ(std::set<std::string_view>(all.begin(), all.end()).size(), all.size());
  for (const Profile* row : Profiles()) {
    SCOPED_TRACE(std::string(row->name));
    const auto own = CredentialVariables(*row);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.front(), row->key_variable);
    EXPECT_EQ(own.size(), row->token_variable.empty() ? 1u : 2u);
    if (!row->token_variable.empty()) {
      EXPECT_EQ(own.back(), row->token_variable);
    }
    for (std::string_view name : own) {
      EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
    }
    EXPECT_EQ(std::find(all.begin(), all.end(), row->base_url_variable), all.end());
    for (const VariableHeader& h : row->variable_headers) {
      EXPECT_EQ(std::find(all.begin(), all.end(), h.variable), all.end()) << h.variable;
    }
  }
  EXPECT_EQ(std::vector<std::string_view>(all.begin(), all.end()),
            (std::vector<std::string_view>{"OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                                           "ANTHROPIC_AUTH_TOKEN"}));
}

// A header list names a header exactly or, with a trailing "*", by its
// beginning.
TEST(ProfileTest, NamedHeader) {
  constexpr std::string_view kNames[] = {"request-id", "anthropic-*"};
  struct Case {
    std::string_view header;
    bool want;
  };
  const Case cases[] = {
      {"request-id", true},
      {"request-id2", false},
      {"x-request-id", false},
      {"anthropic-version", true},
      {"anthropic-", true},
      {"anthropic", false},
      {"", false},
      {"*", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NamedHeader(kNames, c.header), c.want) << c.header;
  EXPECT_FALSE(NamedHeader({}, "request-id"));
}

}  // namespace
}  // namespace korvanth::core::providers::profile
