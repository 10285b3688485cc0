/*
 * Drives agent assembly through NewAgent against a temporary workspace, a scripted model client
 * and a session manager that records how it was asked for a session. AssemblyTest holds that
 * shared state: a test adjusts the configuration or files, assembles, and then looks at the tools,
 * the history or the requests the client received. Scripted turns have to be pushed before the
 * chat that uses them, and the response is read to its end before the requests are counted.
 * Provider construction and answer printing are tested on their own, the printing both to a
 * pseudo-terminal and to plain files.
 */
#include "setup/setup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/planning/todo.h"
#include "core/providers/anthropics/client.h"
#include "core/providers/fallback/fallback.h"
#include "core/providers/openai/client.h"
#include "core/providers/profile/profile.h"
#include "sessions/file/file_store.h"
#include "tests/support/fake_client.h"
#include "tests/support/fd_capture.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/logging/sink.h"
#include "util/text.h"

namespace korvanth::setup {
namespace {

namespace types = core::types;
using korvanth::testing::FakeClient;
using korvanth::testing::FakeTurn;
using ::testing::HasSubstr;

// The path needs a slash, since everything before the last one is made as a directory; an existing
// file is overwritten. The ASSERT leaves only this helper, so the calling test goes on after a
// failed directory creation.
void WriteText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(util::MkdirAll(path.substr(0, path.rfind('/')), 0755));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Records which way the assembly asked for its session.
class RecordingSessions final : public SessionManager {
 public:
  // The requested id is passed on unchanged, while the other ways use fixed ids such as "tmp" or
  // "cur".
  Result<FoundSession> GetOrCreateByID(std::string_view id, SessionOptions o) override {
    return Make("by_id", std::string(id), std::move(o));
  }
  Result<FoundSession> CreateTemporary(SessionOptions o) override {
    return Make("temporary", "tmp", std::move(o));
  }
  Result<FoundSession> CreateIsolated(SessionOptions o) override {
    return Make("isolated", "iso", std::move(o));
  }
  Result<FoundSession> GetOrCreateCurrent(SessionOptions o) override {
    return Make("current", "cur", std::move(o));
  }
  // Adds the project tag itself, so a session made this way names its project; CreateIsolated adds
  // no such tag.
  Result<FoundSession> GetOrCreateForProject(std::string_view project, std::string_view,
                                             SessionOptions o) override {
    o.push_back(core::session::WithProject(std::string(project)));
    return Make("project", "proj", std::move(o));
  }
  // Make hands this client to the sessions it builds, so it has to be set before a session is
  // requested for that session to have it.
  void SetLLM(std::shared_ptr<core::providers::Client> client) override { llm = client; }

  // Holds the last way only; each further request overwrites it.
  std::string asked;
  std::shared_ptr<core::providers::Client> llm;
  std::vector<types::Message> history;  // given to every session made

 private:
  // The common end of all five ways. The history option goes in after the caller's options, and an
  // empty `history` yields a session without earlier messages, which
  // MemoryGoesOnlyIntoAnEmptySession relies on.
  Result<FoundSession> Make(std::string how, std::string id, SessionOptions o) {
    asked = std::move(how);
    o.push_back(core::session::WithHistory(history));
    return FoundSession{core::session::New(id, llm, o), id, true};
  }
};

class AssemblyTest : public ::testing::Test {
 protected:
  // Lays out the workspace the tests share: AGENTS.md supplies the text later looked for in the
  // system prompt, and the pipeline "plain" is the one that tests name when they create a project.
  void SetUp() override {
    cfg_.data_dir = tmp_.Sub("data");
    cfg_.workspace = tmp_.Sub("ws");
    cfg_.model.key = "sk-test-secret";
    WriteText(tmp_.Sub("ws/AGENTS.md"), "You are the lab agent.");
    WriteText(tmp_.Sub("ws/pipelines/plain/PIPELINE.md"), "---\nname: plain\n---\nSOP\n");
    WriteText(tmp_.Sub("ws/pipelines/plain/stages/01-run/STAGE.md"), "Run.\n");
    client_->set_model_name("fake-model");
  }

  // Options apply in order, so the position matters: the fake client goes first and a test's own
  // WithProviderClient would replace it, while the working directory goes last and overrides one
  // given by the test.
  Result<std::unique_ptr<AgentContext>> Assemble(std::vector<Option> options) {
    options.insert(options.begin(), WithProviderClient(client_));
    options.push_back(WithWorkdir(tmp_.path()));
    return NewAgent(sessions_, cfg_, options);
  }

  // Declared first and therefore destroyed last, after the configuration, client and sessions that
  // were set up with paths below it.
  korvanth::testing::TempDir tmp_;
  config::Config cfg_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  RecordingSessions sessions_;
};

// Fixes the precedence: an explicit id wins over temporary, temporary over isolate, isolate over
// project, and the current session is what remains. The printed text follows the flags rather than
// the way taken: with an id and temporary both set, the session is found by id and the line still
// says "(temporary)".
TEST_F(AssemblyTest, SessionChoiceTable) {
  project::Manager projects(cfg_);
  ASSERT_TRUE(projects.Create("p", "plain"));
  struct Case {
    std::vector<Option> options;
    std::string asked;
    std::string verbose;
  } cases[] = {
      {{WithSessionID("abc"), WithTemporary(true)}, "by_id", "Created new session (temporary)\n"},
      {{WithTemporary(true), WithIsolate(true)}, "temporary", "Created new session (temporary)\n"},
      {{WithIsolate(true)}, "isolated", "Created new session (isolated)\n"},
      {{WithProject("p")},
       "project",
       "Using project: p\nCreated new session for project\nCreated new session\n"},
      {{WithProject("p"), WithIsolate(true)},
       "isolated",
       "Using project: p\nCreated new session (isolated)\n"},
      {{}, "current", "Created new session\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.asked + " " + c.verbose);
    c.options.push_back(WithVerbose(true));
    // Capturing starts before assembly because the verbose lines are printed while NewAgent runs.
    korvanth::testing::FdCapture out(STDOUT_FILENO);
    // Calls NewAgent directly, so these cases run without the working directory that Assemble
    // would append.
    auto agent = NewAgent(sessions_, cfg_, [&] {
      auto o = c.options;
      o.insert(o.begin(), WithProviderClient(client_));
      return o;
    }());
    // Capturing ends before the first assertion, so a failure message is not swallowed into the
    // text being compared.
    std::string printed = out.Finish();
    ASSERT_TRUE(agent) << agent.error().message();
    EXPECT_EQ(sessions_.asked, c.asked);
    EXPECT_EQ(printed, c.verbose);
    (*agent)->Close();
  }
  // Compares pointers: the sessions received the very client given as an option, not another one
  // built from the configuration.
  EXPECT_EQ(sessions_.llm, client_);
}

// Isolation decides which session is made but does not switch the project off. RecordingSessions
// adds no project tag on the isolated way, so the project document can reach the prompt only
// through the assembly's own handling of WithProject.
TEST_F(AssemblyTest, ProjectWithIsolateStillGetsHookAndWorkdir) {
  project::Manager projects(cfg_);
  ASSERT_TRUE(projects.Create("p", "plain"));
  WriteText(projects.ProjectFilePath("p"), "PROJECT DOC");
  client_->Push(FakeTurn().Text("ok"));
  auto agent =
      NewAgent(sessions_, cfg_, {WithProviderClient(client_), WithProject("p"), WithIsolate(true)});
  ASSERT_TRUE(agent) << agent.error().message();
  auto response = (*agent)->Chat(Context::Background(), "hi", std::nullopt);
  auto all = core::agents::ReadAllContent(Context::Background(), response);
  ASSERT_FALSE(all.error) << all.error->message();
  ASSERT_EQ(client_->Requests().size(), 1u);
  const std::string system = client_->Requests()[0].SystemPrompt();
  // The project document comes after the planning text, the workspace prompt before both.
  const auto workspace_at = system.find("You are the lab agent.");
  const auto planning_at = system.find(core::planning::kDefaultSystemPrompt);
  const auto project_at = system.find("PROJECT DOC");
  // Each text must be found before positions are compared: npos is the largest value, so an absent
  // project document would otherwise satisfy the "planning before project" check.
  ASSERT_NE(workspace_at, std::string::npos) << system;
  ASSERT_NE(planning_at, std::string::npos) << system;
  ASSERT_NE(project_at, std::string::npos) << system;
  EXPECT_LT(workspace_at, planning_at);
  EXPECT_LT(planning_at, project_at);
  (*agent)->Close();
}

TEST_F(AssemblyTest, SessionNamingAMissingProjectFails) {
  // A session tagged with a project that is gone.
  class Tagged final : public SessionManager {
   public:
    // The ways this test does not expect fail with "x", so a wrong choice shows up as a different
    // error message.
    Result<FoundSession> GetOrCreateByID(std::string_view, SessionOptions) override {
      return Fail("x");
    }
    Result<FoundSession> CreateTemporary(SessionOptions) override { return Fail("x"); }
    Result<FoundSession> CreateIsolated(SessionOptions) override { return Fail("x"); }
    Result<FoundSession> GetOrCreateCurrent(SessionOptions o) override {
      o.push_back(core::session::WithProject("gone"));
      session = core::session::New("s", nullptr, o);
      return FoundSession{session, "s", false};
    }
    Result<FoundSession> GetOrCreateForProject(std::string_view, std::string_view,
                                               SessionOptions) override {
      return Fail("x");
    }
    void SetLLM(std::shared_ptr<core::providers::Client>) override {}
    // Keeps the session reachable after NewAgent has failed and returned no context, so that its
    // closed state can be examined.
    std::shared_ptr<core::session::Session> session;
  } tagged;
  auto failed = NewAgent(tagged, cfg_, {WithProviderClient(client_)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "get session project: project not found");
  // The session obtained before the failure was closed again.
  auto sub = tagged.session->SubscribeEvents();
  // Either outcome counts as closed: no event channel at all, or one that is already closed.
  EXPECT_TRUE(sub.events == nullptr || sub.events->closed());
}

// The list is compared exactly, order included, so adding or moving a tool means changing `want`.
// The guard must see the same ten names in the same order, extra tools included.
TEST_F(AssemblyTest, ToolListOrderAndWrapping) {
  auto extra = std::make_shared<core::tools::Tool>(
      core::tools::NewTool("extra_tool", core::tools::kReadOnly));
  std::vector<std::string> guarded;
  auto agent = Assemble({WithExtraTools({extra}),
                         WithToolGuard([&](core::tools::Tool& t) { guarded.push_back(t.name); })});
  ASSERT_TRUE(agent) << agent.error().message();
  std::vector<std::string> names;
  for (const auto& t : (*agent)->tools) names.push_back(t->name);
  // The skill tools are not in this list although the model is offered them;
  // WorkspaceSkillsReachTheModel looks for those in the request instead.
  const std::vector<std::string> want = {"fs_read",  "fs_write",  "fs_list", "fs_delete",
                                         "fs_mkdir", "fs_edit",   "bash",    "poll_wait",
                                         "download", "extra_tool"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(guarded, want);
  (*agent)->Close();

  // `image` only for a model that takes images.
  cfg_.model.input = "text, image";
  auto seeing = Assemble({});
  ASSERT_TRUE(seeing) << seeing.error().message();
  names.clear();
  for (const auto& t : (*seeing)->tools) names.push_back(t->name);
  // Without extra tools the image tool comes directly after download; its place relative to an
  // extra tool is not fixed here.
  EXPECT_EQ(names.back(), "image");
  EXPECT_EQ(names[names.size() - 2], "download");
  (*seeing)->Close();
}

// The workspace's skills and the built-in ones reach the model: the skills
// prompt in the system text and the four skill tools in the request.
TEST_F(AssemblyTest, WorkspaceSkillsReachTheModel) {
  // Only lab-notes is written here, so the handbook skill expected below has to come from the
  // built-in ones.
  WriteText(tmp_.Sub("ws/skills/lab-notes/SKILL.md"),
            "---\nname: lab-notes\ndescription: How this lab names its runs.\n---\nBody\n");
  client_->Push(FakeTurn().Text("ok"));
  auto agent = Assemble({});
  ASSERT_TRUE(agent) << agent.error().message();
  auto response = (*agent)->Chat(Context::Background(), "hi", std::nullopt);
  auto all = core::agents::ReadAllContent(Context::Background(), response);
  ASSERT_FALSE(all.error) << all.error->message();
  ASSERT_EQ(client_->Requests().size(), 1u);
  // A named copy, which keeps the element referred to by `request` alive for the rest of the test.
  const auto requests = client_->Requests();
  const auto& request = requests[0];
  const std::string system = request.SystemPrompt();
  EXPECT_THAT(system, HasSubstr("<skills_system>"));
  EXPECT_THAT(system, HasSubstr("lab-notes"));
  EXPECT_THAT(system, HasSubstr("korvanth-slurm-handbook"));
  std::vector<std::string> names;
  for (const auto& t : request.ToolDefines()) names.push_back(t->GetName());
  for (const char* want : {"list_skills", "load_skill", "list_skill_files", "read_skill_file"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  (*agent)->Close();
}

// The assembly passes on the error of NewDownloadToolConfig without a prefix of its own, so the
// further cases can call that function directly and expect the same form of message.
TEST_F(AssemblyTest, DownloadTimeoutOfZeroFailsAssembly) {
  cfg_.tools.download.timeout = "0s";
  auto agent = Assemble({});
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(),
            "invalid download tool config: invalid tools.download.timeout: must be greater than 0");
  // Each row spoils one setting: a lone blank counts as empty, "1h" is valid so that the size of 0
  // is what fails, and "soon" does not parse. For that last row `want` stops where the parser's
  // own words begin, hence the prefix comparison.
  struct Case {
    std::string timeout;
    int64_t size;
    std::string want;
  } cases[] = {
      {" ", 1, "invalid download tool config: invalid tools.download.timeout: must not be empty"},
      {"1h", 0,
       "invalid download tool config: invalid tools.download.max_file_size: must be greater than "
       "0"},
      {"soon", 1, "invalid download tool config: invalid tools.download.timeout: "},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.tools.download.timeout = c.timeout;
    cfg.tools.download.max_file_size = c.size;
    auto got = NewDownloadToolConfig(&cfg);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want));
  }
  EXPECT_EQ(NewDownloadToolConfig(nullptr).error().message(),
            "invalid download tool config: config is nil");
}

// MEMORY.md becomes the first message of a session that starts empty. A session that already has
// one message keeps exactly one, so resuming does not insert the memory text again.
TEST_F(AssemblyTest, MemoryGoesOnlyIntoAnEmptySession) {
  WriteText(tmp_.Sub("ws/MEMORY.md"), "remember the reference genome");
  auto fresh = Assemble({});
  ASSERT_TRUE(fresh) << fresh.error().message();
  auto history = (*fresh)->session->GetHistory();
  ASSERT_FALSE(history.empty());
  EXPECT_THAT(history[0].content, HasSubstr("remember the reference genome"));
  (*fresh)->Close();

  // Takes effect for the session made by the next Assemble; the first one already has its own
  // history.
  sessions_.history = {types::Message{.role = "user", .content = "earlier"}};
  auto resumed = Assemble({});
  ASSERT_TRUE(resumed);
  ASSERT_EQ((*resumed)->session->HistoryLen(), 1u);
  (*resumed)->Close();
}

// Walks one configuration through its forms: no configuration, a single `model`, one `models`
// entry, and two. An unknown provider is reported bare for `model`, but with the entry's model
// name in front for a `models` entry.
TEST(ProviderFactoryTest, Table) {
  EXPECT_EQ(CreateProviderClient(nullptr).error().message(), "config is nil");
  config::Config cfg;
  cfg.model.provider = "ANTHROPIC";
  cfg.model.model = "claude-x";
  auto single = CreateProviderClient(&cfg);
  ASSERT_TRUE(single) << single.error().message();
  // One model gives a plain client with no fallback wrapper around it.
  EXPECT_EQ(dynamic_cast<core::providers::fallback::FallbackClient*>(single->get()), nullptr);

  cfg.model.provider = "bogus";
  EXPECT_EQ(CreateProviderClient(&cfg).error().message(), "unknown provider: bogus");

  // Names no provider and still builds, so the default of ModelConfig is a usable one.
  config::ModelConfig a{.model = "a"};
  config::ModelConfig b{.provider = "anthropic", .model = "b", .input = "text, image"};
  cfg.models = std::vector<config::ModelConfig>{a};
  auto one = CreateProviderClient(&cfg);  // `model` (bogus) is ignored
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_FALSE(HasImageSupport(one->get(), &cfg));
  cfg.models = std::vector<config::ModelConfig>{a, b};
  auto two = CreateProviderClient(&cfg);
  ASSERT_TRUE(two);
  EXPECT_NE(dynamic_cast<core::providers::fallback::FallbackClient*>(two->get()), nullptr);
  // The answer comes from the client alone, as no configuration is passed: entry b takes images,
  // and one such entry is enough even though a comes first.
  EXPECT_TRUE(HasImageSupport(two->get(), nullptr));
  // One bad entry fails the whole client, although the entry before it is good.
  cfg.models =
      std::vector<config::ModelConfig>{a, config::ModelConfig{.provider = "x", .model = "m"}};
  EXPECT_EQ(CreateProviderClient(&cfg).error().message(),
            "create provider for model m: unknown provider: x");
  EXPECT_FALSE(HasImageSupport(nullptr, nullptr));
}

// Every provider profile builds the client of its kind, under its own name
// as configured in any case.
TEST(ProviderFactoryTest, EveryProfileBuildsItsClient) {
  namespace profile = core::providers::profile;
  for (const profile::Profile* row : profile::Profiles()) {
    SCOPED_TRACE(std::string(row->name));
    config::Config cfg;
    // Upper case shows that the lookup ignores case, while the model name must come back unchanged
    // below.
    cfg.model.provider = util::ToUpper(row->name);
    cfg.model.model = "model-of-" + std::string(row->name);
    auto client = CreateProviderClient(&cfg);
    ASSERT_TRUE(client) << client.error().message();
    // Stays false for a client kind the switch has no case for, so adding a kind fails this test
    // until its case is added.
    bool of_kind = false;
    switch (row->kind) {
      case profile::ClientKind::kOpenAI:
        of_kind = dynamic_cast<core::providers::openai::Client*>(client->get()) != nullptr;
        break;
      case profile::ClientKind::kAnthropic:
        of_kind = dynamic_cast<core::providers::anthropics::Client*>(client->get()) != nullptr;
        break;
    }
    EXPECT_TRUE(of_kind);
    const auto* named = dynamic_cast<const core::providers::ModelNameProvider*>(client->get());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->ModelName(), cfg.model.model);
  }
}

// The assembly gives the log's redaction the value of every credential
// variable of every provider profile set in the process, whichever provider
// the run itself uses.
TEST_F(AssemblyTest, EveryProviderCredentialIsRedactedFromTheLog) {
  namespace profile = core::providers::profile;
  for (const profile::Profile* row : profile::Profiles()) {
    for (std::string_view variable : profile::CredentialVariables(*row)) {
      const std::string name(variable);
      SCOPED_TRACE(name);
      const std::string value = "sk-assembly-" + name + "-5e1d";
      ::setenv(name.c_str(), value.c_str(), 1);
      // The redaction list is shared by the process; emptying it each round keeps a value
      // registered earlier from making this round pass.
      util::logging::Sink::SetRedactions({});
      // The variable is removed directly after assembly and before the assertions, so a failing
      // one cannot leave it set for later tests.
      auto agent = Assemble({});
      ::unsetenv(name.c_str());
      ASSERT_TRUE(agent) << agent.error().message();
      // The variable is already gone here, so the value must have been registered during assembly
      // rather than looked up when the text is redacted.
      EXPECT_EQ(util::logging::Sink::Redact("key=" + value), "key=[redacted]");
      EXPECT_EQ(util::logging::Sink::Redact("sk-test-secret"), "[redacted]");
    }
  }
  util::logging::Sink::SetRedactions({});
}

// Passes no client, so NewAgent has to build one from the configuration and adds its own prefix to
// the factory's error. The name is reported in lower case, "Nope" as "nope".
TEST_F(AssemblyTest, UnknownProviderFailsAssembly) {
  cfg_.model.provider = "Nope";
  auto agent = NewAgent(sessions_, cfg_, {});
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(), "create provider client: unknown provider: nope");
}

TEST(PrintResponseTest, SkipsLeadingBlanksThenPrintsEverything) {
  core::agents::Response response;
  for (const char* piece : {"\n", " ", "hi", "\n", " there"}) {
    // Everything is sent before anyone reads, on one thread, so the response has to hold all five
    // pieces.
    ASSERT_TRUE(response.SendDelta(Context::Background(), types::Delta{.content = piece}));
  }
  // Ends the stream; the printing below reads until it is closed.
  response.Close();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_TRUE(PrintResponseTo(std::move(response), out, err));
  std::rewind(out);
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf, out);
  // The first line feed and blank are dropped because no text has come yet. After "hi" the same
  // kinds of characters are kept, and the last line feed is the one the printer adds.
  EXPECT_EQ(std::string(buf, n), "hi\n there\n");
  std::fclose(out);
  std::fclose(err);

  core::agents::Response failed;
  failed.Fail(Error("boom"));
  failed.Close();
  out = std::tmpfile();
  err = std::tmpfile();
  // The error is reported twice over: as the returned status with the bare message, and on the
  // error stream with "Error: " in front.
  Status printed = PrintResponseTo(std::move(failed), out, err);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().message(), "boom");
  std::rewind(err);
  n = std::fread(buf, 1, sizeof buf, err);
  EXPECT_EQ(std::string(buf, n), "Error: boom\n");
  std::fclose(out);
  std::fclose(err);
}

// What PrintResponseTo writes for the pieces, to a pseudo-terminal and to a
// file.
struct PrintedTo {
  std::string terminal;
  std::string file;
};
// Returns a value, so the fatal ASSERT forms cannot be used here; a failed open is recorded with
// EXPECT and ends with empty results.
PrintedTo PrintPieces(const std::vector<std::string>& pieces) {
  // Builds a response per printing, since each one is moved into PrintResponseTo and read to its
  // end there.
  auto response_of = [&] {
    core::agents::Response response;
    for (const std::string& piece : pieces) {
      EXPECT_TRUE(response.SendDelta(Context::Background(), types::Delta{.content = piece}));
    }
    response.Close();
    return response;
  };
  PrintedTo printed;
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  // The slave side can be opened only after grantpt and unlockpt.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  if (master < 0) return printed;
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);  // no line-feed translation: the bytes as written
  ::tcsetattr(slave, TCSANOW, &raw);
  // The stream takes over the slave descriptor, so closing the stream closes it too and no
  // separate close follows.
  std::FILE* tty = ::fdopen(slave, "w");
  std::FILE* err = std::tmpfile();
  EXPECT_TRUE(PrintResponseTo(response_of(), tty, err));
  std::fclose(tty);
  char buf[4096];
  // Reading starts after the writer has finished, which works because the short texts fit in the
  // terminal's buffer. The loop ends when nothing arrives for 200 ms, or when read reports the
  // closed slave side.
  for (;;) {
    pollfd p{.fd = master, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 200) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    printed.terminal.append(buf, static_cast<size_t>(n));
  }
  ::close(master);

  std::FILE* file = std::tmpfile();
  EXPECT_TRUE(PrintResponseTo(response_of(), file, err));
  std::rewind(file);
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) printed.file.append(buf, n);
  std::fclose(file);
  std::fclose(err);
  return printed;
}

TEST(PrintResponseTest, ATerminalSeesControlCharactersEscapedAFileTheBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string terminal;
  };
  const Case cases[] = {
      {"window title and bell", {"\x1b]0;owned\x07hi"}, "\\x1b]0;owned\\x07hi"},
      {"clear screen, carriage return and DEL", {"a\x1b[2J\rb\x7f"}, "a\\x1b[2J\\x0db\\x7f"},
      {"clipboard write", {"x\x1b]52;c;aGk=\x1b\\"}, "x\\x1b]52;c;aGk=\\x1b\\"},
      {"line feed and tab kept", {"a\tb\nc"}, "a\tb\nc"},
      {"C1 control and a byte that is not UTF-8",
       {"a\xc2\x9b"
        "2J\xff"},
       "a\\u009b2J\\xff"},
      {"a character cut between two pieces", {"caf\xc3", "\xa9 \xe2\x82", "\xac"}, "café €"},
      {"a cut character at the very end", {"ok\xe2\x82"}, "ok\\xe2\\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrintedTo printed = PrintPieces(c.pieces);
    EXPECT_EQ(printed.terminal, c.terminal + "\n");
    std::string bytes;
    for (const std::string& piece : c.pieces) bytes += piece;
    // The file gets the joined pieces byte for byte, control characters included, plus the final
    // line feed.
    EXPECT_EQ(printed.file, bytes + "\n");
  }
}

// StageExec shares the agent and session with the context, so the context is closed only after the
// stage has run. Only the prefix is fixed; the rest comes from the agent.
TEST_F(AssemblyTest, StageExecWrapsTheAgentError) {
  client_->Push(FakeTurn().Fail("model down"));
  auto agent = Assemble({});
  ASSERT_TRUE(agent);
  StageExec stage{(*agent)->agent, (*agent)->session};
  auto text = stage.Execute(Context::Background(), "go");
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message(), ::testing::StartsWith("agent error: "));
  (*agent)->Close();
}

// Under real bubblewrap: the model asks for bash twice; the results reach the
// next request.
class SandboxedAssemblyTest : public AssemblyTest {
 protected:
  // Takes the first tool result in the history, which is enough as each chat here makes one call.
  // The fallback text makes a failed comparison readable.
  std::string ToolResultOf(const core::providers::Request& request) {
    for (const auto& m : request.History()) {
      if (m.tool_result) return m.tool_result->content;
    }
    return "<no tool result>";
  }
};

TEST_F(SandboxedAssemblyTest, EchoRunsAndSudoIsRefused) {
  // A throwaway executor used only to ask for availability, so that machines without bwrap skip
  // the test rather than fail it.
  auto probe = sandbox::NewExecutor(nullptr);
  if (!probe->IsSandboxAvailable()) GTEST_SKIP() << "bwrap not available";
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {{"echo hi", "hi"}, {"sudo ls", "BLOCKED"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh client per command starts the request count at zero. Its two turns are the bash call
    // and the closing answer, so the second request is the one that carries the tool's result.
    auto client = std::make_shared<FakeClient>();
    client->Push(FakeTurn().Call("c1", "bash", nlohmann::json{{"command", c.command}}.dump()));
    client->Push(FakeTurn().Text("finished"));
    auto agent = NewAgent(sessions_, cfg_, {WithProviderClient(client), WithWorkdir(tmp_.path())});
    ASSERT_TRUE(agent) << agent.error().message();
    auto response = (*agent)->Chat(Context::Background(), "run it", std::nullopt);
    auto all = core::agents::ReadAllContent(Context::Background(), response);
    ASSERT_FALSE(all.error) << all.error->message();
    // Holds for the refused command too: a refusal comes back to the model as a tool result, and
    // the chat still ends normally.
    EXPECT_EQ(all.text, "finished");
    auto requests = client->Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string result = ToolResultOf(requests[1]);
    EXPECT_THAT(result, HasSubstr(c.want));
    if (c.command == "sudo ls") {
      // The refusal must also name what was refused, so the model can tell which part of its
      // command was the cause.
      EXPECT_THAT(result, HasSubstr("sudo"));
    }
    (*agent)->Close();
  }
}

}  // namespace
}  // namespace korvanth::setup
