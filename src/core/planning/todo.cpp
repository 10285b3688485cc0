#include "core/planning/todo.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <variant>

#include "core/types/event.h"
#include "core/types/message.h"
#include "util/json.h"

namespace korvanth::core::planning {
namespace {

constexpr char kTodoListParam[] = "todo_list";

constexpr char kTodoListDescription[] =
    "A list of tasks, each task is an object with 'describe' and 'status' fields. 'describe' is "
    "the task description, 'status' is the current state: pending, in_progress, completed, or "
    "blocked. Use blocked instead of encoding blockers in the task description.";
constexpr char kDescribeDescription[] =
    "Describe the task to be performed and how to determine the task's outcome in one sentence.";
constexpr char kStatusDescription[] =
    "Task status: pending, in_progress, completed, or blocked. Use blocked when progress requires "
    "user input, approval, an external system, or another dependency.";

// The braces lean on nlohmann's rule that a list made up of pairs led by a string becomes an
// object and any other list an array. So {"describe", "status"} stays an array of two names, while
// the {"type", ...} pairs form objects.
nlohmann::json TodoItemSchema() {
  return {
      {"type", "object"},
      {"required", {"describe", "status"}},
      {"properties",
       {
           {"describe", {{"type", "string"}, {"description", kDescribeDescription}}},
           {"status",
            {{"type", "string"},
             {"description", kStatusDescription},
             {"enum", {kStatusPending, kStatusInProgress, kStatusCompleted, kStatusBlocked}}}},
       }},
  };
}

// The list the arguments describe, or the error text for the model.
std::variant<TodoList, std::string> ParseTodoList(const nlohmann::json& arguments) {
  // Stays null both when the arguments are no object and when the key is absent, so the two share
  // one error. An explicit null value is found and gets the array error instead.
  const nlohmann::json* raw = nullptr;
  if (arguments.is_object()) {
    if (auto it = arguments.find(kTodoListParam); it != arguments.end()) raw = &*it;
  }
  if (raw == nullptr) return std::string("missing required parameter: todo_list");
  if (!raw->is_array()) {
    return std::string(
        "invalid todo_list format: todo_list must be an array of objects with describe and "
        "status fields");
  }
  TodoList list;
  list.todos.reserve(raw->size());
  // The first bad item ends the parse, and its zero-based index goes into the message: a wrong
  // status in the third item reports "item 2". The partly filled list is dropped.
  for (size_t i = 0; i < raw->size(); ++i) {
    const nlohmann::json& item = (*raw)[i];
    if (!item.is_object() || item.empty()) {
      return fmt::format(
          "invalid todo_list format: item {} must be a non-empty object with describe and status "
          "fields",
          i);
    }
    auto describe = item.find("describe");
    // The order matters: get_ref throws on a value that is not a string, so the type test has to
    // come first. Only zero length is refused; a describe of two spaces passes.
    if (describe == item.end() || !describe->is_string() ||
        describe->get_ref<const std::string&>().empty()) {
      return fmt::format("invalid todo_list format: item {} requires a non-empty describe string",
                         i);
    }
    auto status = item.find("status");
    if (status == item.end() || !status->is_string() ||
        !IsTodoStatus(status->get_ref<const std::string&>())) {
      return fmt::format(
          "invalid todo_list format: item {} status must be pending, in_progress, completed, or "
          "blocked",
          i);
    }
    // Only these two fields are copied, so other keys in the item vanish here.
    list.todos.push_back(
        {.describe = describe->get<std::string>(), .status = status->get<std::string>()});
  }
  return list;
}

::korvanth::core::planning::Summary Count(const TodoList& list) {
  ::korvanth::core::planning::Summary summary;
  // Taken from the size and not from the branches below. It equals the sum of the four counts only
  // while each status is one of the four, which ParseTodoList ensures for stored lists.
  summary.total = static_cast<int>(list.todos.size());
  for (const TodoItem& item : list.todos) {
    if (item.status == kStatusPending) {
      ++summary.pending;
    } else if (item.status == kStatusInProgress) {
      ++summary.in_progress;
    } else if (item.status == kStatusCompleted) {
      ++summary.completed;
    } else if (item.status == kStatusBlocked) {
      ++summary.blocked;
    }
  }
  return summary;
}

}  // namespace

bool IsTodoStatus(std::string_view status) {
  return status == kStatusPending || status == kStatusInProgress || status == kStatusCompleted ||
         status == kStatusBlocked;
}

std::string DisplayTodoList(const TodoList& list) {
  std::string out = "<current_todo_list>\n";
  if (list.todos.empty()) out += "[EMPTY]\n";
  for (const TodoItem& item : list.todos) {
    out += fmt::format("describe={} status={}\n", item.describe, item.status);
  }
  out += "</current_todo_list>\n";
  return out;
}

std::string EncodeTodoList(const TodoList& list) {
  // Starts as JSON null and turns into an array at the first push_back, which is how a list
  // without items ends up as null. ordered_json keeps describe ahead of status in the output.
  nlohmann::ordered_json todos = nullptr;
  for (const TodoItem& item : list.todos) {
    todos.push_back(nlohmann::ordered_json{{"describe", item.describe}, {"status", item.status}});
  }
  return EncodeJSON(nlohmann::ordered_json{{"todos", std::move(todos)}});
}

std::string TodoStateKey(const session::Session& session) {
  return fmt::format("todo_list_{}_{}", session.RootID(), session.ID());
}

// --- Store -------------------------------------------------------------------

std::shared_ptr<const TodoList> Todo::Store::Get(const std::string& key) const {
  // Readers share the lock. The returned pointer is a copy that co-owns the list, so it stays
  // valid after a later Put or Remove.
  std::shared_lock lock(mu);
  auto it = lists.find(key);
  return it == lists.end() ? nullptr : it->second;
}

void Todo::Store::Put(const std::string& key, std::shared_ptr<const TodoList> list) {
  std::unique_lock lock(mu);
  // Swaps the pointer and leaves the old list as it was, so a caller still holding that one sees
  // no change.
  lists[key] = std::move(list);
}

void Todo::Store::Remove(const std::string& key) {
  std::unique_lock lock(mu);
  lists.erase(key);
}

// --- Todo --------------------------------------------------------------------

namespace {
// Each text is defaulted on its own, so a caller may override one and keep the other. This runs
// before opt_ is initialised because opt_ is const.
Option WithDefaults(Option option) {
  if (option.system_prompt.empty()) option.system_prompt = kDefaultSystemPrompt;
  if (option.task_describe_prompt.empty()) {
    option.task_describe_prompt = kDefaultTaskDescribePrompt;
  }
  return option;
}
}  // namespace

Todo::Todo(Option option)
    : opt_(WithDefaults(std::move(option))), store_(std::make_shared<Store>()) {}

std::shared_ptr<Todo> New(Option option) { return std::make_shared<Todo>(std::move(option)); }

Status Todo::BeforeAgent(const Context&, session::Session& session,
                         session::AgentRequest* request) {
  if (request == nullptr) return {};
  // The key is fixed now, while the session is at hand. The weak pointer keeps a long-held tool
  // from prolonging the session's life.
  auto tool = std::make_shared<tools::Tool>(
      NewWriteTodosTool(TodoStateKey(session), session.weak_from_this()));
  request->AppendTools({std::move(tool)});
  return {};
}

Status Todo::BeforeModel(const Context&, session::Session& session, providers::Request& request) {
  // Comes before the early returns, so the instruction is sent even when there is no list to show.
  request.AppendSystemPrompt({opt_.system_prompt});
  std::shared_ptr<const TodoList> list = store_->Get(TodoStateKey(session));
  if (list == nullptr || list->todos.empty()) return {};
  std::vector<types::Message> history = request.History();
  if (history.empty()) return {};

  types::Message todo_message;
  todo_message.role = types::kRoleAgent;
  todo_message.content = DisplayTodoList(*list);

  // The newest message (usually the user's) stays last, unless the turn is
  // in the middle of a tool exchange, where nothing may come between a call
  // and its result.
  const types::Message& last = history.back();
  // `last` points into history and must not be used after either insertion, since both may move
  // the elements.
  if (last.role == types::kRoleTool || last.IsToolCall()) {
    history.push_back(std::move(todo_message));
  } else {
    // With user, assistant, user the list lands at index 2 and the final user message moves to 3.
    // With a single message, end() - 1 is begin(), so the list comes first.
    history.insert(history.end() - 1, std::move(todo_message));
  }
  request.SetHistory(std::move(history));
  return {};
}

std::shared_ptr<const TodoList> Todo::GetTodoList(const session::Session& session) const {
  return store_->Get(TodoStateKey(session));
}

void Todo::RemoveTodo(const session::Session& session) { store_->Remove(TodoStateKey(session)); }

::korvanth::core::planning::Summary Todo::Summary(const session::Session& session) const {
  std::shared_ptr<const TodoList> list = store_->Get(TodoStateKey(session));
  return list == nullptr ? ::korvanth::core::planning::Summary{} : Count(*list);
}

tools::Tool Todo::NewWriteTodosTool(std::string key,
                                    std::weak_ptr<session::Session> session) const {
  std::shared_ptr<Store> store = store_;
  return tools::NewTool(
      kWriteTodosToolName, tools::kReadOnly, tools::WithDescription(opt_.task_describe_prompt),
      tools::WithArray(kTodoListParam, tools::Required(), tools::Description(kTodoListDescription),
                       tools::Items(TodoItemSchema())),
      tools::WithToolHandler([store, key = std::move(key), session = std::move(session)](
                                 const Context&, const tools::Request& request) {
        return HandleWriteTodos(*store, key, session, request);
      }));
}

korvanth::Result<tools::ToolResult> Todo::HandleWriteTodos(
    Store& store, const std::string& key, const std::weak_ptr<session::Session>& session,
    const tools::Request& request) {
  auto parsed = ParseTodoList(request.arguments);
  // A rejected call returns before Put and before the event. The error travels as an ordinary tool
  // result, so the model can read it.
  if (auto* error = std::get_if<std::string>(&parsed)) {
    return tools::NewToolResultError(std::move(*error));
  }
  auto list = std::make_shared<const TodoList>(std::move(std::get<TodoList>(parsed)));
  store.Put(key, list);

  const ::korvanth::core::planning::Summary counts = Count(*list);
  // Holds the session alive while publishing. If it is already gone, only the event is skipped;
  // the list is still stored and the reply returned.
  if (std::shared_ptr<session::Session> owner = session.lock()) {
    types::Event event;
    event.type = types::kEventTodoUpdate;
    event.data = {
        {"count", std::to_string(counts.total)},
        {"pending", std::to_string(counts.pending)},
        {"in_progress", std::to_string(counts.in_progress)},
        {"completed", std::to_string(counts.completed)},
        {"blocked", std::to_string(counts.blocked)},
        {"todo_list", EncodeTodoList(*list)},
    };
    owner->PublishEvent(std::move(event));
  }
  return tools::NewToolResultText(
      fmt::format("Updated todo list to:\n {}", DisplayTodoList(*list)));
}

}  // namespace korvanth::core::planning
