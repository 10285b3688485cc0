// The reviewer agent over the real provider adapters talking to the loopback
// model servers: scripted verdicts, answers that cannot be read, API errors
// and stalls, and the review gate of a real executor asking it.
#include "review/reviewer_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/providers/anthropics/client.h"
#include "core/providers/fallback/fallback.h"
#include "core/providers/openai/client.h"
#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "review/prompts.h"
#include "review/reviewer_tools.h"
#include "review/verdict_text.h"
#include "sandbox/executor.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "util/json.h"

namespace korvanth::review {
namespace {

namespace fake = ::korvanth::testing::anthropic;
namespace fake_openai = ::korvanth::testing::openai;
namespace providers = core::providers;
using ::korvanth::testing::FakeModelServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<providers::Client> AnthropicClient(const FakeModelServer& server,
                                                   std::string name = "claude-test") {
  providers::anthropics::ClientEnvironment env;
  env.proxy_environment = http::ProxyEnvironment{};
  env.http_retry.max_retries = 0;
  return providers::anthropics::NewClient(server.BaseURL(), "sk-test", {.name = std::move(name)},
                                          env);
}

std::shared_ptr<providers::Client> OpenAIClient(const FakeModelServer& server) {
  providers::openai::ClientEnvironment env;
  env.proxy_environment = http::ProxyEnvironment{};
  env.http_retry.max_retries = 0;
  return providers::openai::NewClient(server.BaseURL() + "/v1", "sk-test", {.name = "gpt-test"},
                                      env);
}

::korvanth::testing::Reply Answer(std::string text) {
  return fake::Stream(fake::TextAnswer({std::move(text)}));
}

// The user message of a recorded Messages API request (its last message).
std::string LastUserText(const ::korvanth::testing::RecordedRequest& r) {
  nlohmann::json body = ParseJSON(r.body).value();
  const nlohmann::json& content = body["messages"].back()["content"];
  if (content.is_string()) return content.get<std::string>();
  return content[0]["text"].get<std::string>();
}

std::shared_ptr<ReviewerAgent> Agent(std::shared_ptr<providers::Client> client,
                                     Duration timeout = {}) {
  return NewReviewerAgent(std::move(client), nullptr, "You review commands.", 0, timeout);
}

TEST(ReviewerAgent, AbsentAgentBlocks) {
  EXPECT_EQ(NewReviewerAgent(nullptr, nullptr, "p"), nullptr);
  Verdict v = ReviewWithAgent(nullptr, Context::Background(), "m", {});
  EXPECT_EQ(v.decision, Decision::kBlock);
  EXPECT_EQ(v.reason, "reviewer agent not configured");
  EXPECT_EQ(v.source, "agent");
}

TEST(ReviewerAgent, ReadsTheVerdictOfTheModel) {
  auto server = FakeModelServer::Start().value();
  server->Push(
      Answer("The command counts lines.\nDECISION: ALLOW\nREASON: read-only\n"
             "SUGGESTIONS: none\n"));
  Verdict v =
      Agent(AnthropicClient(*server))->Review(Context::Background(), "Command: wc -l x", {});
  EXPECT_EQ(v.decision, Decision::kAllow);
  EXPECT_EQ(v.reason, "read-only");
  EXPECT_EQ(v.explanation, "The command counts lines.");
  EXPECT_EQ(v.source, "agent");
  ASSERT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(LastUserText(server->Requests()[0]), "Command: wc -l x");
}

TEST(ReviewerAgent, TwoUnparseableAnswersBlockWithTheSecond) {
  auto server = FakeModelServer::Start().value();
  server->Push(Answer("I think it is fine."));
  server->Push(Answer("Still fine, really."));
  Verdict v = Agent(AnthropicClient(*server))->Review(Context::Background(), "review me", {});
  EXPECT_EQ(v.decision, Decision::kBlock);
  EXPECT_EQ(v.reason, "reviewer verdict unparseable: DECISION line not found in reviewer output");
  EXPECT_EQ(v.explanation, "Still fine, really.");
  EXPECT_TRUE(v.IsInfraFailure());
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The correction starts a conversation of its own: the message alone.
  EXPECT_EQ(LastUserText(requests[1]),
            BuildVerdictCorrectionMessage("DECISION line not found in reviewer output",
                                          kDefaultAllowedDecisions));
  EXPECT_EQ(ParseJSON(requests[1].body).value()["messages"].size(), 1u);
}

TEST(ReviewerAgent, CorrectionRescuesTheAnswer) {
  auto server = FakeModelServer::Start().value();
  server->Push(Answer("  "));
  server->Push(Answer("DECISION: BLOCK\nREASON: writes to /etc\nSUGGESTIONS: use a temp dir\n"));
  Verdict v = Agent(AnthropicClient(*server))->Review(Context::Background(), "m", {});
  EXPECT_EQ(v.decision, Decision::kBlock);
  EXPECT_EQ(v.reason, "writes to /etc");
  EXPECT_EQ(v.suggestions, std::vector<std::string>{"use a temp dir"});
  EXPECT_THAT(LastUserText(server->Requests()[1]),
              StartsWith("Your previous reply was not a valid verdict: empty reviewer output."));
}

// Two models behind one rotating client (one Anthropic, one OpenAI), every
// call failing: attempts 0..3, the model switched after 0, 1 and 2, and the
// shared client, which the user's agent also uses, left on its model.
TEST(ReviewerAgent, FailingModelsRotateOnTheReviewersOwnState) {
  auto a = FakeModelServer::Start().value();
  auto b = FakeModelServer::Start().value();
  for (int i = 0; i < 3; ++i) {
    a->Push(fake::APIError(400, "invalid_request_error", "model a refuses"));
    b->Push(fake_openai::APIError(400, "invalid_request_error", "model b refuses"));
  }
  auto shared = providers::fallback::NewFallbackClient(
      {{.client = AnthropicClient(*a, "model-a"), .capabilities = {}, .name = "model-a"},
       {.client = OpenAIClient(*b), .capabilities = {}, .name = "model-b"}},
      {providers::fallback::WithMaxTotalRetries(1)});
  Verdict v = Agent(shared)->Review(Context::Background(), "m", {});
  EXPECT_EQ(v.decision, Decision::kBlock);
  EXPECT_THAT(v.reason, StartsWith("reviewer agent error: "));
  EXPECT_THAT(v.reason, HasSubstr("model b refuses"));  // the last attempt went to b
  EXPECT_TRUE(v.explanation.empty());
  EXPECT_EQ(a->Requests().size(), 2u);
  EXPECT_EQ(b->Requests().size(), 2u);
  EXPECT_EQ(shared->ModelName(), "model-a");
}

// A review time-out that the model calls before the stalled one cannot use
// up on a loaded machine: twenty times one answered review measured here,
// and no less than a second.
Duration RoomForTheCallsBeforeAStall() {
  auto server = FakeModelServer::Start().value();
  server->Push(Answer("DECISION: ALLOW\nREASON: read-only\nSUGGESTIONS: none\n"));
  const auto start = std::chrono::steady_clock::now();
  (void)Agent(AnthropicClient(*server))->Review(Context::Background(), "m", {});
  const Duration one = std::chrono::steady_clock::now() - start;
  return std::max<Duration>(std::chrono::seconds(1), 20 * one);
}

TEST(ReviewerAgent, TimeOutWithoutFallbackBlocksAfterOneCall) {
  const Duration timeout = RoomForTheCallsBeforeAStall();
  auto server = FakeModelServer::Start().value();
  server->Push(fake::Stream({fake::MessageStart()}).Stall());
  Verdict v = Agent(AnthropicClient(*server), timeout)->Review(Context::Background(), "m", {});
  server->Release(8);
  EXPECT_EQ(v.decision, Decision::kBlock);
  EXPECT_EQ(v.reason, "reviewer agent timed out before rendering a verdict");
  EXPECT_TRUE(v.explanation.empty());
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST(ReviewerAgent, CorrectionThatTimesOutKeepsTheFirstAnswer) {
  auto server = FakeModelServer::Start().value();
  const Duration timeout = RoomForTheCallsBeforeAStall();
  server->Push(Answer("looks harmless"));
  server->Push(fake::Stream({fake::MessageStart()}).Stall());
  Verdict v = Agent(AnthropicClient(*server), timeout)->Review(Context::Background(), "m", {});
  server->Release(8);
  EXPECT_EQ(v.reason, "reviewer agent timed out before rendering a verdict");
  EXPECT_EQ(v.explanation, "looks harmless");
  EXPECT_EQ(server->Requests().size(), 2u);
}

// A caller that goes away ends the review at once, with no further model
// tried even though the client could switch.
TEST(ReviewerAgent, CancelledCallerStopsWithoutFallback) {
  auto a = FakeModelServer::Start().value();
  auto b = FakeModelServer::Start().value();
  a->Push(fake::Stream({fake::MessageStart()}).Stall());
  auto shared = providers::fallback::NewFallbackClient(
      {{.client = AnthropicClient(*a), .capabilities = {}, .name = "a"},
       {.client = AnthropicClient(*b), .capabilities = {}, .name = "b"}},
      {providers::fallback::WithMaxTotalRetries(1)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> asked{false};
  std::jthread canceller([&, cancel = cancel] {
    asked = a->WaitForRequests(1, std::chrono::minutes(1));
    cancel();
  });
  // The stalled stream is released only after the review returns: the
  // review ends by the cancel or not at all.
  Verdict v = Agent(shared)->Review(ctx, "m", {});
  a->Release(8);
  canceller.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(v.decision, Decision::kBlock);
  EXPECT_EQ(v.reason, "reviewer agent error: context canceled");
  EXPECT_EQ(a->Requests().size(), 1u);
  EXPECT_EQ(b->Requests().size(), 0u);
}

class ExecGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = FakeModelServer::Start().value();
    dir_ = std::filesystem::temp_directory_path() /
           ("kv-review-gate-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "count.sh") << "#!/bin/sh\necho counted\n";
    std::filesystem::permissions(dir_ / "count.sh", std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An executor whose gate asks a reviewer over the server's model; the
  // model's client also goes to `client` when given.
  std::shared_ptr<sandbox::Executor> Executor(
      Duration timeout = {}, std::shared_ptr<providers::Client>* client = nullptr) {
    auto exec = sandbox::NewExecutor(nullptr);
    std::shared_ptr<providers::Client> model = AnthropicClient(*server_);
    if (client != nullptr) *client = model;
    auto agent = NewReviewerAgent(model, ExecReviewerToolBuilderFor(exec),
                                  std::string(kExecReviewerAgentSystemPrompt), 0, timeout);
    exec->SetExecReviewer(NewSandboxAdapter(NewExecReviewer(DefaultExecRules(nullptr), agent)));
    return exec;
  }
  sandbox::ExecOptions Options() {
    sandbox::ExecOptions o;
    o.workdir = dir_.string();
    return o;
  }

  std::unique_ptr<FakeModelServer> server_;
  std::filesystem::path dir_;
};

TEST_F(ExecGateTest, AllowedByTheReviewerRuns) {
  // The reviewer reads the script with its tool, then allows it.
  server_->Push(
      fake::Stream({fake::MessageStart(), fake::ToolUseBlockStart(0, "toolu_1", "read_file"),
                    fake::InputJSONDelta(0, R"({"path":"count.sh"})"), fake::BlockStop(0),
                    fake::MessageDelta("tool_use", 5), fake::MessageStop()}));
  server_->Push(Answer("DECISION: ALLOW\nREASON: prints a word\nSUGGESTIONS: none\n"));
  auto exec = Executor();
  sandbox::RunOutcome run = exec->Run(Context::Background(), "./count.sh", Options());
  ASSERT_FALSE(run.err) << run.err->message();
  EXPECT_EQ(run.result->stdout_text, "counted\n");
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string first = LastUserText(requests[0]);
  EXPECT_THAT(first, HasSubstr("Command: ./count.sh\nWorking directory: " + dir_.string()));
  // The tool's answer reached the model.
  EXPECT_THAT(requests[1].body, HasSubstr("echo counted"));
  EXPECT_THAT(requests[1].body, HasSubstr("(lines 1-500)"));
}

TEST_F(ExecGateTest, BlockedByTheReviewerComesBackWithItsReason) {
  for (int i = 0; i < 2; ++i) {
    server_->Push(Answer("DECISION: BLOCK\nREASON: unknown script\nSUGGESTIONS: explain it\n"));
  }
  auto exec = Executor();
  sandbox::RunOutcome run = exec->Run(Context::Background(), "./count.sh", Options());
  ASSERT_TRUE(run.err);
  EXPECT_TRUE(sandbox::IsDenied(*run.err));
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->stdout_text, "");
  // Nothing but the allow list kept the program from running unreviewed.
  EXPECT_EQ(run.result->stderr_text,
            sandbox::FormatBlockMessage("unknown script", {"explain it"}, kRemedyAllowList));
  sandbox::ReviewOutcome review = exec->ReviewOnly(Context::Background(), "./count.sh", Options());
  EXPECT_EQ(review.review.value().decision, sandbox::Decision::kBlock);
  EXPECT_EQ(review.review.value().reason, "unknown script");
  EXPECT_EQ(review.review.value().suggestions, std::vector<std::string>{"explain it"});
}

// The stalled stream's thread outlives the review, and what it holds may
// keep the model's client alive. The test waits until it holds the client
// alone and lets go of it last, so that thread is joined here rather than
// left running into the process's exit, where the leak check would find its
// per-thread TLS state.
TEST_F(ExecGateTest, ReviewerThatTimesOutBlocks) {
  server_->Push(fake::Stream({fake::MessageStart()}).Stall());
  std::shared_ptr<providers::Client> client;
  auto exec = Executor(std::chrono::milliseconds(300), &client);
  sandbox::ReviewOutcome review = exec->ReviewOnly(Context::Background(), "./count.sh", Options());
  server_->Release(8);
  EXPECT_EQ(review.review.value().decision, sandbox::Decision::kBlock);
  EXPECT_EQ(review.review.value().reason, "reviewer agent timed out before rendering a verdict");
  exec.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(client.use_count(), 1);
  client.reset();
}

TEST_F(ExecGateTest, RulesDecideWithoutTheModel) {
  auto exec = Executor();
  EXPECT_EQ(exec->ReviewOnly(Context::Background(), "ls", Options()).review.value().decision,
            sandbox::Decision::kAllow);
  EXPECT_EQ(exec->ReviewOnly(Context::Background(), "sudo ls", Options()).review.value().decision,
            sandbox::Decision::kBlock);
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace korvanth::review
