/*
 * Checks URL parsing, proxy selection and the reading of the process environment, mostly with
 * tables of cases run in a loop. The selector tests pass a ProxyEnvironment directly and so do not
 * depend on the variables of the machine they run on. Only the last test changes real environment
 * variables, and it clears them again after each row.
 */
#include "http/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "http/url.h"

namespace korvanth::http {
namespace {

// Error texts are compared in full, so a change of wording in ParseURL fails this test even when
// the same inputs are refused.
TEST(ParseURLTest, AcceptsAndRejectsAsGoDoes) {
  struct Case {
    std::string_view raw;
    std::string error;  // empty: parses
    // Looked at only for rows that should parse; error rows leave them empty.
    std::string host = "", port = "", scheme = "";
  };
  // The row "proxy.corp:3128" matters beyond parsing: it succeeds with a scheme and no host, which
  // is why proxy values need a check of their scheme as well.
  const Case cases[] = {
      {"http://proxy.corp:3128", "", "proxy.corp", "3128", "http"},
      {"HTTPS://user:pw@[::1]:8443/p?q#f", "", "::1", "8443", "https"},
      {"socks5://10.0.0.1", "", "10.0.0.1", "", "socks5"},
      {"proxy.corp:3128", "", "", "", "proxy.corp"},  // a scheme and an opaque part
      {"http://x:port", R"(parse "http://x:port": invalid port ":port" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x\n", R"(parse "http://x\n": net/url: invalid control character in URL)"},
      {"1.2.3.4:80", R"(parse "1.2.3.4:80": first path segment in URL cannot contain colon)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> url = ParseURL(c.raw);
    if (!c.error.empty()) {
      // ASSERT leaves the whole test on failure, so error() is not read from a successful result
      // and later rows do not run.
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->scheme, c.scheme);
  }
  // The canonical address lower-cases the host and fills in the scheme's default port, 443 or 80.
  // NO_PROXY matching relies on both. An IPv6 host gets its brackets back, so that the port can be
  // split off again.
  EXPECT_EQ(ParseURL("https://API.example.com/v1").value().CanonicalAddr(), "api.example.com:443");
  EXPECT_EQ(ParseURL("http://[::1]/").value().CanonicalAddr(), "[::1]:80");
}

// Each row builds a fresh selector, so no matcher carries over from one row to the next.
TEST(ProxySelectorTest, EnvironmentRules) {
  struct Case {
    const char* name;
    ProxyEnvironment env;
    std::string_view url;
    std::optional<std::string> want;
  };
  // The two proxies differ, so the expected value also shows which variable was used.
  const ProxyEnvironment both{
      .http_proxy = "http://hp:1", .https_proxy = "http://sp:2", .no_proxy = ""};
  // Copies both and changes the exception list alone, so a nullopt in such a row comes from
  // NO_PROXY and not from a missing proxy.
  auto with_no_proxy = [&](std::string no_proxy) {
    ProxyEnvironment env = both;
    env.no_proxy = std::move(no_proxy);
    return env;
  };
  const Case cases[] = {
      {"http uses HTTP_PROXY", both, "http://api.example.com/v1", "http://hp:1"},
      {"https uses HTTPS_PROXY", both, "https://api.example.com/v1", "http://sp:2"},
      {"no HTTPS_PROXY: https goes direct",
       {.http_proxy = "http://hp:1"},
       "https://a.com/",
       std::nullopt},
      {"a value without scheme gets http://",
       {.https_proxy = "corp:3128"},
       "https://a.com/",
       "http://corp:3128"},
      {"socks5 is kept", {.https_proxy = "socks5://s:1080"}, "https://a.com/", "socks5://s:1080"},
      {"an unparseable value is ignored",
       {.http_proxy = "http://%zz"},
       "http://a.com/",
       std::nullopt},
      {"other schemes go direct", both, "ftp://a.com/", std::nullopt},
      {"localhost goes direct", both, "http://localhost:8080/", std::nullopt},
      {"loopback v4 goes direct", both, "http://127.1.2.3/", std::nullopt},
      {"loopback v6 goes direct", both, "https://[::1]:9/", std::nullopt},
      {"NO_PROXY host matches itself", with_no_proxy("example.com"), "https://example.com/",
       std::nullopt},
      {"NO_PROXY host matches subdomains", with_no_proxy("example.com"), "https://api.example.com/",
       std::nullopt},
      {"NO_PROXY host is no suffix match", with_no_proxy("example.com"), "https://notexample.com/",
       "http://sp:2"},
      {"NO_PROXY .domain spares the domain", with_no_proxy(".example.com"), "https://example.com/",
       "http://sp:2"},
      {"NO_PROXY *.domain matches subdomains", with_no_proxy("*.example.com"),
       "https://a.example.com/", std::nullopt},
      {"NO_PROXY is case-insensitive and trimmed", with_no_proxy(" x.org , EXAMPLE.com "),
       "https://Api.Example.COM/", std::nullopt},
      {"NO_PROXY host:port matches that port", with_no_proxy("example.com:443"),
       "https://example.com/", std::nullopt},
      {"NO_PROXY host:port spares other ports", with_no_proxy("example.com:443"),
       "http://example.com/", "http://hp:1"},
      {"NO_PROXY CIDR", with_no_proxy("10.0.0.0/8"), "http://10.9.8.7/", std::nullopt},
      {"NO_PROXY CIDR outside", with_no_proxy("10.0.0.0/8"), "http://11.0.0.1/", "http://hp:1"},
      {"NO_PROXY IP with port", with_no_proxy("192.0.2.1:8080"), "http://192.0.2.1:8080/",
       std::nullopt},
      {"NO_PROXY IP with port, other port", with_no_proxy("192.0.2.1:8080"), "http://192.0.2.1/",
       "http://hp:1"},
      {"NO_PROXY v6", with_no_proxy("2001:db8::1"), "http://[2001:db8::1]/", std::nullopt},
      {"NO_PROXY star", with_no_proxy("*"), "https://anything.example/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProxySelector::FromEnvironment(c.env).ProxyFor(c.url), c.want);
  }
}

TEST(ProxySelectorTest, AConfiguredProxyOverridesTheEnvironment) {
  // Even localhost goes through a configured proxy, because the loopback rule belongs to the
  // environment mode.
  EXPECT_EQ(ProxySelector::Fixed("http://p:3128").ProxyFor("http://localhost/"), "http://p:3128");
  EXPECT_EQ(ProxySelector::Fixed("http://p:3128").ProxyFor("https://a.com/"), "http://p:3128");
  // Not a URL: no proxy at all, the environment included.
  EXPECT_EQ(ProxySelector::Fixed("http://[p").ProxyFor("https://a.com/"), std::nullopt);
  // A default selector connects directly.
  EXPECT_EQ(ProxySelector().ProxyFor("https://a.com/"), std::nullopt);
}

// The values are plain letters because FromProcess copies the strings without parsing them.
TEST(ProxyEnvironmentTest, UpperCaseWinsWhenSet) {
  struct Var {
    const char* name;
    const char* value;  // null: unset
  };
  struct Case {
    std::vector<Var> vars;
    ProxyEnvironment want;
  };
  // Each row names all six variables, so nothing inherited from the calling shell can affect the
  // result. Between them the rows cover an upper-case name that is set, empty and unset: in the
  // first, the empty NO_PROXY gives way to "n" and the unset HTTPS_PROXY to "s".
  const Case cases[] = {
      {{{"HTTP_PROXY", "U"},
        {"http_proxy", "l"},
        {"HTTPS_PROXY", nullptr},
        {"https_proxy", "s"},
        {"NO_PROXY", ""},
        {"no_proxy", "n"}},
       {.http_proxy = "U", .https_proxy = "s", .no_proxy = "n"}},
      {{{"HTTP_PROXY", ""},
        {"http_proxy", "l"},
        {"HTTPS_PROXY", "S"},
        {"https_proxy", nullptr},
        {"NO_PROXY", "N"},
        {"no_proxy", "n"}},
       {.http_proxy = "l", .https_proxy = "S", .no_proxy = "N"}},
  };
  for (const Case& c : cases) {
    for (const Var& v : c.vars) {
      // setenv cannot express an absent variable, so null takes a separate path from the empty
      // string.
      if (v.value == nullptr) {
        unsetenv(v.name);
      } else {
        // The final 1 makes setenv overwrite a value that is already there.
        setenv(v.name, v.value, 1);
      }
    }
    ProxyEnvironment got = ProxyEnvironment::FromProcess();
    EXPECT_EQ(got.http_proxy, c.want.http_proxy);
    EXPECT_EQ(got.https_proxy, c.want.https_proxy);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
    for (const Var& v : c.vars) unsetenv(v.name);
  }
}

}  // namespace
}  // namespace korvanth::http
