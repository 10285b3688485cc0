/*
 * Checks the assembler with a table of streams, each a list of chunks and the calls expected from
 * them. Every case runs on a fresh assembler, gets its chunks one Add at a time, and is compared
 * after a single Take.
 */
#include "core/providers/openai/tool_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanth::core::providers::openai {
namespace {

// An index of std::nullopt stands for a server that sends none, and an empty string for a field
// the piece lacks.
ToolCallFragment Piece(std::optional<int64_t> index, std::string id, std::string name,
                       std::string arguments) {
  return {.index = index,
          .id = std::move(id),
          .name = std::move(name),
          .arguments = std::move(arguments)};
}

TEST(ToolCallAssemblerTest, AssemblesFragmentsIntoWholeCalls) {
  using Chunks = std::vector<std::vector<ToolCallFragment>>;
  struct Case {
    std::string name;
    Chunks chunks;
    std::vector<AssembledToolCall> want;
  };
  // In the numbered-0 case, "c2" differs from the pending "c1" and opens a second call; the last
  // piece has no id, so its "}" goes to the newest call of index 0, and both end as "{}".
  std::vector<Case> cases = {
      {"id and name on the first fragment only",
       {{Piece(0, "c1", "f", R"({"a")")}, {Piece(0, "", "", ":1}")}},
       {{"c1", "f", R"({"a":1})"}}},
      {"two parallel calls interleaved by index",
       {{Piece(0, "c1", "f", ""), Piece(1, "c2", "g", "")},
        {Piece(1, "", "", R"({"y")")},
        {Piece(0, "", "", R"({"x")")},
        {Piece(0, "", "", ":1}"), Piece(1, "", "", ":2}")}},
       {{"c1", "f", R"({"x":1})"}, {"c2", "g", R"({"y":2})"}}},
      {"a server that repeats the id on every fragment",
       {{Piece(0, "c1", "f", "{")}, {Piece(0, "c1", "", R"("a":1)")}, {Piece(0, "c1", "", "}")}},
       {{"c1", "f", R"({"a":1})"}}},
      {"a server that numbers every call 0",
       {{Piece(0, "c1", "f", "{}")}, {Piece(0, "c2", "g", "{")}, {Piece(0, "", "", "}")}},
       {{"c1", "f", "{}"}, {"c2", "g", "{}"}}},
      {"fragments without index follow their id, else the latest call",
       {{Piece(std::nullopt, "c1", "f", "{")},
        {Piece(std::nullopt, "c2", "g", "[")},
        {Piece(std::nullopt, "c1", "", "}")},
        {Piece(std::nullopt, "", "", "]")}},
       {{"c1", "f", "{}"}, {"c2", "g", "[]"}}},
      {"argument text of no call is dropped", {{Piece(3, "", "", "stray")}}, {}},
  };
  for (const Case& c : cases) {
    ToolCallAssembler assembler;
    // One Add per chunk makes the pending calls carry over between chunks.
    for (const auto& chunk : c.chunks) assembler.Add(chunk);
    EXPECT_EQ(assembler.Take(), c.want) << c.name;
    // The stray case needs this check too: Take returns nothing there, yet the entry it held must
    // be gone.
    EXPECT_TRUE(assembler.empty()) << c.name;
  }
}

}  // namespace
}  // namespace korvanth::core::providers::openai
