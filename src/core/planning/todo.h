// The planning hook: a to-do list per session that the model writes with the
// "write_todos" tool and is shown before every model call.
//
//   auto todo = planning::New({});
//   session->RegisterHook(todo);   // before_agent adds the tool,
//                                  // before_model adds the instruction and the list
//
// Lists live in memory for the lifetime of the Todo (and of any write_todos
// tool it has handed out); nothing is written to disk and the list shown to
// the model never enters the session's history. A child session and its
// root have separate lists.
//
// Every member is safe to call from any thread.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/request.h"
#include "core/session/hooks.h"
#include "core/session/session.h"
#include "core/tools/tool.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::core::planning {

// The statuses a to-do item may have (exact, case-sensitive).
inline constexpr char kStatusPending[] = "pending";
inline constexpr char kStatusInProgress[] = "in_progress";
inline constexpr char kStatusCompleted[] = "completed";
// Needs user input, approval, an external system or another dependency.
inline constexpr char kStatusBlocked[] = "blocked";

inline constexpr char kWriteTodosToolName[] = "write_todos";

// The built-in planning instruction and tool description (defined in
// prompts.cpp).
extern const char kDefaultSystemPrompt[];
extern const char kDefaultTaskDescribePrompt[];

struct Option {
  // Added to the system prompt of every model request; empty selects
  // kDefaultSystemPrompt.
  std::string system_prompt{};
  // The description of the write_todos tool; empty selects
  // kDefaultTaskDescribePrompt.
  std::string task_describe_prompt{};
};

struct TodoItem {
  std::string describe{};  // the task and how its outcome is judged
  std::string status{};    // one of the kStatus... texts

  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

struct TodoList {
  std::vector<TodoItem> todos{};

  friend bool operator==(const TodoList&, const TodoList&) = default;
};

struct Summary {
  int total = 0;
  int pending = 0;
  int in_progress = 0;
  int completed = 0;
  int blocked = 0;

  friend bool operator==(const Summary&, const Summary&) = default;
};

// True exactly for the four statuses.
bool IsTodoStatus(std::string_view status);

// The text that shows a list to the model, every line ending in a line feed:
//   <current_todo_list>
//   describe=<describe> status=<status>      (or [EMPTY] for no items)
//   </current_todo_list>
std::string DisplayTodoList(const TodoList& list);

// {"todos":[{"describe":"...","status":"..."}]}, compact, with `<`, `>` and
// `&` escaped; a list without items is {"todos":null}.
std::string EncodeTodoList(const TodoList& list);

// "todo_list_<root id>_<session id>" (the same identifier twice for a root).
std::string TodoStateKey(const session::Session& session);

class Todo final : public session::BeforeAgentHook, public session::BeforeModelHook {
 public:
  // Empty texts in the option take the defaults (as New does).
  explicit Todo(Option option);
  Todo(const Todo&) = delete;
  Todo& operator=(const Todo&) = delete;

  // Appends a new write_todos tool bound to this session to the request's
  // tools (a null request is left alone). The tool shares this Todo's lists
  // and may outlive it. Never fails.
  Status BeforeAgent(const Context& ctx, session::Session& session,
                     session::AgentRequest* request) override;

  // Appends the planning instruction to the request's system prompt; then,
  // when the session has a non-empty list and the request's history is not
  // empty, shows the list as an "agent" message in the request's history:
  // after the last message when that is a tool result or carries tool calls,
  // else just before it. The session's own history is not changed. Never
  // fails.
  Status BeforeModel(const Context& ctx, session::Session& session,
                     providers::Request& request) override;

  // The session's current list, or null before its first accepted
  // write_todos call. A stored list is never changed, so the result may be
  // kept.
  std::shared_ptr<const TodoList> GetTodoList(const session::Session& session) const;
  // Forgets the session's list.
  void RemoveTodo(const session::Session& session);
  // The counts per status of the session's list; all zeros without a list.
  ::korvanth::core::planning::Summary Summary(const session::Session& session) const;

  // The write_todos tool acting on the list stored under `key`, publishing its
  // events on `session` (skipped once that session is gone). BeforeAgent
  // uses it; exposed for tests of the handler.
  tools::Tool NewWriteTodosTool(std::string key, std::weak_ptr<session::Session> session) const;

 private:
  // The lists, shared with every tool handed out.
  struct Store {
    mutable std::shared_mutex mu;
    std::map<std::string, std::shared_ptr<const TodoList>> lists;  // guarded by mu

    std::shared_ptr<const TodoList> Get(const std::string& key) const;
    void Put(const std::string& key, std::shared_ptr<const TodoList> list);
    void Remove(const std::string& key);
  };

  static korvanth::Result<tools::ToolResult> HandleWriteTodos(
      Store& store, const std::string& key, const std::weak_ptr<session::Session>& session,
      const tools::Request& request);

  const Option opt_;
  const std::shared_ptr<Store> store_;
};

// A Todo with the options, where empty texts take the defaults. Never fails.
std::shared_ptr<Todo> New(Option option = {});

}  // namespace korvanth::core::planning
