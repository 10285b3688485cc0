// The investigation tools running real sed, ls, grep and the inspection
// commands under bubblewrap, and the command checks in front of them.
#include "review/reviewer_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sandbox/config.h"
#include "sandbox/executor.h"
#include "tests/support/temp_dir.h"

namespace korvanth::review {
namespace {

namespace ct = core::tools;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The parts of a tool result these tests look at: the text of its first content item and whether
// the tool flagged the call as failed.
struct Out {
  std::string text;
  bool is_error = false;
};

// Runs a tool's handler directly. A refusal or failed command is expected to come back as a result
// with is_error set, so an error from the handler itself fails the test; the empty Out returned
// then lets the caller carry on without dereferencing it.
Out Call(const ct::Tool& tool, nlohmann::json args) {
  korvanth::Result<ct::ToolResult> r =
      tool.handler(Context::Background(), {.arguments = std::move(args)});
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return {r->content.at(0).text, r->is_error};
}

class ReviewerToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the Write calls, which put dir_ in front of their relative names.
    dir_ = temp_.path();
    exec_ = sandbox::NewExecutor(std::make_shared<const sandbox::Config>(sandbox::DefaultConfig()));
    ctx_.workdir = dir_;
    // Home and work directory are the same, so .ssh below is both inside the work directory and
    // the user's ~/.ssh. A refusal to read it must therefore come from the readable-path policy,
    // not from the check for leaving the work directory.
    ctx_.home_dir = dir_;
    Write("ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    Write("it's here.txt", "quoted name\n");
    Write("scripts/run.sh", "#!/bin/bash\nsbatch job.sh\necho done\n");
    Write(".ssh/id_rsa", "PRIVATE KEY\n");
    // The link's name gives nothing away, so a check on the spelled path would let it through; the
    // link has to be followed to reach the refusal.
    std::filesystem::create_symlink(dir_ + "/.ssh/id_rsa", dir_ + "/innocent");
  }

  void Write(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    // The temporary stream closes at the end of the statement, so the data is on disk before a
    // sandboxed command looks for it.
    std::ofstream(dir_ + "/" + rel) << data;
  }
  ct::Tool Read() { return NewReviewerReadFileTool(exec_, ctx_); }
  ct::Tool List() { return NewReviewerListDirTool(exec_, ctx_); }
  ct::Tool Shell() { return NewReviewerShellTool(exec_, ctx_); }
  ct::Tool Grep() { return NewReviewerGrepTool(exec_, ctx_); }

  // Declared first and so destroyed last: the directory outlives the executor and context that
  // refer to it.
  testing::TempDir temp_{"kv-review-tools-"};
  std::string dir_;
  std::shared_ptr<sandbox::Executor> exec_;
  sandbox::ExecutionContext ctx_;
};

TEST_F(ReviewerToolsTest, BuilderGivesFourToolsInOrder) {
  // The first call binds the executor, the second binds one review's context and makes the tools.
  core::agents::ToolList tools = ExecReviewerToolBuilder(exec_)(ctx_);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->name);
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "list_dir", "shell", "grep_file"}));
  // Without an executor the builder yields an empty list, unlike the single-tool functions, which
  // still return a tool whose calls fail.
  EXPECT_TRUE(ExecReviewerToolBuilder(nullptr)(ctx_).empty());
  EXPECT_THAT(tools[0]->description, HasSubstr("working directory (" + dir_ + ")"));
  EXPECT_EQ(tools[3]->GetParameters()["required"], nlohmann::json({"pattern", "path"}));
}

TEST_F(ReviewerToolsTest, ReadFileRanges) {
  // The header gives the requested range, not the lines found, so ten lines still report 1-500.
  // Offset 0 and limit -3 fall back to the defaults, and so does the offset "4", being a string:
  // with limit 2 it gives 1-2. Fractions are cut off: offset 8.9 becomes 8 and limit 2.5 becomes
  // 2, ending at 8 + 2 - 1 = 9.
  struct Case {
    nlohmann::json args;
    std::string header;
    std::string body;
  } cases[] = {
      {{{"path", "ten.txt"}}, "(lines 1-500)", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"},
      {{{"path", "ten.txt"}, {"offset", 0}, {"limit", -3}},
       "(lines 1-500)",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"},
      {{{"path", "ten.txt"}, {"offset", "4"}, {"limit", 2}}, "(lines 1-2)", "1\n2\n"},
      {{{"path", "ten.txt"}, {"offset", 8.9}, {"limit", 2.5}}, "(lines 8-9)", "8\n9\n"},
      {{{"path", "it's here.txt"}}, "(lines 1-500)", "quoted name\n"},
  };
  for (const Case& c : cases) {
    Out out = Call(Read(), c.args);
    EXPECT_FALSE(out.is_error) << out.text;
    std::string path = dir_ + "/" + c.args["path"].get<std::string>();
    // The reported path is the resolved absolute one. The name with an apostrophe shows that
    // quoting survives the trip through a shell command line.
    EXPECT_EQ(out.text, "Path: " + path + " " + c.header + "\n" + c.body) << c.args.dump();
  }
}

TEST_F(ReviewerToolsTest, PathsThatMayNotBeRead) {
  sandbox::ExecutionContext no_workdir;
  // A blank string gets as far as path resolution, while the number 7 counts as no path at all,
  // hence the two different messages. The list_dir case passes null arguments: its path is
  // optional, but the default still needs a work directory.
  struct Case {
    ct::Tool tool;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {Read(), {{"path", " "}}, "path resolution failed: path is required"},
      {Read(), {{"path", 7}}, "path is required"},
      {Read(), {{"path", "../x"}}, "path resolution failed: path escapes working directory"},
      {NewReviewerReadFileTool(exec_, no_workdir),
       {{"path", "x"}},
       "path resolution failed: relative paths require a known workdir"},
      {NewReviewerListDirTool(exec_, no_workdir),
       {},
       "path resolution failed: relative paths require a known workdir"},
      {Read(),
       {{"path", "/proc/self/environ"}},
       "path resolution failed: environment values are not shown to the reviewer"},
  };
  for (const Case& c : cases) {
    Out out = Call(c.tool, c.args);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.error) << c.args.dump();
  }
  // What the sandbox hides (~/.ssh here), directly, through a link, by list or by grep.
  for (auto [tool, args] : std::vector<std::pair<ct::Tool, nlohmann::json>>{
           {Read(), {{"path", dir_ + "/.ssh/id_rsa"}}},
           {Read(), {{"path", "innocent"}}},
           {List(), {{"path", ".ssh"}}},
           {Grep(), {{"pattern", "KEY"}, {"path", ".ssh"}}}}) {
    Out out = Call(tool, args);
    EXPECT_TRUE(out.is_error) << args.dump();
    // The prefix shows that the refusal came from path resolution, before a command ran; the rest
    // of the message is left open.
    EXPECT_THAT(out.text, StartsWith("path resolution failed: ")) << args.dump();
    EXPECT_THAT(out.text, Not(HasSubstr("PRIVATE"))) << args.dump();
  }
}

TEST_F(ReviewerToolsTest, ReadFileOfMissingFileIsSedsError) {
  // A missing file passes path resolution, so the failure comes from the command and its error
  // text reaches the reviewer.
  Out out = Call(Read(), {{"path", "missing.txt"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_THAT(out.text, HasSubstr("missing.txt"));
  EXPECT_THAT(out.text, HasSubstr("No such file"));
}

TEST_F(ReviewerToolsTest, ListDir) {
  Out out = Call(List(), nlohmann::json::object());
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_THAT(out.text, StartsWith(dir_ + ":\n"));
  EXPECT_THAT(out.text, HasSubstr("scripts/\n"));
  // The slash and at sign are ls type marks. The link is listed by name even though its target may
  // not be read.
  EXPECT_THAT(out.text, HasSubstr("innocent@\n"));
  Out missing = Call(List(), {{"path", "nowhere"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_THAT(missing.text, HasSubstr("No such file"));
}

TEST_F(ReviewerToolsTest, GrepFile) {
  // The pattern reaches grep as sbatch\|srun, alternation in GNU basic syntax.
  Out hit = Call(Grep(), {{"pattern", "sbatch\\|srun"}, {"path", "scripts"}});
  EXPECT_FALSE(hit.is_error);
  EXPECT_EQ(hit.text, dir_ + "/scripts/run.sh:2:sbatch job.sh\n");
  // grep exits with 1 when nothing matches and 2 on a real error. The first must be a normal empty
  // result, so the reviewer can tell "not there" from "could not look", as with the missing path
  // below.
  Out none = Call(Grep(), {{"pattern", "mkfs"}, {"path", "."}});
  EXPECT_FALSE(none.is_error);
  EXPECT_EQ(none.text, "");
  Out missing = Call(Grep(), {{"pattern", "x"}, {"path", "nowhere"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_THAT(missing.text, HasSubstr("No such file"));
  // An empty pattern is reported by the joint message even with path absent; the messages below
  // are for a missing argument.
  EXPECT_EQ(Call(Grep(), {{"pattern", ""}}).text, "pattern and path are required");
  EXPECT_EQ(Call(Grep(), {{"path", "."}}).text,
            "pattern is required: the regex pattern to search for");
  EXPECT_EQ(
      Call(Grep(), {{"pattern", "x"}}).text,
      "path is required: the file or directory to search in (relative to workdir or absolute)");
}

TEST(ReviewerShellAllowlist, Patterns) {
  EXPECT_EQ(ReviewerShellAllowlist().size(), 42u);
  // The match judges the command's form, not what it would reveal: echo $HOME passes here, yet the
  // shell tool refuses it later. Patterns can span several words, so module avail passes while
  // module load does not.
  struct Case {
    std::string command;
    bool admitted;
  } cases[] = {
      {"echo $HOME", true},
      {"module avail gcc", true},
      {"module show gcc/12", true},
      {"bash -n run.sh", true},
      {"/usr/bin/cat f", true},
      {"grep -rn x .", true},
      {"cat f | sh", false},
      {"cat f > g", false},
      {"ls; id", false},
      {"X=1 ls", false},
      {"echo $(id)", false},
      {"echo ${X:-$(id)}", false},
      {"bash -c x", false},
      {"python run.py", false},
      {"module load gcc", false},
      {"ls &", false},
      {"! ls", false},
      {"echo $((1+2))", false},
      {"", false},
      {"# only a comment", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReviewerShellAllowlistMatch(c.command), c.admitted) << c.command;
  }
}

TEST(ParseReviewerSimpleCommand, Refusals) {
  // A newline separates commands just as a semicolon does. In the last case the command name is
  // itself an expansion, so it cannot be known before running.
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"  ", "command is required"},
      {"ls; id", "only a single simple command is allowed"},
      {"ls\nid", "only a single simple command is allowed"},
      {"ls &", "shell control operators are not allowed"},
      {"! ls", "shell control operators are not allowed"},
      {"ls > x", "redirections are not allowed"},
      {"ls | wc", "only simple command invocations are allowed"},
      {"(ls)", "only simple command invocations are allowed"},
      {"X=1", "environment assignments are not allowed"},
      {"echo `id`", "shell expansions are not allowed"},
      {"cat <(id)", "shell expansions are not allowed"},
      {"\"$X\" arg", "only a single command is allowed"},
  };
  for (const Case& c : cases) {
    korvanth::Result<shellcmd::Command> r = ParseReviewerSimpleCommand(c.command);
    // Must stop the test here, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error().message(), c.error) << c.command;
  }
  EXPECT_THAT(ParseReviewerSimpleCommand("echo 'x").error().message(),
              StartsWith("parse command: "));
  korvanth::Result<shellcmd::Command> ok = ParseReviewerSimpleCommand("squeue -u \"me\" $USER");
  ASSERT_TRUE(ok.has_value());
  // Quotes are removed from the arguments, but $USER stays as written: parsing expands nothing.
  EXPECT_EQ(ok->args, (std::vector<std::string>{"squeue", "-u", "me", "$USER"}));
}

TEST_F(ReviewerToolsTest, ShellRunsAdmittedCommands) {
  Out cat = Call(Shell(), {{"command", "/usr/bin/cat ten.txt"}});
  EXPECT_FALSE(cat.is_error) << cat.text;
  EXPECT_EQ(cat.text, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  Out check = Call(Shell(), {{"command", "bash -n scripts/run.sh"}});
  EXPECT_FALSE(check.is_error) << check.text;
  // A failing command is still a normal result, its error output tagged.
  Out ls = Call(Shell(), {{"command", "ls nowhere"}});
  EXPECT_FALSE(ls.is_error);
  // Standard output is empty here, so the text starts directly with the newline in front of the
  // tag.
  EXPECT_THAT(ls.text, StartsWith("\n[stderr]\n"));
  EXPECT_THAT(ls.text, HasSubstr("No such file"));
}

TEST_F(ReviewerToolsTest, ShellRefusals) {
  const std::string generic =
      "command rejected: only single read-only inspection commands are allowed. Allowed "
      "patterns: cat, head, tail,";
  const std::string env = "command rejected: environment values are not shown to the reviewer";
  // The cases pass through different checks: command form, options, environment values, then
  // paths. With several bad options the first is named, as --pre-glob is before --pre. The last
  // two reach .ssh by a glob and by braces, so comparing the literal words would miss them.
  struct Case {
    std::string command;
    std::string error_prefix;
  } cases[] = {
      {"bash -c x", generic},
      {"cat ten.txt | sh", generic},
      {"find . -exec id ;", generic},
      {"rg --pre=cat x", "command rejected: option \"--pre\" runs another program"},
      {"rg --pre cat x", "command rejected: option \"--pre\" runs another program"},
      {"rg --pre-glob '*' --pre cat x", "command rejected: option \"--pre-glob\""},
      {"tree -o out.txt", "command rejected: option \"-o\""},
      {"bash -n -i scripts/run.sh", "command rejected: option \"-i\" is not allowed"},
      {"printenv", env},
      {"printenv HOME", env},
      {"echo $HOME", env},
      {"echo \"${PATH}\"", env},
      {"cat /proc/self/environ", env},
      {"cat .ssh/id_rsa", "command rejected: "},
      {"cat innocent", "command rejected: "},
      {"cat .ss?/id_*", "command rejected: "},
      {"grep -r KEY {.ssh,scripts}", "command rejected: "},
  };
  for (const Case& c : cases) {
    Out out = Call(Shell(), {{"command", c.command}});
    EXPECT_TRUE(out.is_error) << c.command << ": " << out.text;
    EXPECT_THAT(out.text, StartsWith(c.error_prefix)) << c.command;
    // Checked for all cases, so a refusal message cannot itself carry the file's content.
    EXPECT_THAT(out.text, Not(HasSubstr("PRIVATE"))) << c.command;
  }
}

TEST(RunReviewerBypassed, WithoutExecutor) {
  sandbox::RunOutcome out = RunReviewerBypassed(Context::Background(), nullptr, "ls", {});
  // Guards the dereference on the next line.
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "reviewer executor is not configured");
  // The command is admitted and its path is absolute, so an empty context does not stop it
  // earlier; the failure comes from the run step, as the "exec failed" prefix shows.
  Out r = Call(NewReviewerShellTool(nullptr, {}), {{"command", "ls /"}});
  EXPECT_EQ(r.text, "exec failed: reviewer executor is not configured");
}

}  // namespace
}  // namespace korvanth::review
