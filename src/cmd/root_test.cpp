/*
 * Drives the real command tree in-process and checks what a command line leads to: the exit
 * status, the captured output and the arguments a handler receives. Run() builds a fresh tree for
 * a call, adds small test commands to it and hands the words to RunTree(). The handlers leave
 * their traces in the fixture, while the configuration and session manager are read afterwards
 * through process-wide accessors. HOME and the terminal name are set before each fixture test,
 * because start-up reads both.
 */
#include "cmd/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>

#include "cmd/worker_side.h"
#include "tests/support/fd_capture.h"
#include "tests/support/temp_dir.h"

namespace korvanth::cmd {
namespace {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points into a temporary directory, so configuration and sessions are looked for there
    // and not in the home of whoever runs the tests.
    home_ = temp_.path();
    setenv("HOME", home_.c_str(), 1);
    // A fixed terminal name makes the session alias predictable: "pts_9" gives "sess_pts_9".
    setenv("KORVANTH_TTY", "pts_9", 1);
    unsetenv("KORVANTH_CURRENT_FILE");
  }

  struct Outcome {
    int status;
    std::string out, err;
  };

  // Runs a tree holding the real commands plus a few test commands that
  // record what reached them.
  Outcome Run(std::vector<std::string> args) {
    CLI::App root;
    BuildTree(root, AddWorkerSidePlaceholders);
    // Captures the fixture, so the last arguments and the call count outlive the tree, which dies
    // when Run() returns.
    auto record = [this](const std::vector<std::string>& a) -> Status {
      got_ = a;
      ++calls_;
      return {};
    };
    AddCommand(
        root,
        {.name = "pair", .use = "pair <a> <b>", .short_desc = "two", .args = ArgRule::kExactly2},
        record);
    AddCommand(root,
               {.name = "one", .use = "one <a>", .short_desc = "one", .args = ArgRule::kExactly1},
               record);
    AddCommand(root, {.name = "none", .use = "none", .short_desc = "none", .args = ArgRule::kNone},
               record);
    AddCommand(root, {.name = "fail", .use = "fail", .short_desc = "fails"},
               [](const std::vector<std::string>&) -> Status { return Fail("it broke"); });
    // Gets no handler of its own, so calling it bare must print help instead of running something.
    CLI::App* group = AddCommand(root, {.name = "grp", .use = "grp", .short_desc = "a group"});
    AddCommand(
        *group,
        {.name = "leaf", .use = "leaf <x>", .short_desc = "leaf", .args = ArgRule::kExactly1},
        record);
    // Parsing expects the program name as argv[0]. It goes in before the pointers are taken, since
    // inserting moves the strings they point to.
    args.insert(args.begin(), "ruvazadozod");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::FdCapture out(1), err(2);
    int status = RunTree(root, static_cast<int>(argv.size()), argv.data());
    // The capture works on file descriptors, so text still in the stream's buffer must be pushed
    // out before Finish() reads the result.
    std::cout << std::flush;
    return {status, out.Finish(), err.Finish()};
  }

  testing::TempDir temp_{"kv-cmd-"};
  std::string home_;
  std::vector<std::string> got_;
  int calls_ = 0;
};

TEST_F(TreeTest, ArgumentRules) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // empty: the handler runs
    bool usage = true;  // a mistake of the command line, shown with the usage
  } cases[] = {
      {{"pair", "a", "b"}, ""},
      {{"pair", "a"}, "accepts 2 arg(s), received 1"},
      {{"pair", "a", "b", "c"}, "accepts 2 arg(s), received 3"},
      {{"one"}, "accepts 1 arg(s), received 0"},
      {{"one", "x"}, ""},
      {{"none", "x"}, "unknown command \"x\" for \"ruvazadozod none\""},
      {{"none"}, ""},
      {{"grp", "leaf"}, "accepts 1 arg(s), received 0"},
      {{"grp", "leaf", "y"}, ""},
      {{"version", "ignored", "args"}, ""},
      {{"fail"}, "it broke", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " +" + std::to_string(c.args.size() - 1));
    int before = calls_;
    Outcome o = Run(c.args);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
      if (c.args[0] != "version") {
        EXPECT_EQ(calls_, before + 1);
        // Compares with the tail of the command line, as the leading words name the command: for
        // "grp leaf y" the handler holds one word, "y".
        EXPECT_EQ(got_, std::vector<std::string>(c.args.end() - static_cast<long>(got_.size()),
                                                 c.args.end()));
      }
    } else {
      EXPECT_EQ(o.status, 1);
      if (c.usage) {
        // A usage mistake must be caught before the handler. "fail" is left out because its
        // handler does run, though it counts nothing.
        EXPECT_EQ(calls_, before);
      }
      EXPECT_TRUE(o.err.starts_with(std::string("Error: ") + c.error + "\n")) << o.err;
      // The reason is told once; only a wrong command line gets the usage.
      EXPECT_EQ(o.err.find(c.error), o.err.rfind(c.error)) << o.err;
      EXPECT_EQ(o.err.find("Usage:") != std::string::npos, c.usage) << o.err;
      if (!c.usage) {
        EXPECT_EQ(o.err, std::string("Error: ") + c.error + "\n");
      }
    }
  }
}

TEST_F(TreeTest, WordsAfterTheCommandAreItsArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"pair", "a", "grp"}, {"a", "grp"}},     {{"pair", "version", "pair"}, {"version", "pair"}},
      {{"grp", "leaf", "grp"}, {"grp"}},        {{"grp", "leaf", "leaf"}, {"leaf"}},
      {{"pair", "--", "-w", "x"}, {"-w", "x"}}, {{"pair", "a", "--", "--"}, {"a", "--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(got_, c.want);
  }
  // "--" ends the options: -w after it is no workspace flag.
  EXPECT_NE(ProcessConfig().workspace, "x");
}

TEST_F(TreeTest, RootFlagsAnywhereAndStartUpValues) {
  Outcome o = Run({"pair", "a", "-w", "/elsewhere/ws", "b"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The flag and its value are taken out from between the two arguments, which then arrive side by
  // side.
  EXPECT_EQ(got_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ProcessConfig().workspace, "/elsewhere/ws");
  EXPECT_EQ(ProcessConfig().WorkspacePath(), "/elsewhere/ws");
  EXPECT_EQ(TTYName(), "pts_9");
  // Asserted, not expected, because the next check dereferences the pointer.
  ASSERT_NE(SessionManager(), nullptr);
  EXPECT_EQ(SessionManager()->Alias(), "sess_pts_9");
  // The manager touches nothing on disk until a command asks it to.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.korvanth/sessions"));
}

TEST_F(TreeTest, UnknownFlagsAndGroups) {
  Outcome o = Run({"pair", "a", "b", "--bogus"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: ")) << o.err;
  EXPECT_EQ(calls_, 0);

  // A bare group is no mistake: it succeeds and names its subcommands on standard output.
  o = Run({"grp"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("leaf"), std::string::npos) << o.out;
  EXPECT_EQ(calls_, 0);
}

TEST_F(TreeTest, BrokenConfigurationStopsBeforeTheHandler) {
  std::filesystem::create_directories(home_ + "/.korvanth");
  // The temporary stream closes at the end of this statement, so the file is complete before Run()
  // reads it.
  std::ofstream(home_ + "/.korvanth/config.json")
      << R"({"tools": {"download": {"max_file_size": -1}}})";
  // "none" takes no arguments, so the configuration is what can make this call fail.
  Outcome o = Run({"none"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(
      o.err.starts_with("Error: failed to load config: invalid "
                        "tools.download.max_file_size: must be greater than 0\n"))
      << o.err;
}

TEST(GetTTYName, WithoutTerminalOrVariable) {
  unsetenv("KORVANTH_TTY");
  // Under CI no terminal is anywhere near; run from one, the name has the
  // device form.
  std::string name = GetTTYName();
  // /dev/tty opens only for a process with a controlling terminal, which may exist even when all
  // three standard streams are redirected.
  const int controlling = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (controlling >= 0) ::close(controlling);
  if (!isatty(0) && !isatty(1) && !isatty(2) && controlling < 0) {
    EXPECT_EQ(name, "");
  }
  EXPECT_EQ(name.find('/'), std::string::npos);
  // A name from the variable is taken verbatim, slash and blank included, unlike one derived from
  // a device.
  setenv("KORVANTH_TTY", "given/as is", 1);
  EXPECT_EQ(GetTTYName(), "given/as is");
}

}  // namespace
}  // namespace korvanth::cmd
