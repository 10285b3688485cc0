/*
 * Checks the exact JSON text of an event, that it reads back equal, and the form of new
 * identifiers.
 */
#include "core/types/event.h"

#include <gtest/gtest.h>

#include "util/json.h"
#include "util/uuid.h"

namespace korvanth::core::types {
namespace {

TEST(EventJSON, RoundTrip) {
  Event e{.type = kEventToolFinish,
          .session_id = "s",
          .root_id = "r",
          .seq = 7,
          .data = {{"tool", "bash"}, {"id", "c1"}, {"success", "true"}},
          .time = Time::FromCivilUTC(2026, 9, 2, 20, 37, 5)};
  // The data keys come out sorted (id, success, tool) because the map orders them, whatever order
  // they were given in.
  std::string text = EncodeJSON(ToJSON(e));
  EXPECT_EQ(text,
            R"({"type":"tool.finish","session_id":"s","root_id":"r","seq":7,)"
            R"("data":{"id":"c1","success":"true","tool":"bash"},"time":"2026-09-02T20:37:05Z"})");
  Event back;
  ASSERT_TRUE(FromJSON(*ParseJSON(text), back).has_value());
  EXPECT_EQ(back, e);

  // Empty data leaves its key out, while the other fields are written even at their defaults.
  EXPECT_EQ(EncodeJSON(ToJSON(Event{.type = kEventModelStart})),
            R"({"type":"model.start","session_id":"","root_id":"","seq":0,)"
            R"("time":"0001-01-01T00:00:00Z"})");
  EXPECT_FALSE(FromJSON(*ParseJSON(R"({"data":{"n":1}})"), back).has_value());
}

TEST(NewID, IsCanonicalVersion4) {
  std::string a = NewID();
  EXPECT_TRUE(IsUUID(a));
  EXPECT_EQ(a.size(), 36u);
  // Index 14 follows two groups and two dashes (8 + 1 + 4 + 1) and holds the version digit.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, NewID());
}

}  // namespace
}  // namespace korvanth::core::types
