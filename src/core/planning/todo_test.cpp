#include "core/planning/todo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/agents/agent.h"
#include "core/session/session.h"
#include "core/types/event.h"
#include "tests/support/fake_client.h"

namespace korvanth::core::planning {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The agent-request view a before_agent hook sees.
class FakeAgentRequest : public session::AgentRequest {
 public:
  // Appends instead of replacing, so the size check in ToolFor would notice a hook that adds more
  // than one tool.
  void AppendTools(std::vector<std::shared_ptr<const tools::Tool>> more) override {
    tools.insert(tools.end(), more.begin(), more.end());
  }
  std::vector<std::shared_ptr<const tools::Tool>> GetTools() const override { return tools; }
  // BeforeAgent touches only the tools, so both message accessors can be stubs.
  std::string GetUserMessage() const override { return ""; }
  void SetUserMessage(std::string) override {}

  std::vector<std::shared_ptr<const tools::Tool>> tools;
};

// The write_todos tool BeforeAgent hands out for the session.
std::shared_ptr<const tools::Tool> ToolFor(Todo& todo, session::Session& session) {
  FakeAgentRequest request;
  EXPECT_TRUE(todo.BeforeAgent(Context::Background(), session, &request));
  EXPECT_EQ(request.tools.size(), 1u);
  // The EXPECT above does not stop the function. If no tool was added, at() throws and fails the
  // test, where operator[] would be undefined behaviour.
  return request.tools.at(0);
}

// Passes the JSON straight to the handler with no schema check in between, so malformed arguments
// reach the handler's own validation. A rejected list still counts as a value here, with is_error
// set; has_value() would be false only for a failure of the handler itself.
tools::ToolResult Call(const tools::Tool& tool, const nlohmann::json& arguments) {
  tools::Request request;
  request.arguments = arguments;
  auto result = tool.handler(Context::Background(), request);
  EXPECT_TRUE(result.has_value());
  // ASSERT cannot be used in a function that returns a value, so a default result stands in after
  // a failed expectation.
  return result.value_or(tools::ToolResult{});
}

// Missing content becomes an empty string, so it shows up as a plain text mismatch and not as an
// out-of-range access.
std::string Text(const tools::ToolResult& result) {
  return result.content.empty() ? "" : result.content[0].text;
}

types::Message Msg(std::string role, std::string content) {
  types::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(Todo, DefaultTextsHaveTheirShape) {
  const std::string system = kDefaultSystemPrompt;
  const std::string describe = kDefaultTaskDescribePrompt;
  // Exact lengths in bytes, here and for the tool description below. An edit to either prompt that
  // changes its length has to change the number too.
  EXPECT_EQ(system.size(), 1521u);
  EXPECT_THAT(system, StartsWith("<write_todos>\n"));
  EXPECT_TRUE(system.ends_with("\n</write_todos>\n"));
  EXPECT_THAT(system, HasSubstr("## Important To-Do List Usage Notes to Remember\n"));
  EXPECT_EQ(describe.size(), 3582u);
  for (const char* heading : {"## When to Use This Tool", "## How to Use This Tool",
                              "## When NOT to Use This Tool", "## Task States and Management"}) {
    EXPECT_THAT(describe, HasSubstr(heading));
  }

  auto custom = New({.system_prompt = "plan", .task_describe_prompt = "todo tool"});
  auto s = session::New("s", nullptr);
  EXPECT_EQ(ToolFor(*custom, *s)->description, "todo tool");
  providers::Request request;
  ASSERT_TRUE(custom->BeforeModel(Context::Background(), *s, request));
  // The hook passes just "plan", so the two line feeds come from the request's own joining of
  // system prompt parts. The session has no list here, which shows that the instruction does not
  // depend on one.
  EXPECT_EQ(request.SystemPrompt(), "plan\n\n");
}

TEST(Todo, ToolSchema) {
  auto todo = New();
  auto s = session::New("s", nullptr);
  auto tool = ToolFor(*todo, *s);
  EXPECT_EQ(tool->name, "write_todos");
  EXPECT_EQ(tool->description, kDefaultTaskDescribePrompt);
  nlohmann::json params = tool->GetParameters();
  EXPECT_EQ(params["required"], nlohmann::json({"todo_list"}));
  const nlohmann::json& list = params["properties"]["todo_list"];
  EXPECT_EQ(list["type"], "array");
  EXPECT_THAT(list["description"].get<std::string>(),
              StartsWith("A list of tasks, each task is an object with 'describe' and 'status'"));
  EXPECT_EQ(list["items"]["type"], "object");
  // JSON arrays compare in order, so this and the enum check below pin the sequence of the names
  // as well as the set.
  EXPECT_EQ(list["items"]["required"], nlohmann::json({"describe", "status"}));
  EXPECT_EQ(list["items"]["properties"]["status"]["enum"],
            nlohmann::json({"pending", "in_progress", "completed", "blocked"}));
  EXPECT_EQ(list["items"]["properties"]["describe"]["type"], "string");
}

TEST(Todo, RejectsBadArgumentsAndKeepsTheEarlierList) {
  // The {} takes the zero-based index of the offending item. These templates are runtime strings,
  // so fmt::format needs fmt::runtime to accept them.
  const std::string item_object =
      "invalid todo_list format: item {} must be a non-empty object with describe and status "
      "fields";
  const std::string item_describe =
      "invalid todo_list format: item {} requires a non-empty describe string";
  const std::string item_status =
      "invalid todo_list format: item {} status must be pending, in_progress, completed, or "
      "blocked";
  const std::string not_array =
      "invalid todo_list format: todo_list must be an array of objects with describe and status "
      "fields";
  struct Case {
    const char* name;
    nlohmann::json arguments;
    std::string error;
  };
  // A valid item used as filler ahead of a bad one, so that some cases expect an index other than
  // 0. Passed without an array around it, it also serves as the "object" case.
  const nlohmann::json ok = {{"describe", "x"}, {"status", "pending"}};
  // The cases follow the order of the checks in ParseTodoList: parameter, array, item, describe,
  // status. Note that "null" expects the array error and not the missing-parameter one, because
  // the key is present. "status capitalised" shows that the match is case-sensitive.
  const std::vector<Case> cases = {
      {"no key", nlohmann::json::object(), "missing required parameter: todo_list"},
      {"no arguments", nullptr, "missing required parameter: todo_list"},
      {"text", {{"todo_list", "a, b"}}, not_array},
      {"null", {{"todo_list", nullptr}}, not_array},
      {"object", {{"todo_list", ok}}, not_array},
      {"item not object", {{"todo_list", {ok, "task"}}}, fmt::format(fmt::runtime(item_object), 1)},
      {"empty object",
       {{"todo_list", {nlohmann::json::object()}}},
       fmt::format(fmt::runtime(item_object), 0)},
      {"describe missing",
       {{"todo_list", {{{"status", "pending"}}}}},
       fmt::format(fmt::runtime(item_describe), 0)},
      {"describe empty",
       {{"todo_list", {{{"describe", ""}, {"status", "pending"}}}}},
       fmt::format(fmt::runtime(item_describe), 0)},
      {"describe number",
       {{"todo_list", {{{"describe", 3}, {"status", "pending"}}}}},
       fmt::format(fmt::runtime(item_describe), 0)},
      {"status done at 2",
       {{"todo_list", {ok, ok, {{"describe", "ship"}, {"status", "done"}}}}},
       fmt::format(fmt::runtime(item_status), 2)},
      {"status capitalised",
       {{"todo_list", {{{"describe", "x"}, {"status", "Pending"}}}}},
       fmt::format(fmt::runtime(item_status), 0)},
      {"status missing",
       {{"todo_list", {{{"describe", "x"}}}}},
       fmt::format(fmt::runtime(item_status), 0)},
      {"status not text",
       {{"todo_list", {{{"describe", "x"}, {"status", true}}}}},
       fmt::format(fmt::runtime(item_status), 0)},
  };

  auto todo = New();
  auto s = session::New("s", nullptr);
  auto tool = ToolFor(*todo, *s);
  // The list that has to survive each rejected call. Its content differs from that of all the
  // cases, so a wrongly stored one could not pass for it.
  const nlohmann::json first = {{"todo_list", {{{"describe", "keep me"}, {"status", "blocked"}}}}};
  ASSERT_FALSE(Call(*tool, first).is_error);
  // Subscribed only after the accepted call, so that call's own event does not disturb the check
  // for an empty queue at the end.
  auto sub = s->SubscribeEvents();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::ToolResult result = Call(*tool, c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(Text(result), c.error);
    // Checked inside the loop, so the trace names the exact case that overwrote or dropped the
    // list.
    auto stored = todo->GetTodoList(*s);
    ASSERT_NE(stored, nullptr);
    EXPECT_THAT(stored->todos, ElementsAre(TodoItem{"keep me", "blocked"}));
  }
  EXPECT_EQ(sub.events->TryRecv().status, RecvStatus::kEmpty);  // no event for a rejected call
}

TEST(Todo, AcceptsBlankDescriptionsAndIgnoresOtherKeys) {
  auto todo = New();
  auto s = session::New("s", nullptr);
  auto tool = ToolFor(*todo, *s);
  tools::ToolResult result = Call(
      *tool, {{"todo_list", {{{"describe", "  "}, {"status", "completed"}, {"owner", "me"}}}}});
  EXPECT_FALSE(result.is_error);
  EXPECT_THAT(todo->GetTodoList(*s)->todos, ElementsAre(TodoItem{"  ", "completed"}));
}

TEST(Todo, UpdatePublishesCountsAndShowsTheList) {
  auto todo = New();
  auto s = session::New("s", nullptr);
  auto tool = ToolFor(*todo, *s);
  auto sub = s->SubscribeEvents();
  tools::ToolResult result =
      Call(*tool, {{"todo_list",
                    {{{"describe", "align <reads> & count"}, {"status", "pending"}},
                     {{"describe", "plot"}, {"status", "in_progress"}},
                     {{"describe", "ask PI"}, {"status", "blocked"}}}}});
  EXPECT_FALSE(result.is_error);
  // The single space before the opening tag comes from the handler's format string, so it appears
  // on the first line of the list only.
  EXPECT_EQ(Text(result),
            "Updated todo list to:\n <current_todo_list>\n"
            "describe=align <reads> & count status=pending\n"
            "describe=plot status=in_progress\n"
            "describe=ask PI status=blocked\n"
            "</current_todo_list>\n");

  auto event = sub.events->TryRecv();
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->type, "todo.update");
  // HandleWriteTodos sets only the type and data, so the id has to be filled in when the session
  // publishes the event.
  EXPECT_EQ(event->session_id, "s");
  // Compares the whole map, so an extra or missing key fails too. A status without items is still
  // listed, as "0", and the numbers travel as decimal text.
  EXPECT_EQ(
      event->data,
      (std::map<std::string, std::string>{
          {"count", "3"},
          {"pending", "1"},
          {"in_progress", "1"},
          {"completed", "0"},
          {"blocked", "1"},
          {"todo_list",
           R"({"todos":[{"describe":"align \u003creads\u003e \u0026 count","status":"pending"},)"
           R"({"describe":"plot","status":"in_progress"},{"describe":"ask PI","status":"blocked"}]})"},
      }));
  EXPECT_EQ(todo->Summary(*s),
            (Summary{.total = 3, .pending = 1, .in_progress = 1, .completed = 0, .blocked = 1}));
}

TEST(Todo, EmptyListIsStoredButNeverShown) {
  auto todo = New();
  auto s = session::New("s", nullptr);
  auto tool = ToolFor(*todo, *s);
  auto sub = s->SubscribeEvents();
  tools::ToolResult result = Call(*tool, {{"todo_list", nlohmann::json::array()}});
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(Text(result),
            "Updated todo list to:\n <current_todo_list>\n[EMPTY]\n</current_todo_list>\n");
  auto event = sub.events->TryRecv();
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->data.at("count"), "0");
  // With no items, EncodeTodoList never reaches push_back, and its initial null is what gets
  // written.
  EXPECT_EQ(event->data.at("todo_list"), R"({"todos":null})");
  // Separates an empty list from no list at all: after an accepted call the pointer is set even
  // though there are no items.
  ASSERT_NE(todo->GetTodoList(*s), nullptr);
  EXPECT_TRUE(todo->GetTodoList(*s)->todos.empty());

  providers::Request request;
  request.AppendHistory({Msg("user", "hi")});
  ASSERT_TRUE(todo->BeforeModel(Context::Background(), *s, request));
  EXPECT_EQ(request.SystemPrompt(), std::string(kDefaultSystemPrompt) + "\n\n");
  // Still only the user's message: BeforeModel added its instruction and then returned because the
  // list has no items.
  ASSERT_EQ(request.History().size(), 1u);
}

TEST(Todo, PlacesTheListBeforeAFinalUserMessageAndAfterAToolExchange) {
  auto todo = New();
  auto s = session::New("s", nullptr);
  ASSERT_FALSE(
      Call(*ToolFor(*todo, *s), {{"todo_list", {{{"describe", "a"}, {"status", "pending"}}}}})
          .is_error);
  const std::string shown =
      "<current_todo_list>\ndescribe=a status=pending\n</current_todo_list>\n";

  // A tool call and its matching result under the id "c1". They provide both situations in which
  // the list must go last: a call still waiting for its result, and a result just delivered.
  types::Message call = Msg("assistant", "");
  call.tool_calls = {{"c1", "ls", "{}"}};
  types::Message result = Msg("tool", "");
  result.tool_result = types::ToolResult{"c1", "a.txt", true};

  struct Case {
    const char* name;
    std::vector<types::Message> history;
    std::vector<std::string> roles;  // the roles of the request's history afterwards
    size_t todo_at;
  };
  // When the user speaks last, the list goes in just before that message: three messages put it at
  // index 2, a single one at index 0. When a call or result is last, the list is appended, giving
  // index 3 after three messages and 2 after two.
  const std::vector<Case> cases = {
      {"ends with user",
       {Msg("user", "q"), Msg("assistant", "a"), Msg("user", "go")},
       {"user", "assistant", "agent", "user"},
       2},
      {"only a user message", {Msg("user", "go")}, {"agent", "user"}, 0},
      {"ends with tool result",
       {Msg("user", "go"), call, result},
       {"user", "assistant", "tool", "agent"},
       3},
      {"ends with tool calls", {Msg("user", "go"), call}, {"user", "assistant", "agent"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, since BeforeModel writes the enlarged history back into the
    // one it is given.
    providers::Request request;
    request.AppendHistory(c.history);
    ASSERT_TRUE(todo->BeforeModel(Context::Background(), *s, request));
    std::vector<std::string> roles;
    for (const auto& m : request.History()) roles.push_back(m.role);
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(request.History()[c.todo_at].content, shown);
    EXPECT_EQ(request.History()[c.todo_at], Msg("agent", shown));  // nothing else is set
  }
  EXPECT_EQ(s->HistoryLen(), 0u);  // the session's own history is untouched

  // The session does have a list at this point, yet with an empty history there is no message to
  // place it against, so only the system prompt changes.
  providers::Request empty;
  ASSERT_TRUE(todo->BeforeModel(Context::Background(), *s, empty));
  EXPECT_TRUE(empty.History().empty());
  EXPECT_FALSE(empty.SystemPrompt().empty());
}

TEST(Todo, ListsAreKeptPerSession) {
  auto todo = New();
  auto root = session::New("root", nullptr);
  // Both forks share the root's id in the first half of their key and differ in the second half,
  // their own id. That second half is what keeps siblings apart.
  auto child_a = root->Fork();
  auto child_b = root->Fork();
  EXPECT_EQ(TodoStateKey(*root), "todo_list_root_root");
  EXPECT_EQ(TodoStateKey(*child_a), "todo_list_root_" + child_a->ID());

  // Only child_a writes, so a list found under the sibling or the root would mean that their keys
  // collide.
  ASSERT_FALSE(Call(*ToolFor(*todo, *child_a),
                    {{"todo_list", {{{"describe", "a"}, {"status", "completed"}}}}})
                   .is_error);
  EXPECT_EQ(todo->Summary(*child_a).completed, 1);
  EXPECT_EQ(todo->GetTodoList(*child_b), nullptr);
  EXPECT_EQ(todo->GetTodoList(*root), nullptr);
  EXPECT_EQ(todo->Summary(*root), Summary{});

  // Removal leads back to the state before the first write, a null list and zero counts, and not
  // to a stored empty list.
  todo->RemoveTodo(*child_a);
  EXPECT_EQ(todo->GetTodoList(*child_a), nullptr);
  EXPECT_EQ(todo->Summary(*child_a), Summary{});
}

TEST(Todo, ToolOutlivesItsSessionAndTodo) {
  std::shared_ptr<const tools::Tool> tool;
  {
    auto todo = New();
    auto s = session::New("s", nullptr);
    tool = ToolFor(*todo, *s);
  }
  EXPECT_FALSE(Call(*tool, {{"todo_list", nlohmann::json::array()}}).is_error);
}

// Through the agent loop: the model writes a list, and the next model call
// sees it after the tool result, with the instruction in the system prompt.
TEST(Todo, WorksAsASessionHookOfTheAgent) {
  auto client = std::make_shared<testing::FakeClient>();
  // The two scripted turns match the two requests expected below: the tool call makes the agent
  // return to the model with the result, and the plain text then ends the loop.
  client->Push(testing::FakeTurn().Call(
      "c1", "write_todos", R"({"todo_list":[{"describe":"count reads","status":"in_progress"}]})"));
  client->Push(testing::FakeTurn().Text("done"));
  auto agent = agents::New(client);
  auto todo = New();
  auto s = session::New("s", client);
  s->RegisterHook(todo);

  agents::Request request;
  request.session = s;
  request.user_message = "count the reads";
  {
    agents::Response response = agent->Chat(Context::Background(), std::move(request));
    // Reads the response to its end before the requests recorded by the client are examined, so
    // both model calls have been made by then.
    agents::ContentResult all = agents::ReadAllContent(Context::Background(), response);
    ASSERT_FALSE(all.error.has_value()) << all.error->message();
    EXPECT_EQ(all.text, "done");
  }
  auto requests = client->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].SystemPrompt(), HasSubstr("<write_todos>"));
  ASSERT_FALSE(requests[1].History().empty());
  EXPECT_EQ(requests[0].History().back().role, "user");  // no list yet
  // The second request's history ends with the tool result, so BeforeModel appends the list after
  // it and the "agent" message is the last one.
  EXPECT_EQ(requests[1].History().back().role, "agent");
  EXPECT_THAT(requests[1].History().back().content, HasSubstr("describe=count reads"));
  // BeforeModel edits only the request's copy of the history. A list that leaked into the session
  // would turn up here as an "agent" message.
  for (const auto& m : s->GetHistory()) EXPECT_NE(m.role, "agent");
  EXPECT_EQ(todo->Summary(*s).in_progress, 1);
}

}  // namespace
}  // namespace korvanth::core::planning
