/*
 * Checks the built-in sandbox settings, the timeout check and the JSON decoding, without running
 * any command. Each test starts from its own DefaultConfig(), so changes made in one don't reach
 * another. The decoding test layers a partial section over those defaults, then sends the result
 * through EncodeConfig and back to show that the two directions agree.
 */
#include "sandbox/config.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace korvanth::sandbox {
namespace {

TEST(ConfigTest, Defaults) {
  const Config c = DefaultConfig();
  // The exact size is asserted first because front() and back() on an empty vector are undefined.
  // Adding or removing a default command means updating this count, here and in
  // DecodeOverDefaults.
  ASSERT_EQ(c.permissions.allow.size(), 158u);
  EXPECT_EQ(c.permissions.allow.front(), "ruvazadozod");
  EXPECT_EQ(c.permissions.allow.back(), "singularity");
  EXPECT_EQ(c.permissions.deny, (std::vector<std::string>{"sudo", "su"}));
  EXPECT_TRUE(c.sandbox.enabled);
  EXPECT_EQ(c.sandbox.filesystem.read_only,
            (std::vector<std::string>{"/etc/hosts", "/etc/resolv.conf"}));
  EXPECT_EQ(c.sandbox.filesystem.deny.size(), 5u);
  // Commands have a /tmp of their own: the host's is no write root.
  EXPECT_TRUE(c.sandbox.filesystem.write.empty());
  ASSERT_EQ(c.sandbox.filesystem.protected_paths.size(), 39u);
  EXPECT_EQ(c.sandbox.filesystem.protected_paths.back(), "*.key");
  EXPECT_TRUE(c.sandbox.environment.allow.empty());
  EXPECT_FALSE(c.sandbox.network.isolation);
  EXPECT_EQ(c.sandbox.network.allow.size(), 6u);
  EXPECT_EQ(c.sandbox.defaults.timeout, "5m");
  EXPECT_TRUE(c.sandbox.deny_schedulers);
  EXPECT_TRUE(c.sandbox.deny_privilege_escalation);
  EXPECT_EQ(c.sandbox.limits.max_processes, 4096);
  EXPECT_EQ(c.sandbox.limits.max_memory_mb, 16384);
  EXPECT_TRUE(c.Validate().has_value());
}

TEST(ConfigTest, Validate) {
  Config c = DefaultConfig();
  // Validate returns early on the empty text; the others only have to parse, so a bare zero and a
  // negative duration pass too.
  for (const char* ok : {"", "0", "300ms", "1.5h", "2h45m", "-5s"}) {
    c.sandbox.defaults.timeout = ok;
    EXPECT_TRUE(c.Validate().has_value()) << ok;
  }
  c.sandbox.defaults.timeout = "5";
  auto st = c.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "invalid sandbox.defaults.timeout: time: missing unit in duration \"5\"");
}

TEST(ConfigTest, DecodeOverDefaults) {
  Config c = DefaultConfig();
  // "Enabled" is capitalised to exercise the case-insensitive key lookup.
  auto j = ParseJSON(R"({"sandbox": {"Enabled": false, "filesystem": {"deny": ["/secret"]},
                         "network": {"isolation": true}, "defaults": {"timeout": "10s"},
                         "limits": {"max_memory_mb": 0},
                         "environment": {"allow": ["HF_TOKEN", "AWS_*"]}},
                         "permissions": {"deny": null}})");
  ASSERT_TRUE(j.has_value());
  ASSERT_TRUE(DecodeConfig(*j, c).has_value());
  EXPECT_FALSE(c.sandbox.enabled);
  EXPECT_EQ(c.sandbox.filesystem.deny, std::vector<std::string>{"/secret"});
  EXPECT_TRUE(c.sandbox.filesystem.write.empty());  // kept
  EXPECT_EQ(c.sandbox.environment.allow, (std::vector<std::string>{"HF_TOKEN", "AWS_*"}));
  EXPECT_TRUE(c.sandbox.network.isolation);
  EXPECT_EQ(c.sandbox.network.allow.size(), 6u);
  EXPECT_EQ(c.sandbox.defaults.timeout, "10s");
  EXPECT_EQ(c.sandbox.limits.max_processes, 4096);  // kept
  EXPECT_EQ(c.sandbox.limits.max_memory_mb, 0);     // no limit
  // The explicit null empties this list, while the absent "allow" beside it keeps its 158 entries.
  EXPECT_TRUE(c.permissions.deny.empty());
  EXPECT_EQ(c.permissions.allow.size(), 158u);

  // The encoded section decodes back to the same values.
  Config back;
  // Dumping and reparsing turns the ordered JSON into the plain type DecodeConfig takes. `back`
  // starts without the defaults, so its lists can only come from the encoded text.
  ASSERT_TRUE(DecodeConfig(nlohmann::json::parse(EncodeConfig(c).dump()), back).has_value());
  EXPECT_EQ(EncodeJSON(EncodeConfig(back)), EncodeJSON(EncodeConfig(c)));

  // A string is not converted to a bool, and a non-null section must be an object.
  auto bad = ParseJSON(R"({"sandbox": {"enabled": "yes"}})");
  EXPECT_FALSE(DecodeConfig(*bad, c).has_value());
  EXPECT_FALSE(DecodeConfig(nlohmann::json::array(), c).has_value());
}

}  // namespace
}  // namespace korvanth::sandbox
