/*
 * Puts a running relay between an HTTP client and a fake model server, for one provider profile
 * after another, and checks both ends of the exchange. The relay is started from a configuration
 * that points at the fake server; its key-less copy of that configuration gives the client the URL
 * to call. The client sends the request first with a wrong token, then with the relay's own. What
 * came back to the client and what the server recorded are then held against the profile's header
 * lists.
 */
#include "setup/model_relay.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/providers/profile/profile.h"
#include "http/client.h"
#include "tests/support/fake_model_server.h"
#include "util/context.h"
#include "util/text.h"

namespace korvanth::setup {
namespace {

namespace profile = core::providers::profile;

// A header name of the list: a prefix name ("anthropic-*") made whole.
std::string Sample(std::string_view name) {
  // "anthropic-*" becomes "anthropic-sample"; a name without the star stays as it is. Setting and
  // checking a header both go through here, so the two sides agree on the name.
  return name.ends_with('*') ? std::string(name.substr(0, name.size() - 1)) + "sample"
                             : std::string(name);
}

// For every provider profile: the relay takes the request at the provider's
// endpoint with its token where the provider's client puts the key, sends it
// to the configured model with the real key (and the provider's second
// credential) in the provider's own headers, passes the provider's headers
// both ways and no others, and never shows the model its token.
TEST(ModelRelayTest, EveryProfileIsRelayedWithItsOwnKeyAndHeaders) {
  for (const profile::Profile* row : profile::Profiles()) {
    SCOPED_TRACE(std::string(row->name));
    auto server = testing::FakeModelServer::Start();
    ASSERT_TRUE(server) << server.error().message();
    testing::Reply reply;
    // x-private stands for a response header outside the profile's list, which the client must not
    // get to see.
    reply.Header("Content-Type", "text/event-stream").Header("x-private", "model-only");
    for (std::string_view name : row->relayed_response_headers) reply.Header(Sample(name), "r");
    (*server)->Push(reply.Bytes("data: {}\n\n"));
    if (!row->token_variable.empty()) {
      ::setenv(std::string(row->token_variable).c_str(), "tok-second-credential", 1);
    }
    config::Config cfg;
    // The upper-case name makes the relay find the profile whatever the case of the configured
    // provider.
    cfg.model.provider = util::ToUpper(row->name);
    cfg.model.model = "m";
    cfg.model.base_url = (*server)->BaseURL();
    cfg.model.key = "sk-real-key-of-the-model";
    auto relay = ModelRelay::Start(cfg);
    // Unset before the first request and before the assertion: the relay has to take the
    // credential while starting, and a failed start leaves no variable behind for later tests.
    if (!row->token_variable.empty()) ::unsetenv(std::string(row->token_variable).c_str());
    ASSERT_TRUE(relay) << relay.error().message();
    const config::Config keyless = (*relay)->KeylessConfig(cfg);
    EXPECT_EQ(keyless.model.key, (*relay)->token());

    http::Client client;
    // The endpoint is appended without a separator, so the relay's base URL must end in a slash.
    http::Request req{.method = "POST",
                      .url = keyless.model.base_url + std::string(row->endpoint),
                      .headers = {},
                      .body = "{\"model\":\"m\"}"};
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("x-private-request", "client-only");
    for (std::string_view name : row->relayed_request_headers) req.headers.Set(Sample(name), "q");

    // Copied before the valid token is set, so the two requests differ in the key header alone.
    http::Request refused = req;
    refused.headers.Set(std::string(row->key_header), std::string(row->key_prefix) + "wrong");
    auto denied = client.Do(Context::Background(), refused);
    ASSERT_TRUE(denied) << denied.error().message();
    EXPECT_EQ(denied->status, 401);

    req.headers.Set(std::string(row->key_header), std::string(row->key_prefix) + (*relay)->token());
    auto res = client.Do(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    auto body = res->body.ReadAll();
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "data: {}\n\n");
    EXPECT_EQ(res->headers.Get("x-private"), "");
    for (std::string_view name : row->relayed_response_headers) {
      EXPECT_EQ(res->headers.Get(Sample(name)), "r") << name;
    }

    const auto requests = (*server)->Requests();
    // One recorded request, though two were sent: the refused one ended at the relay and did not
    // use up the queued reply.
    ASSERT_EQ(requests.size(), 1u);
    const testing::RecordedRequest& sent = requests.front();
    EXPECT_EQ(sent.path, "/" + std::string(row->endpoint));
    EXPECT_EQ(sent.Header(row->key_header),
              std::string(row->key_prefix) + "sk-real-key-of-the-model");
    if (!row->token_header.empty()) {
      EXPECT_EQ(sent.Header(row->token_header),
                std::string(row->token_prefix) + "tok-second-credential");
    }
    EXPECT_EQ(sent.Header("x-private-request"), "");
    for (std::string_view name : row->relayed_request_headers) {
      EXPECT_EQ(sent.Header(Sample(name)), "q") << name;
    }
    // A search inside each value also finds the token behind a prefix or in an unexpected header.
    for (const auto& [name, value] : sent.headers) {
      EXPECT_EQ(value.find((*relay)->token()), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace korvanth::setup
