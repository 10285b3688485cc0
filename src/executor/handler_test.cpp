/*
 * Drives the handler through its public entry points on a real directory tree. The fixture builds
 * a root with links that lead inside and outside it, creates the handler from an encoded
 * configuration, and sends encoded requests whose replies it decodes again, so that the payload
 * formats are exercised along the way. File operations run twice where the openat2 path and its
 * fallback must agree. The remaining tests run real commands, with and without bubblewrap, and
 * check the configuration text and the construction errors.
 */
#include "executor/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/securefile/securefile.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"

namespace korvanth::executor {
namespace {

namespace fs = std::filesystem;

// With bwrap false the sandbox section stays unset and is written as null; with true the default
// section is sent with only the enabled flag changed.
std::string ConfigFor(const std::string& root, bool bwrap = false, std::string env_type = "") {
  HandlerConfigDocument doc;
  if (bwrap) {
    doc.sandbox = sandbox::DefaultConfig();
    doc.sandbox->sandbox.enabled = true;
  }
  doc.environment.type = std::move(env_type);
  doc.workdir_root = root;
  return EncodeHandlerConfig(doc);
}

// Every test gets its own tree and handler. A test may replace handler_, since Op and Cmd look it
// up at each call.
class HandlerTest : public ::testing::Test {
 protected:
  // Two links leave the root (out to a file, outdir to a directory) and two stay inside (insub,
  // inlink). The inner ones are relative, so they resolve beneath the root wherever the temporary
  // directory lies.
  void SetUp() override {
    root_ = dir_.path() + "/root";
    fs::create_directories(root_ + "/sub");
    Put("sub/file.txt", "hello");
    fs::create_symlink("/etc/passwd", root_ + "/out");
    fs::create_symlink("/tmp", root_ + "/outdir");
    fs::create_symlink("sub", root_ + "/insub");
    fs::create_symlink("sub/file.txt", root_ + "/inlink");
    auto h = NewExecutorHandlerFromConfig(ConfigFor(root_));
    ASSERT_TRUE(h) << h.error().message();
    handler_ = *h;
  }
  void Put(const std::string& rel, const std::string& data) {
    std::ofstream(root_ + "/" + rel) << data;
  }
  // Returns the outcome of an operation, whose own failure is in the result's err field. A call
  // that could not be served at all fails the test here and gives an empty result.
  WorkdirResult Op(WorkdirRequest req) {
    auto reply =
        handler_->Handle(Context::Background(), {"id", "workdir", EncodeWorkdirRequestJSON(req)});
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return {};
    EXPECT_EQ(reply->err, "");
    return DecodeWorkdirResult(*reply).value();
  }
  // The context parameter lets a test cancel a running command; by default nothing ends it early.
  CommandResult Cmd(CommandRequest req, const Context& ctx = Context::Background()) {
    auto reply = handler_->Handle(ctx, {"bash-tool", "command", EncodeCommandRequestJSON(req)});
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return {};
    return DecodeCommandResult(*reply).value();
  }

  // Declared first and so destroyed last, after the handler that works beneath it.
  testing::TempDir dir_;
  std::string root_;
  std::shared_ptr<Handler> handler_;
};

// Sends links and missing paths through the operations and compares the start of each error text.
// Only the start is compared because some texts go on with a cause that may differ between the two
// ways of opening.
TEST_F(HandlerTest, ConfinementHoldsWithAndWithoutOpenat2) {
  struct Case {
    WorkdirRequest req;
    std::string err_prefix;  // empty: success
  };
  const std::string r = root_;
  // The table runs twice on one tree, so no case may change it: the rename fails and leaves
  // sub/file.txt in place, and the recursive delete names a path that does not exist.
  const Case cases[] = {
      {{.op = "read", .path = "out"},
       "resolved path escapes workdir root: \"out\" -> \"/etc/passwd\""},
      {{.op = "read", .path = "inlink"}, ""},
      {{.op = "stat", .path = "out"}, "resolved path escapes workdir root: "},
      {{.op = "write", .path = "out", .content = "x"}, "resolved path escapes workdir root: "},
      {{.op = "mkdir", .path = "outdir/new", .recursive = true},
       "resolved path escapes workdir root: \"outdir/new\" -> \"/tmp/new\""},
      {{.op = "append", .path = "outdir/new", .content = "x"}, "resolved path escapes"},
      {{.op = "list", .path = "outdir"}, "resolved path escapes"},
      {{.op = "rename", .path = "sub/file.txt", .dst_path = "outdir/x"}, "resolved path escapes"},
      {{.op = "lstat", .path = "out"}, ""},
      {{.op = "lstat", .path = "."}, "resolved path parent escapes workdir root: \".\""},
      {{.op = "lstat", .path = "missing/x"}, "evaluate path parent symlinks: "},
      {{.op = "read", .path = "missing"}, "open " + r + "/missing: no such file or directory"},
      {{.op = "delete", .path = "missing"}, "remove " + r + "/missing: no such file or directory"},
      {{.op = "delete", .path = "missing", .recursive = true}, ""},
      {{.op = "write_atomic", .path = "out", .content = "x"}, "securefile."},
      {{.op = "write_atomic", .path = "insub/x", .content = "x"}, "securefile."},
  };
  // The switch is process-wide, so it is put back to false after the loop; otherwise later tests
  // would run on the fallback alone.
  for (bool without_openat2 : {false, true}) {
    internal::securefile::detail::DisableOpenat2ForTesting(without_openat2);
    for (const Case& c : cases) {
      const WorkdirResult got = Op(c.req);
      EXPECT_EQ(got.op, c.req.op);
      if (c.err_prefix.empty()) {
        EXPECT_EQ(got.err, "") << c.req.op << " " << c.req.path;
      } else {
        EXPECT_TRUE(got.err.starts_with(c.err_prefix))
            << c.req.op << " " << c.req.path << ": " << got.err;
      }
    }
  }
  internal::securefile::detail::DisableOpenat2ForTesting(false);
  EXPECT_EQ(ReadFile("/etc/passwd").value().find("\nx"), std::string::npos);
  // The mkdir and append cases named outdir/new, which would have landed at this path had the link
  // been followed.
  EXPECT_FALSE(fs::exists("/tmp/new"));
}

// Follows files through creation, change, move and removal, and compares the replies with what is
// on disk. Later steps build on earlier ones: the listing expects "a" and "d" to exist, and the
// deletes at the end empty what the rename filled.
TEST_F(HandlerTest, OperationsOnRealFiles) {
  for (bool without_openat2 : {false, true}) {
    internal::securefile::detail::DisableOpenat2ForTesting(without_openat2);
    // Clears the first round's files, so that the second round creates its directories and modes
    // anew.
    fs::remove_all(root_ + "/a");
    // Neither "a" nor "a/b" exists at this point: the write has to create both before the file.
    WorkdirResult w = Op({.op = "write", .path = "a/b/c.txt", .content = "data"});
    EXPECT_EQ(w.bytes_written, 4);
    EXPECT_EQ(fs::status(root_ + "/a/b").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(root_ + "/a/b/c.txt").permissions(), fs::perms(0644));
    EXPECT_EQ(Op({.op = "read", .path = "a/b/c.txt"}).content, "data");
    EXPECT_EQ(Op({.op = "read", .path = "inlink"}).content, "hello");
    Op({.op = "write", .path = "a/m.txt", .content = "x", .mode = 0600});
    EXPECT_EQ(fs::status(root_ + "/a/m.txt").permissions(), fs::perms(0600));
    // The first append creates the file and asks for 0600, yet after the second, which names no
    // mode, the file is expected at 0644.
    EXPECT_EQ(Op({.op = "append", .path = "a/new.log", .content = "1", .mode = 0600}).bytes_written,
              1);
    Op({.op = "append", .path = "a/new.log", .content = "2"});
    EXPECT_EQ(ReadFile(root_ + "/a/new.log").value(), "12");
    EXPECT_EQ(fs::status(root_ + "/a/new.log").permissions(), fs::perms(0644));
    internal::securefile::detail::DisableOpenat2ForTesting(false);
  }
  Op({.op = "mkdir", .path = "d/e", .recursive = true});
  EXPECT_TRUE(fs::is_directory(root_ + "/d/e"));
  Op({.op = "mkdir", .path = "d/e", .recursive = true});

  const WorkdirResult listed = Op({.op = "list", .path = "."});
  std::vector<std::string> names;
  for (const WorkdirEntry& e : listed.entries) names.push_back(e.name);
  // The expected order is by name, and the checks below rely on it: index 3 is insub and index 6
  // is sub.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "d", "inlink", "insub", "out", "outdir", "sub"}));
  EXPECT_FALSE(listed.entries[3].is_dir);  // a link to a directory is not one
  EXPECT_TRUE(listed.entries[6].is_dir);

  // stat follows the link: 5 is the length of "hello", and the mode is the target's plain 0644.
  EXPECT_EQ(Op({.op = "stat", .path = "inlink"}).stat, (WorkdirStat{5, false, 0644}));
  const WorkdirStat link = *Op({.op = "lstat", .path = "out"}).stat;
  // The mode holds more than permissions: a link seen by lstat carries bit 27, and the directory
  // below carries bit 31 above its 0755.
  EXPECT_EQ(link.mode & (1u << 27), 1u << 27);
  EXPECT_EQ(Op({.op = "stat", .path = "sub"}).stat->mode, (1u << 31) | 0755);

  Op({.op = "write_atomic", .path = "a/atomic.txt", .content = "new", .mode = 0640});
  EXPECT_EQ(ReadFile(root_ + "/a/atomic.txt").value(), "new");
  EXPECT_EQ(fs::status(root_ + "/a/atomic.txt").permissions(), fs::perms(0640));

  Op({.op = "rename", .path = "a/atomic.txt", .dst_path = "d/moved.txt"});
  EXPECT_TRUE(fs::exists(root_ + "/d/moved.txt"));
  // The directory still holds e and moved.txt, so the plain delete must refuse and leave it for
  // the recursive one.
  EXPECT_EQ(Op({.op = "delete", .path = "d"}).err, "remove " + root_ + "/d: directory not empty");
  EXPECT_EQ(Op({.op = "delete", .path = "d", .recursive = true}).err, "");
  EXPECT_EQ(Op({.op = "delete", .path = "sub/file.txt"}).err, "");
  EXPECT_FALSE(fs::exists(root_ + "/d"));
  EXPECT_FALSE(fs::exists(root_ + "/sub/file.txt"));
}

// These calls fail as calls: Handle returns an error and no reply, unlike a failed file operation,
// which still gets a reply with err set. A bad kind, payload or path and an unknown operation
// belong here; operation names are case-sensitive, so "Write" is unknown.
TEST_F(HandlerTest, CallFailures) {
  struct Case {
    Call call;
    std::string want;
  };
  const Case cases[] = {
      {{"x", "exec", "{}"}, "unknown operation kind \"exec\""},
      {{"x", "command", "[}"}, "decode command: decode command payload: "},
      {{"x", "command", "{}"}, "empty command"},
      {{"x", "workdir", R"({"op":"read","path":"a/../../etc/passwd"})"},
       "path: path escapes workdir root"},
      {{"x", "workdir", R"({"op":"Write","path":"a"})"}, "unknown workdir op \"Write\""},
  };
  for (const Case& c : cases) {
    auto got = handler_->Handle(Context::Background(), c.call);
    // Must be an ASSERT, since the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(got) << c.call.payload;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
  // The inside test of a root of "/" takes every absolute path.
  auto slash = NewExecutorHandler(sandbox::NewExecutor(nullptr), "/");
  // A prefix test that simply added a slash to the root would look for "//" here and turn "/etc"
  // away.
  ASSERT_TRUE(slash);
  auto reply =
      (*slash)->Handle(Context::Background(), {"x", "workdir", R"({"op":"stat","path":"etc"})"});
  EXPECT_EQ(DecodeWorkdirResult(*reply).value().err, "");
}

// Checks the three ways a command can end: by itself, by its time limit and by a cancelled
// context.
TEST_F(HandlerTest, CommandsRunThroughBash) {
  // One command touches each input and output: cat echoes the stdin text, pwd shows the workdir,
  // echo the added variable, and exit 3 the code. Stdout is thus "in", the directory and 42, a
  // line each, while "err" must appear on stderr alone.
  const CommandResult out = Cmd({.command = "cat; echo err >&2; pwd; echo $KV_X; exit 3",
                                 .workdir = root_ + "/sub",
                                 .env = {"KV_X=42"},
                                 .stdin_data = "in\n"});
  EXPECT_EQ(out.stdout_text, "in\n" + root_ + "/sub\n42\n");
  EXPECT_EQ(out.stderr_text, "err\n");
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.sandbox_error, "");

  const CommandResult slow = Cmd({.command = "sleep 20", .timeout_seconds = 1});
  EXPECT_TRUE(slow.timed_out);
  // A command stopped by its time limit reports 124 as well as the flag.
  EXPECT_EQ(slow.exit_code, 124);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel must come from another thread, because Cmd blocks this one until the command has
  // ended. The jthread joins when the test returns.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  // The command would sleep ten minutes: ending within one, not by a time
  // limit and not with success, is the cancel's doing.
  const auto start = std::chrono::steady_clock::now();
  const CommandResult cancelled = Cmd({.command = "sleep 600"}, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_FALSE(cancelled.timed_out);
  EXPECT_NE(cancelled.exit_code, 0);
}

// The file is written inside the sandbox and read back from outside, which shows that the work
// directory is the real one and writable there, not a private copy.
TEST_F(HandlerTest, CommandsRunUnderBubblewrap) {
  auto h = NewExecutorHandlerFromConfig(ConfigFor(root_, /*bwrap=*/true));
  ASSERT_TRUE(h) << h.error().message();
  handler_ = *h;
  const CommandResult out =
      Cmd({.command = "echo in-box > made.txt; cat made.txt", .workdir = root_});
  EXPECT_EQ(out.stdout_text, "in-box\n") << out.stderr_text << out.sandbox_error;
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(ReadFile(root_ + "/made.txt").value(), "in-box\n");
}

// Pins the exact text of the document, since the two ends exchange it between processes, then the
// error for each way that construction can fail.
TEST(HandlerConfigTest, DocumentAndConstructionFailures) {
  HandlerConfigDocument doc;
  doc.environment = {"conda", "img", "/p"};
  doc.env = std::map<std::string, env::EnvTypeConfig>{{"conda", {"/bin/conda", "m", "i"}}};
  doc.bind_dirs = std::vector<std::string>{"/a"};
  doc.workdir_root = "/w";
  const std::string text = EncodeHandlerConfig(doc);
  EXPECT_EQ(text,
            R"({"version":1,"sandbox":null,"environment":{"Type":"conda","ImageRef":"img",)"
            R"("CondaPrefix":"/p"},"resolver":{"Env":{"conda":{"Bin":"/bin/conda","Module":"m",)"
            R"("ModuleInit":"i"}},"BindDirs":["/a"]},"workdir_root":"/w"})");
  auto back = DecodeHandlerConfig(text);
  ASSERT_TRUE(back);
  // Compares texts rather than structs: decoding and encoding again must reproduce the same bytes.
  EXPECT_EQ(EncodeHandlerConfig(*back), text);
  // A document with only the root set still writes every key, with null for the unset table and
  // list.
  EXPECT_EQ(EncodeHandlerConfig({.workdir_root = "/w"}),
            R"({"version":1,"sandbox":null,"environment":{"Type":"","ImageRef":"",)"
            R"("CondaPrefix":""},"resolver":{"Env":null,"BindDirs":null},"workdir_root":"/w"})");

  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"", "executor handler config is required"},
      {"[", "decode executor handler config: "},
      {R"({"version":2,"workdir_root":"/w"})", "unsupported executor handler config version 2"},
      {R"({"version":1,"workdir_root":"   "})", "executor handler workdir root is required"},
      {R"({"version":1,"workdir_root":"rel"})", "workdirRoot must be absolute, got \"rel\""},
      {R"({"version":1,"environment":{"Type":"conda"},"workdir_root":"/w"})",
       "build executor env resolver: unsupported env type: conda"},
  };
  for (const Case& c : cases) {
    auto got = NewExecutorHandlerFromConfig(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
  EXPECT_EQ(NewExecutorHandler(nullptr, "/").error().message(), "nil sandbox executor");
}

// An existing root is resolved through its links: link/ becomes real. One that does not exist yet
// can only be cleaned as text: later/./x/ becomes later/x.
TEST(HandlerConfigTest, RootIsCleanedAndItsLinksResolved) {
  testing::TempDir dir;
  fs::create_directory(dir.path() + "/real");
  fs::create_symlink(dir.path() + "/real", dir.path() + "/link");
  auto exec = sandbox::NewExecutor(nullptr);
  EXPECT_EQ(NewExecutorHandler(exec, dir.path() + "/link/").value()->workdir_root(),
            dir.path() + "/real");
  EXPECT_EQ(NewExecutorHandler(exec, dir.path() + "/later/./x/").value()->workdir_root(),
            dir.path() + "/later/x");
}

}  // namespace
}  // namespace korvanth::executor
