/*
 * Checks the progress lines by table: a row holds a stage name, a trace event and the exact text
 * wanted, and a loop compares the summary of the event with it. One helper builds the events and
 * looks up how the tool is shown from its name, so a row gives just kind, name, arguments and
 * error text. After the first table, two events get that setting overwritten, which shows that the
 * setting and not the tool name picks the form of the line. A second table covers the test for
 * frame lines.
 */
#include "cmd/progress.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvanth::cmd {
namespace {

using core::tools::Progress;

// How the tools these cases call say their calls are shown; any other name
// is a tool that names no argument.
Progress ProgressOf(const std::string& tool) {
  // A tool name used in a row but left out here is shown by its arguments, as the rows "other" and
  // "unknown_tool" rely on: {"b": 1.5, ...} comes out as "b=1.5".
  const std::map<std::string, Progress> tools = {
      {"bash", Progress::kCommand},
      {"poll_wait", Progress::kCommand},
      {"fs_read", Progress::kPath},
      {"fs_write", Progress::kPath},
      {"fs_list", Progress::kPath},
      {"pipeline_run_script", Progress::kScript},
      {"pipeline_stage_complete", Progress::kStageResult},
  };
  auto it = tools.find(tool);
  return it == tools.end() ? Progress::kArguments : it->second;
}

// Start and end events leave `error` empty; the error rows pass the tool's whole error text.
setup::ToolTraceEvent Event(std::string kind, std::string name, nlohmann::json args,
                            std::string error = "") {
  setup::ToolTraceEvent e;
  e.kind = std::move(kind);
  // Must run before the next line moves `name` away; a lookup after the move could miss and give
  // kArguments.
  e.traits.progress = ProgressOf(name);
  e.name = std::move(name);
  e.arguments = std::move(args);
  e.error = std::move(error);
  return e;
}

TEST(ProgressLineTest, EventsGiveTheirLines) {
  // Lies above the limit of 120 and so is cut to 120 letters plus "..."; the fs_read row with
  // exactly 120 letters stays whole.
  const std::string long_path = std::string(200, 'p');
  // The wanted line is the `cp:` one. "some stdout" comes earlier and is meaningful, but the
  // "STDERR:" marker makes the text after it win; "Command timed out." there is skipped as a frame
  // line, and "more" comes too late.
  const std::string bash_error =
      "Command exited with code 2.\nsome stdout\n\nSTDERR:\n  Command timed out.\n"
      "  cp: cannot stat 'x': No such file\nmore\n";
  struct Case {
    std::string stage;
    setup::ToolTraceEvent event;
    std::string want;
  };
  // Rows with a value of an unexpected type fall back to the name=value form: a command of 7 gives
  // "command=7", and a status of 3 brings in the message too. A blank stage gives no prefix, and a
  // blank command in a failure gives no "full command" part.
  const std::vector<Case> cases = {
      {"qc", Event("start", "bash", {{"command", "  ls   -l\t/data\nrm x\necho y"}}),
       "[qc] bash: ls -l /data"},
      {"qc", Event("start", "poll_wait", {{"command", "squeue"}}), "[qc] poll_wait: squeue"},
      {"qc", Event("start", "fs_write", {{"path", long_path}, {"content", "x"}}),
       "[qc] fs_write: " + std::string(120, 'p') + "..."},
      {"qc", Event("start", "fs_read", {{"path", std::string(120, 'p')}}),
       "[qc] fs_read: " + std::string(120, 'p')},
      // Code points are counted, not bytes.
      {"qc", Event("start", "fs_read", {{"path", std::string(60, 'a') + "\u00e9\u00e9"}}),
       "[qc] fs_read: " + std::string(60, 'a') + "\u00e9\u00e9"},
      {"  ", Event("start", "fs_list", {{"path", "/data"}}), "fs_list: /data"},
      {"qc", Event("start", "unknown_tool", nlohmann::json::object()), "[qc] unknown_tool"},
      {"qc", Event("start", "other", {{"b", 1.5}, {"a", {1, "x"}}, {"c", {{"k", true}}}}),
       "[qc] other: a=[1 x], b=1.5, c=map[k:true]"},
      {"qc", Event("start", "bash", {{"command", 7}}), "[qc] bash: command=7"},
      {"qc", Event("start", "bash", {{"command", 1000000}}), "[qc] bash: command=1e+06"},
      {"qc", Event("start", "pipeline_run_script", {{"script_name", "align.sh"}}),
       "[qc] pipeline_run_script: align.sh"},
      {"qc",
       Event("start", "pipeline_run_script", {{"script_name", "align.sh"}, {"args", {"-n", 4}}}),
       "[qc] pipeline_run_script: align.sh -n 4"},
      {"qc",
       Event("start", "pipeline_run_script", {{"script_name", "align.sh"}, {"args", "a 'b c'"}}),
       "[qc] pipeline_run_script: align.sh a 'b c'"},
      {"qc", Event("start", "pipeline_stage_complete", {{"status", "success"}}),
       "[qc] pipeline_stage_complete: success"},
      {"qc",
       Event("start", "pipeline_stage_complete",
             {{"status", "success"}, {"message", "all done\nsecond line"}}),
       "[qc] pipeline_stage_complete: success - all done"},
      {"qc", Event("start", "pipeline_stage_complete", {{"status", 3}, {"message", " "}}),
       "[qc] pipeline_stage_complete: message= , status=3"},
      {"qc", Event("end", "bash", {{"command", "ls"}}), ""},
      // Failures: the stderr section, the full command escaped and uncut.
      {"qc", Event("error", "bash", {{"command", "cp x y\r\n\tnext\nlast "}}, bash_error),
       "[qc] bash failed: cp: cannot stat 'x': No such file | full command: cp x "
       "y\\n\\tnext\\nlast "},
      {"qc", Event("error", "bash", {{"command", "  "}}, "Command timed out.\npartial"),
       "[qc] bash failed: partial"},
      {"qc", Event("error", "fs_write", {{"path", "/x"}}, "\n \n"),
       "[qc] fs_write failed: tool returned an error"},
      {"qc",
       Event("error", "bash", {{"command", "sudo x"}},
             "permission check failed:  not allowed \nmore"),
       "[qc] bash failed: permission parser failed: not allowed | full command: sudo x"},
      {"", Event("error", "poll_wait", {{"command", "x"}}, "permission check failed:"),
       "poll_wait failed: permission parser failed | full command: x"},
      // A marker without a meaningful line after it falls back to the first
      // meaningful line; only frame lines fall back to the first line.
      {"qc", Event("error", "fs_read", {}, "Command exited with code 1.\nboom\nstderr:\nstdout:"),
       "[qc] fs_read failed: boom"},
      {"qc", Event("error", "fs_read", {}, "Command exited with code 1.\nstdout:"),
       "[qc] fs_read failed: Command exited with code 1."},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row; the
  // streamed kind, name and arguments tell which row it was.
  for (const Case& c : cases) {
    EXPECT_EQ(SummarizeProjectRunToolEvent(c.stage, c.event), c.want)
        << c.event.kind << " " << c.event.name << " " << c.event.arguments.dump();
  }

  // What the tool says of itself decides, whatever its name.
  setup::ToolTraceEvent renamed = Event("error", "run_it", {{"command", "make"}}, "boom");
  // ProgressOf does not know "run_it" and gave kArguments; with kCommand set, the failure line
  // gains its "full command" part.
  renamed.traits.progress = Progress::kCommand;
  EXPECT_EQ(SummarizeProjectRunToolEvent("", renamed), "run_it failed: boom | full command: make");
  setup::ToolTraceEvent plain = Event("start", "bash", {{"command", "ls"}});
  // The reverse case: under kCommand this event would read "bash: ls", while kArguments puts the
  // argument name in front.
  plain.traits.progress = Progress::kArguments;
  EXPECT_EQ(SummarizeProjectRunToolEvent("", plain), "bash: command=ls");
}

TEST(ProgressLineTest, GenericErrorLines) {
  struct Case {
    std::string line;
    bool generic;
  };
  // Letter case is ignored for the two stream labels but counts for the "Command ..." lines, whose
  // final period is needed as well. A label followed by text on the same line is content and no
  // frame.
  const std::vector<Case> cases = {
      {"", true},
      {"Stderr:", true},
      {"STDOUT:", true},
      {"Command timed out.", true},
      {"command timed out.", false},
      {"Command exited with code 127.", true},
      {"Command exited with code 127", false},
      {"stderr: x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsGenericProjectRunErrorLine(c.line), c.generic) << c.line;
}

}  // namespace
}  // namespace korvanth::cmd
