#include "core/agents/agent.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "core/agents/model_call.h"
#include "core/agents/prompts.h"
#include "core/agents/tool_calls.h"
#include "core/providers/wait_notice.h"
#include "core/session/hooks.h"
#include "core/session/session.h"
#include "core/tracing/tracing.h"
#include "core/types/event.h"
#include "util/logging/logger.h"
#include "util/scope.h"
#include "util/text.h"
#include "util/thread_group.h"

namespace korvanth::core::agents {

namespace {

constexpr std::array<std::string_view, 10> kMaxTokensTexts = {
    "exceed max message tokens",   "max_tokens",
    "context_length_exceeded",     "token limit",
    "maximum context length",      "maximum model length",
    "prompt is too long",          "prompt 超长",
    "input token length too long", "exceeds the model specification"};

std::vector<std::string> NamesOf(const ToolList& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& tool : tools) names.push_back(tool->name);
  return names;
}

// The request's tools, then the agent's tools whose names no request tool
// has; and the names of the request tools that override an agent tool.
std::pair<ToolList, std::vector<std::string>> MergeTools(const ToolList& request,
                                                         const ToolList& agent) {
  std::set<std::string_view> request_names;
  for (const auto& tool : request) request_names.insert(tool->name);
  std::set<std::string_view> agent_names;
  for (const auto& tool : agent) agent_names.insert(tool->name);
  ToolList merged = request;
  for (const auto& tool : agent) {
    if (!request_names.contains(tool->name)) merged.push_back(tool);
  }
  std::vector<std::string> overridden;
  for (const auto& tool : request) {
    if (agent_names.contains(tool->name)) overridden.push_back(tool->name);
  }
  return {std::move(merged), std::move(overridden)};
}

ToolList WithoutNull(ToolList tools) {
  std::erase(tools, nullptr);
  return tools;
}

// The threads an agent runs its chat loops on. Starting a thread costs more
// than a whole turn against a fast model, so a thread that ends a loop waits
// for the next one, and leaves after kIdleLifetime without one.
class ReactLoopThreads {
 public:
  static constexpr Duration kIdleLifetime = std::chrono::seconds(30);
  static constexpr std::chrono::nanoseconds kHandOffSpin = std::chrono::microseconds(50);

  ReactLoopThreads() = default;
  ReactLoopThreads(const ReactLoopThreads&) = delete;
  ReactLoopThreads& operator=(const ReactLoopThreads&) = delete;
  // Lets the threads run what is queued, then ends and joins them.
  ~ReactLoopThreads() {
    std::list<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.splice(threads.end(), running_);
      threads.splice(threads.end(), left_);
    }
    work_cv_.notify_all();
    // The list's end joins every thread. None of them is this one: a loop
    // thread never ends its own agent, since the responses keep the agent
    // alive until their loops are done and a task holds no owner of it.
  }

  // Runs the task on a waiting thread, or on a new one when none waits.
  void Run(std::function<void()> task) {
    // Threads that left for idleness; joined outside the lock (they only
    // return).
    std::list<std::jthread> left;
    {
      std::lock_guard lock(mu_);
      left.swap(left_);
      tasks_.push_back(std::move(task));
      queued_.store(tasks_.size(), std::memory_order_relaxed);
      if (waiting_ < tasks_.size()) {
        running_.emplace_back();
        const auto self = std::prev(running_.end());
        *self = std::jthread([this, self] { Work(self); });
        return;
      }
    }
    // Outside the lock, or the woken thread would wake only to wait for it.
    work_cv_.notify_one();
  }

 private:
  void Work(std::list<std::jthread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_relaxed);
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) return;
      ++waiting_;
      // The caller that reads an answer often asks for the next one within
      // microseconds; a thread that looks for it a little while is handed
      // it without being put to sleep and woken.
      lock.unlock();
      SpinUntil(kHandOffSpin, [this] { return queued_.load(std::memory_order_relaxed) != 0; });
      lock.lock();
      const bool woken =
          work_cv_.wait_for(lock, kIdleLifetime, [this] { return stopping_ || !tasks_.empty(); });
      --waiting_;
      if (!woken) {
        left_.splice(left_.end(), running_, self);
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::atomic<std::size_t> queued_{0};       // tasks_.size(), for looking without mu_
  std::size_t waiting_ = 0;                  // threads waiting for a task; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::list<std::jthread> running_;          // guarded by mu_
  std::list<std::jthread> left_;             // idle too long, to be joined; guarded by mu_
};

class React final : public Agent, public std::enable_shared_from_this<React> {
 public:
  React(std::shared_ptr<providers::Client> llm, Option option)
      : llm_(std::move(llm)),
        tools_(WithoutNull(option.tools)),
        option_(std::move(option)),
        log_(util::logging::New("react")) {
    option_.system_prompt = BuildSystemPrompt(option_.system_prompt);
    if (option_.max_loop_times == 0) option_.max_loop_times = kDefaultMaxLoopTimes;
  }

  Response Chat(const Context& ctx, Request request) override;

 private:
  // What one loop thread works with.
  struct Loop {
    Context ctx{};  // carries the "agent.react.chat" span
    std::shared_ptr<session::Session> session{};
    std::shared_ptr<ResponseQueues> response{};
    ToolList request_tools{};
    Metadata metadata{};
    // The length of the history once the request's message was in it.
    std::size_t question_end = 0;
  };

  void ReactLoop(const Loop& loop);
  // Decides what follows a failed turn: true to run the next turn, false to
  // end (the error, if it ends the loop with one, is on the response).
  bool AfterFailedTurn(const Loop& loop, const Error& err, int64_t& loop_times);
  // Ends the loop with `err`; a request that got no answer at all takes its
  // message back out of the history.
  void FailLoop(const Loop& loop, const Error& err);
  void Finish(const Loop& loop, int64_t loop_times, Duration elapsed);

  const std::shared_ptr<providers::Client> llm_;
  const ToolList tools_;
  Option option_;
  const std::shared_ptr<util::logging::Logger> log_;
  ReactLoopThreads loops_;
  // Tool handlers cut off by cancellation run on here, so that dropping a
  // response never waits for one that ignores its context. Last member:
  // joined before the rest goes.
  util::ThreadGroup handlers_;
};

Response React::Chat(const Context& ctx, Request request) {
  Response response;
  std::shared_ptr<session::Session> session =
      request.session ? request.session : session::New(types::NewID(), llm_);
  auto [loop_ctx, cancel] = WithCancel(ctx);
  auto [chat_ctx, span] =
      tracing::Start(loop_ctx, "agent.react.chat", tracing::WithAttributesOf([&session] {
                       return std::vector{tracing::String("session.id", session->ID()),
                                          tracing::String("session.root_id", session->RootID())};
                     }));

  if (auto status = session->RunBeforeAgent(chat_ctx, &request); !status) {
    span->End();
    cancel();
    response.Fail(status.error());
    return response;
  }

  types::Message message{
      .image = request.image, .images = request.images, .metadata = request.metadata};
  if (!request.agent_message.empty()) {
    message.role = types::kRoleAgent;
    message.content = request.agent_message;
  } else {
    message.role = types::kRoleUser;
    message.content = request.user_message;
  }
  session->AppendMessage(message);
  const std::size_t question_end = session->HistoryLen();
  const std::string first_line(util::logging::FirstLine(message.content));
  session->PublishEvent(
      types::Event{.type = types::kEventAgentStart, .data = {{"message", first_line}}});
  log_->Infow("handle request", "message", first_line, "session", session->ID());

  Loop loop{.ctx = chat_ctx,
            .session = std::move(session),
            .response = response.queues(),
            .request_tools = WithoutNull(std::move(request.tools)),
            .metadata = std::move(request.metadata),
            .question_end = question_end};
  // The response keeps the agent alive until the loop is done with it.
  auto done = std::make_shared<ProducerDone>();
  response.Adopt(done, cancel, shared_from_this());
  loops_.Run([this, loop = std::move(loop), span, done]() mutable {
    const std::shared_ptr<ResponseQueues> queues = loop.response;
    {
      // Let go of the session and the context before the response hears
      // that the loop is done, as the end of a thread of its own would.
      const Loop mine = std::move(loop);
      ReactLoop(mine);
    }
    span->End();
    done->Finish();
    // Closed last, after everything else the loop does: a reader that finds
    // the answer complete and drops the response then never waits.
    queues->Close();
  });
  return response;
}

void React::ReactLoop(const Loop& loop) {
  auto [merged, overridden] = MergeTools(loop.request_tools, tools_);
  RecordToolsSnapshot(loop.ctx, "agent.react.tools_input", *loop.session,
                      {{"request", NamesOf(loop.request_tools)},
                       {"agent", NamesOf(tools_)},
                       {"merged", NamesOf(merged)},
                       {"overridden", overridden}});
  const SteadyClock::time_point start = SteadyClock::now();
  int64_t loop_times = 0;
  ScopeExit finish([&] { Finish(loop, loop_times, SteadyClock::now() - start); });

  const Turn turn{.llm = llm_,
                  .system_prompt = option_.system_prompt,
                  .stream_idle_timeout = option_.stream_idle_timeout,
                  .log = log_,
                  .session = loop.session,
                  .response = loop.response,
                  .tools = std::move(merged),
                  .metadata = loop.metadata,
                  .stray = handlers_};
  while (!loop.ctx.IsDone()) {
    Result<bool> keep_going = turn.DoAct(loop.ctx, option_.max_loop_times - loop_times);
    if (!keep_going) {
      if (!AfterFailedTurn(loop, keep_going.error(), loop_times)) return;
      continue;
    }
    if (!*keep_going) return;
    if (++loop_times > option_.max_loop_times) {
      log_->Warnw("too many loop times exceeded", "session", loop.session->ID());
      return;
    }
  }
  // Ended between turns (or before the first): the answer is cut short, and
  // a reader on another context must not take it for a complete one.
  loop.response->Fail(loop.ctx.Err().value_or(Error(kCanceled)));
}

bool React::AfterFailedTurn(const Loop& loop, const Error& err, int64_t& loop_times) {
  session::Session& session = *loop.session;
  if (IsMaxTokensError(err)) {
    const int64_t before = session::Session::CountTokens(session.GetHistory());
    auto compacted = session.CompactHistory(loop.ctx);
    if (compacted) {
      // The same request would only overflow again; and a retry is a turn
      // like any other, or an overflow that compaction cannot cure would
      // loop for ever.
      const bool shrunk = session::Session::CountTokens(session.GetHistory()) < before;
      if (shrunk && ++loop_times <= option_.max_loop_times) return true;
      FailLoop(loop, err);
      return false;
    }
    log_->Warnw("failed to compact history", "error", compacted.error().message());
  }
  if (IsStreamIdleTimeout(err)) {
    log_->Warnw("stream idle timeout, retrying", "session", session.ID(), "loopTimes", loop_times,
                "error", err);
    session.PublishEvent(
        types::Event{.type = types::kEventModelTimeout, .data = {{"timeout", err.message()}}});
    if (++loop_times <= option_.max_loop_times) {
      providers::TellWait(loop.ctx, fmt::format("model: {}; asking again now", err.message()));
      return true;
    }
  }
  FailLoop(loop, err);
  return false;
}

void React::FailLoop(const Loop& loop, const Error& err) {
  session::Session& session = *loop.session;
  // A question the model never answered (the call was refused: a wrong
  // model, a bad key, a rate limit) would otherwise stand twice in a row
  // once it is asked again. Kept when anything came after it, and when the
  // turn was cancelled: what a cut-short turn received stays.
  if (!loop.ctx.IsDone() && loop.question_end > 0 && session.HistoryLen() == loop.question_end) {
    std::vector<types::Message> history = session.GetHistory();
    history.pop_back();
    if (Status st = session.ReplaceHistoryDurably(std::move(history)); !st) {
      log_->Warnw("failed to take back an unanswered message", "session", session.ID(), "error",
                  st.error().message());
    }
  }
  loop.response->Fail(err);
}

void React::Finish(const Loop& loop, int64_t loop_times, Duration elapsed) {
  const std::string elapsed_text = FormatDuration(elapsed);
  if (auto span = tracing::SpanFromContext(loop.ctx); span->IsRecording()) {
    span->SetAttributes(
        {tracing::Int("loop_times", loop_times), tracing::String("elapsed", elapsed_text)});
  }
  int64_t max_tokens = 0;
  if (auto* p = dynamic_cast<providers::MaxOutputTokensProvider*>(llm_.get())) {
    max_tokens = p->MaxOutputTokens();
  }
  log_->Infow("react loop finish", "loopTimes", loop_times, "maxLoopTimes", option_.max_loop_times,
              "maxTokens", max_tokens, "session", loop.session->ID(), "elapsed", elapsed);
  loop.session->PublishEvent(types::Event{
      .type = types::kEventAgentFinish,
      .data = {{"loop_times", std::to_string(loop_times)}, {"elapsed", elapsed_text}}});
}

}  // namespace

bool IsMaxTokensError(const Error& err) {
  const std::string text = ToLower(err.message());
  for (std::string_view needle : kMaxTokensTexts) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

OptionFunc WithSystemPrompt(std::string prompt) {
  return [prompt = std::move(prompt)](Option& o) { o.system_prompt = prompt; };
}

OptionFunc WithMaxLoopTimes(int64_t max_loop_times) {
  return [max_loop_times](Option& o) { o.max_loop_times = max_loop_times; };
}

OptionFunc WithStreamIdleTimeout(Duration timeout) {
  return [timeout](Option& o) { o.stream_idle_timeout = timeout; };
}

OptionFunc WithTools(ToolList tools) {
  return [tools = std::move(tools)](Option& o) { o.tools = tools; };
}

std::shared_ptr<Agent> New(std::shared_ptr<providers::Client> llm, Option option) {
  return std::make_shared<React>(std::move(llm), std::move(option));
}

std::shared_ptr<Agent> New(std::shared_ptr<providers::Client> llm,
                           const std::vector<OptionFunc>& options) {
  Option option;
  for (const OptionFunc& apply : options) {
    if (apply) apply(option);
  }
  return New(std::move(llm), std::move(option));
}

}  // namespace korvanth::core::agents
