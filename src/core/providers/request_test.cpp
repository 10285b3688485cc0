#include "core/providers/request.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvanth::core::providers {
namespace {

// A minimal tool whose description carries a tag, so that two definitions with the same name can
// be told apart after merging.
class NamedDefine : public ToolDefine {
 public:
  NamedDefine(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}
  std::string GetDescription() const override { return tag_; }
  std::string GetName() const override { return name_; }
  nlohmann::json GetParameters() const override { return nlohmann::json::object(); }

 private:
  std::string name_, tag_;
};

ToolDefinePtr Define(std::string name, std::string tag = "") {
  return std::make_shared<NamedDefine>(std::move(name), std::move(tag));
}

// "name:tag" of each define, in order.
std::vector<std::string> Names(const Request& r) {
  std::vector<std::string> out;
  for (const auto& d : r.ToolDefines()) out.push_back(d->GetName() + ":" + d->GetDescription());
  return out;
}

TEST(Request, SystemPrompt) {
  Request r;
  // Empty parts are skipped and each other part gets a blank line after it, so "a", "", "b" become
  // "a\n\n" and "b\n\n".
  r.AppendSystemPrompt({"a", "", "b"});
  EXPECT_EQ(r.SystemPrompt(), "a\n\nb\n\n");
  r.AppendSystemPrompt({"", ""});
  EXPECT_EQ(r.SystemPrompt(), "a\n\nb\n\n");
  r.SetSystemPrompt("only");
  EXPECT_EQ(r.SystemPrompt(), "only\n\n");
  // Setting an empty prompt clears it rather than leaving a bare "\n\n" behind.
  r.SetSystemPrompt("");
  EXPECT_EQ(r.SystemPrompt(), "");
}

// A request made from a shared history holds that list itself; copies of the
// request share it too, and a change of one request's history leaves the
// list and every other holder as they were.
TEST(Request, SharedHistoryIsNeverChangedUnderItsHolders) {
  auto shared = std::make_shared<const std::vector<types::Message>>(
      std::vector<types::Message>{{.role = types::kRoleUser, .content = "a"}});
  Request r = NewRequestSharing("s", shared);
  EXPECT_EQ(&r.History(), shared.get());
  Request copy = r;
  EXPECT_EQ(&copy.History(), shared.get());

  // The append gives the copy a list of its own with two messages, while `shared` keeps one and
  // `r` still points at it.
  copy.AppendHistory({{.role = types::kRoleAssistant, .content = "b"}});
  ASSERT_EQ(copy.History().size(), 2u);
  EXPECT_EQ(copy.History()[1].content, "b");
  EXPECT_EQ(shared->size(), 1u);
  EXPECT_EQ(&r.History(), shared.get());

  r.SetHistory({});
  EXPECT_TRUE(r.History().empty());
  EXPECT_EQ(shared->size(), 1u);
  // A null list reads as an empty history, as does a default-constructed request, so History can
  // return a reference in either case.
  r.ShareHistory(nullptr);
  EXPECT_TRUE(r.History().empty());
  EXPECT_TRUE(Request().History().empty());
}

TEST(Request, Messages) {
  std::vector<types::Message> history = {{.role = types::kRoleUser, .content = "hi"}};
  Request r = NewRequest("", history);
  // Without a system prompt no empty system message is put in front.
  EXPECT_EQ(r.Messages(), history);

  r.SetSystemPrompt("sys");
  auto messages = r.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (types::Message{.role = types::kRoleSystem, .content = "sys\n\n"}));
  EXPECT_EQ(messages[1], history[0]);
  EXPECT_EQ(r.History(), history);  // unchanged

  r.AppendHistory({{.role = types::kRoleAssistant}, {.role = types::kRoleUser}});
  EXPECT_EQ(r.History().size(), 3u);
  EXPECT_EQ(r.History()[1].role, types::kRoleAssistant);
}

TEST(Request, ToolDefinesByName) {
  // Within one list the first definition of a name wins, so "x:2" is dropped, and null entries are
  // skipped.
  Request r = NewRequest("s", {}, {Define("x", "1"), Define("y"), Define("x", "2"), nullptr});
  EXPECT_EQ(Names(r), (std::vector<std::string>{"x:1", "y:"}));

  r.SetToolDefines({Define("x"), Define("y"), Define("z")});
  // Across calls the later definition wins but takes over the old place: "y:new" stays second, and
  // the unknown "w" goes to the end.
  r.AppendToolDefines({Define("y", "new"), Define("w")});
  EXPECT_EQ(Names(r), (std::vector<std::string>{"x:", "y:new", "z:", "w:"}));
}

TEST(Request, NewPromptRequest) {
  Request r = NewPromptRequest("what?");
  ASSERT_EQ(r.History().size(), 1u);
  EXPECT_EQ(r.History()[0], (types::Message{.role = types::kRoleUser, .content = "what?"}));
  EXPECT_TRUE(r.History()[0].time.IsZero());
  EXPECT_EQ(r.SystemPrompt(), "");
  EXPECT_TRUE(r.ToolDefines().empty());
  EXPECT_EQ(r.PromptCacheKey(), "");
}

}  // namespace
}  // namespace korvanth::core::providers
