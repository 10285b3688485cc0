/*
 * Builds the four stage tools as closures over one shared Bound, so a handler reads the run as it
 * stands at the moment of the call. A script call goes from argument parsing through the base name
 * and the lookup beneath the stage directory to one quoted command line, which the command route
 * runs inside a tracing span. A stage report passes its type, size, status and contract checks
 * before the StageControl hears of it, so a refused report leaves nothing recorded and can be sent
 * again corrected. Problems come back as error results whose text tells the agent what to change.
 */
#include "pipeline/tools.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/tracing/tracing.h"
#include "internal/securefile/securefile.h"
#include "pipeline/contract.h"
#include "pipeline/environment.h"
#include "pipeline/run_view.h"
#include "shellcmd/quote.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::pipeline {
namespace {

namespace fp = util::filepath;
using core::tools::NewToolResultError;
using core::tools::NewToolResultText;
using core::tools::Request;
using core::tools::Tool;
using core::tools::ToolResult;

// Used in the schema of each tool. The handlers below do not read `action`; the tool name alone
// decides what runs.
constexpr std::string_view kActionDescription = "Action to perform";

// What every handler shares: the run it describes and the pipeline it runs.
struct Bound {
  // Shared with the reconciler, not a snapshot: when current_stage changes, the next call
  // describes the new stage without the tools being built again.
  std::shared_ptr<Run> run;
  std::shared_ptr<const Pipeline> pipeline;
  // NewPipelineTools fills in a deferred route when it gets none, which is why the handlers
  // dereference this without a check.
  std::shared_ptr<CommandRoute> route;
};

// Null means the argument is absent, also when the arguments are no object at all. A JSON null
// that is present gives a pointer to it, so StageComplete can refuse a null message while
// ParseScriptArgs takes null args as none. The pointer lives no longer than the request.
const nlohmann::json* Argument(const Request& request, std::string_view name) {
  if (!request.arguments.is_object()) return nullptr;
  auto it = request.arguments.find(name);
  return it == request.arguments.end() ? nullptr : &*it;
}

// The first stage, in definition order, whose key is the run's current stage.
const Stage* CurrentStage(const Bound& b) {
  // Null when no stage has that key, as in a pipeline without stages; callers must test for it
  // before use.
  return FindStageByKey(*b.pipeline, b.run->current_stage);
}

// The current stage is tested first and wins over the completed list: with current "align" and
// completed {"align", "call"}, align is running and call is completed. A key in neither place is
// pending.
std::string StageStatus(const Run& run, const std::string& key) {
  if (key == run.current_stage) return "running";
  const auto& done = run.completed_stages;
  return std::find(done.begin(), done.end(), key) != done.end() ? "completed" : "pending";
}

ToolResult ListStages(const Bound& b) {
  std::string lines;
  for (const auto& stage : b.pipeline->stages) {
    // The separator goes before each line but the first, so the text has no trailing newline, and
    // an empty pipeline ends right after the "Stages:" heading.
    if (!lines.empty()) lines += "\n";
    lines += fmt::format("- {} ({}): {} [{}]", stage->dir_name, stage->name, stage->description,
                         StageStatus(*b.run, StageKey(*stage)));
  }
  return NewToolResultText(fmt::format("Pipeline: {}\n\nStages:\n{}", b.pipeline->name, lines));
}

ToolResult GetCurrentStage(const Bound& b) {
  const Run& run = *b.run;
  // An unset stage and a key that matches no stage are different states and get different
  // messages; the second names the key.
  if (run.current_stage.empty()) return NewToolResultError("no current stage set");
  const Stage* stage = CurrentStage(b);
  if (stage == nullptr) return NewToolResultError("current stage not found: " + run.current_stage);
  std::string text =
      fmt::format("Current Stage: {}\nDirectory: {}\n", stage->name, stage->dir_name);
  // An empty description or script list drops its whole line, so the agent sees no label without a
  // value.
  if (!stage->description.empty()) text += fmt::format("Description: {}\n", stage->description);
  if (!stage->scripts.empty()) {
    text += fmt::format("Available Scripts: {}\n", fmt::join(stage->scripts, ", "));
  }
  text += fmt::format("\nRun Working Directory: {}\n", run.run_work_dir);
  text += fmt::format("Stage Working Directory: {}\n", run.StageWorkdir(stage));
  text += fmt::format("Stage Definition Directory: {}\n", stage->base_path);
  return NewToolResultText(std::move(text));
}

// The stage script `name`: a ".sh" file of the stage's scripts/ directory,
// or, as pipelines written before that directory have them, one of the
// stage's own ".sh" files other than its hooks (the loader lists those as the
// stage's scripts). It is looked up beneath the stage directory without
// following any link; anything else is no script.
Result<std::string> ResolveStageScript(const Stage& stage, const std::string& name) {
  // The ending is tested before the file system is touched, so "STAGE.md" gets the same refusal
  // whether or not the file exists.
  if (!name.ends_with(".sh")) {
    return Fail(
        Errorf("not a stage script: {} (a stage script is a .sh file of the stage's "
               "scripts/ directory)",
               name));
  }
  // Order matters: for "align.sh" the file scripts/align.sh is tried first, and the stage's own
  // align.sh only if the loader listed it. A hook is not listed and so never becomes a candidate
  // by that second way.
  std::vector<std::string> candidates = {fp::Join({kStageScriptsDir, name})};
  const auto& listed = stage.scripts;
  if (std::find(listed.begin(), listed.end(), name) != listed.end()) candidates.push_back(name);
  for (const std::string& relative : candidates) {
    auto opened = internal::securefile::OpenRegular(stage.base_path, relative);
    if (opened) return fp::Join({stage.base_path, relative});
    // Only a missing file lets the loop try the next candidate. Any other error, such as a
    // symbolic link in scripts/, ends the search, so a refused file is not silently replaced by
    // one of the same name elsewhere.
    if (!opened.error().Is(kErrNotExist)) {
      return Fail(Errorf("not a stage script: {} ({})", name, opened.error().message()));
    }
  }
  // Reached when no candidate exists. This only picks the message: a hook such as pre_exec.sh is
  // there but is no script, while a name with nothing behind it is "not found". lstat looks at the
  // entry itself, so a dangling link counts as present.
  struct stat info {};
  if (::lstat(fp::Join({stage.base_path, name}).c_str(), &info) == 0) {
    return Fail(
        Errorf("not a stage script: {} (a stage script is a .sh file of the stage's "
               "scripts/ directory)",
               name));
  }
  return Fail(Errorf("script not found: {}", name));
}

// Runs `bash <script> args...` in the stage's work directory through the
// run's command route, so the script and its arguments are reviewed as one
// command line and run in the sandbox. Both output streams come back in one
// text, standard output first.
ToolResult RunStageScript(const Context& ctx, const Bound& b, const Stage& stage,
                          const std::string& script_name, const std::string& script_path,
                          const std::vector<std::string>& args) {
  // The path is quoted like the arguments, so a blank in a directory name does not split it into
  // two words.
  Result<std::string> line = shellcmd::Quote(script_path);
  if (!line) return NewToolResultError("invalid script path: " + line.error().message());
  *line = "bash " + *line;
  // Each argument is quoted on its own and stays one word: {"a", "b c", "d"} appends a 'b c' d to
  // the line. The first argument that cannot be quoted ends the call before anything runs.
  for (const std::string& arg : args) {
    Result<std::string> quoted = shellcmd::Quote(arg);
    if (!quoted) return NewToolResultError("invalid script argument: " + quoted.error().message());
    *line += " " + *quoted;
  }
  // The route's options are the base, and the values of this run and stage are laid over them.
  sandbox::ExecOptions options = b.route->BaseOptions();
  options.workdir = b.run->StageWorkdir(&stage);
  // An empty home_dir leaves the home of the route's options in place instead of blanking it.
  if (const std::string home = b.run->home_dir; !home.empty()) options.home_dir = home;
  options.run_id = b.run->id;
  options.stage_name = stage.name;
  // Added after the entries the route already supplies, not in place of them.
  for (std::string& entry : TrustedPipelineRuntimeEnv(b.run.get(), b.run->current_stage)) {
    options.env.push_back(std::move(entry));
  }

  namespace tracing = core::tracing;
  // The span's stage.name attribute carries the stage key from the run, while options.stage_name
  // above carries the stage's name. Once started, the span has to be ended on both ways out below.
  auto [span_ctx, span] = tracing::Start(
      ctx, "pipeline.run_script",
      tracing::WithAttributes({tracing::String("script.name", script_name),
                               tracing::String("stage.name", b.run->current_stage)}));
  // Runs under the span's context, which derives from the caller's, so a deadline or cancellation
  // of the tool call also reaches the script.
  const sandbox::RunOutcome outcome = b.route->Run(span_ctx, *line, options);
  // Taken before the outcome is judged because a failed script's output is reported too: "oops"
  // followed by exit 3 gives "script execution failed: exit status 3" and then the output.
  std::string output = CombinedOutput(outcome);
  // An empty text is the sign of success; anything else is both the span's error and the reason
  // given to the agent.
  if (std::string why = FailureText(span_ctx, outcome); !why.empty()) {
    const Error err(why);
    span->RecordError(err);
    span->SetStatus(tracing::kStatusError, why);
    span->End();
    return NewToolResultError(fmt::format("script execution failed: {}\nOutput: {}", why, output));
  }
  span->SetStatus(tracing::kStatusOK, "");
  span->End();
  return NewToolResultText(std::move(output));
}

ToolResult RunScript(const Context& ctx, const Bound& b, const Request& request) {
  if (b.run->current_stage.empty()) return NewToolResultError("no current stage set");
  const nlohmann::json* name_arg = Argument(request, "script_name");
  if (name_arg == nullptr || !name_arg->is_string()) {
    return NewToolResultError("script_name is required");
  }
  // Arguments are checked before the script is looked up, so a malformed list is reported even
  // when the name is wrong as well.
  Result<std::vector<std::string>> args = ParseScriptArgs(Argument(request, "args"));
  if (!args) return NewToolResultError(args.error().message());
  // Only the base name counts, so a name cannot leave the stage directory.
  const std::string name = fp::Base(name_arg->get<std::string>());
  // These are the base names that still denote a directory: "" becomes "." and "a/.." becomes
  // "..", whereas "../x/align.sh" becomes plain "align.sh" and goes on.
  if (name == "." || name == "..") return NewToolResultError("invalid script name");
  const Stage* stage = CurrentStage(b);
  if (stage == nullptr) {
    return NewToolResultError("current stage not found: " + b.run->current_stage);
  }
  Result<std::string> path = ResolveStageScript(*stage, name);
  if (!path) return NewToolResultError(path.error().message());
  return RunStageScript(ctx, b, *stage, name, *path, *args);
}

// The run's fields the output contract reads. The handlers run while the
// reconciler waits for the agent, so these fields hold still.
RunView ViewOf(const std::shared_ptr<Run>& run) {
  RunView view;
  view.id = run->id;
  view.workdir_mode = run->workdir_mode;
  view.work_dir = run->work_dir;
  view.run_work_dir = run->run_work_dir;
  view.project_work_dir = run->project_work_dir;
  view.current_stage = run->current_stage;
  view.completed_stages = run->completed_stages;
  view.stage_manifests = run->stage_manifests;
  view.parameters = run->parameters;
  // Looks the directories up when the contract asks for a key, instead of copying them for each
  // stage. The lambda holds its own share of the run, so the run stays alive as long as the
  // callback does.
  view.stage_dirs = [run](std::string_view key) {
    return StageRunDirs{run->StageRunIDByID(key), run->StageAttemptIDByID(key),
                        run->StageRootWorkdirByID(key), run->StageWorkdirByID(key)};
  };
  return view;
}

// The order of the checks decides which message an agent with several mistakes sees first.
// MarkCurrentStage comes last because it is the step that records the report.
ToolResult StageComplete(const Bound& b, StageControl& control, const Request& request) {
  if (b.run->current_stage.empty()) return NewToolResultError("no current stage set");
  const nlohmann::json* status_arg = Argument(request, "status");
  if (status_arg == nullptr || !status_arg->is_string()) {
    return NewToolResultError("status is required");
  }
  const std::string status = status_arg->get<std::string>();
  std::string message;
  // The message may be left out, but a null one counts as present and is refused.
  if (const nlohmann::json* m = Argument(request, "message"); m != nullptr) {
    if (!m->is_string()) return NewToolResultError("message must be a string");
    message = m->get<std::string>();
  }
  // Stays empty when no output was sent, which differs from an empty object, encoded as "{}".
  std::string output;
  if (const nlohmann::json* o = Argument(request, "output"); o != nullptr) {
    if (!o->is_object()) {
      return NewToolResultError(
          "output must be a native JSON object, not a JSON-encoded string, array, scalar, or "
          "null");
    }
    output = EncodeStageOutput(*o);
    if (output.size() > kMaxStageOutputBytes) {
      return NewToolResultError(
          fmt::format("output exceeds {} bytes after JSON encoding; provide a compact object",
                      kMaxStageOutputBytes));
    }
  }
  // The comparison is exact, so "Success" is refused.
  if (status != kStageCompletionSuccess && status != kStageCompletionFailed) {
    return NewToolResultError("status must be 'success' or 'failed'");
  }
  // Only success has to meet the output contract; a failed stage may report without the files it
  // was to produce.
  if (status == kStageCompletionSuccess) {
    RunView view = ViewOf(b.run);
    if (Status st = ValidateStageOutputContract(&view, b.pipeline.get(), output); !st) {
      return NewToolResultError(st.error().message());
    }
  }
  // The control can still refuse, for example when the stage has already reported; its message
  // goes to the agent as it is.
  if (Status st = control.MarkCurrentStage(status, message, output); !st) {
    return NewToolResultError(st.error().message());
  }
  if (!message.empty()) {
    return NewToolResultText(fmt::format("Stage handoff accepted as {}: {}", status, message));
  }
  return NewToolResultText("Stage handoff accepted as " + status);
}

// Numbers as the doubles a JSON decoder without integers would hold, so the
// encoding is the one the reconciler and the platform expect.
nlohmann::json AsDoubles(const nlohmann::json& value) {
  // Integers lose what a double cannot hold: 12345678901234567890 is later written as
  // 12345678901234567000. Booleans are not numbers here and pass through unchanged.
  if (value.is_number()) return value.get<double>();
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(AsDoubles(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // Goes down through nested objects and arrays, so a number at any depth is converted.
    for (const auto& [k, v] : value.items()) out[k] = AsDoubles(v);
    return out;
  }
  return value;
}

Tool ListStagesTool(Bound b) {
  using namespace core::tools;
  // The handler captures `b` by value, as in the other factories, and so keeps its own share of
  // the run and pipeline after this function returns.
  return NewTool("pipeline_list_stages", kReadOnly,
                 WithDescription("List all stages in the current pipeline"),
                 WithString("action", Required(), Description(std::string(kActionDescription)),
                            Enum({"list"})),
                 WithToolHandler([b](const Context&, const Request&) -> Result<ToolResult> {
                   return ListStages(b);
                 }));
}

Tool GetCurrentStageTool(Bound b) {
  using namespace core::tools;
  return NewTool("pipeline_get_current_stage", kReadOnly,
                 WithDescription("Get information about the current stage"),
                 WithString("action", Required(), Description(std::string(kActionDescription)),
                            Enum({"get_current_stage"})),
                 WithToolHandler([b](const Context&, const Request&) -> Result<ToolResult> {
                   return GetCurrentStage(b);
                 }));
}

Tool RunScriptTool(Bound b) {
  using namespace core::tools;
  // The schema offers `args` as an array only; the string form named in its description is handled
  // by ParseScriptArgs.
  return NewTool(
      "pipeline_run_script",
      ToolTraits(Effect::kMutating, Evidence::kProducesOutputs, Program::kScript,
                 Progress::kScript),
      WithDescription("Execute a script in the current stage directory"),
      WithString("action", Required(), Description(std::string(kActionDescription)),
                 Enum({"run_script"})),
      WithString("script_name", Required(),
                 Description("Name of the script to run (e.g., 'align.sh')")),
      WithArray("args",
                Description("Arguments to pass to the script as a string array. Legacy string "
                            "input is still accepted."),
                Items({{"type", "string"}})),
      WithToolHandler([b](const Context& ctx, const Request& r) -> Result<ToolResult> {
        return RunScript(ctx, b, r);
      }));
}

Tool StageCompleteTool(Bound b, std::shared_ptr<StageControl> control) {
  using namespace core::tools;
  // Replaced before the handler captures it, so that the dereference in the handler holds even for
  // a caller without a control.
  if (control == nullptr) control = NewStageControl();
  return NewTool(
      "pipeline_stage_complete",
      ToolTraits(Effect::kMutating, Evidence::kNone, Program::kExecutable, Progress::kStageResult),
      WithDescription("Report the current stage agent-side result to the pipeline reconciler. If "
                      "active HPC jobs remain, the UI stage and pipeline can stay running while "
                      "the reconciler tracks scheduler completion."),
      WithToolAnnotations({{"terminal", "true"}}),
      WithString("action", Required(), Description(std::string(kActionDescription)),
                 Enum({"stage_complete"})),
      WithString("status", Required(), Description("Status of the stage completion"),
                 Enum({"success", "failed"})),
      WithString("message", Description("Optional message about the completion")),
      WithObject("output", Description("Optional native JSON object, not an encoded string."),
                 Properties(nlohmann::json::object()), AdditionalProperties(true)),
      WithToolHandler([b, control](const Context&, const Request& r) -> Result<ToolResult> {
        return StageComplete(b, *control, r);
      }));
}

}  // namespace

std::vector<Tool> NewPipelineTools(std::shared_ptr<Run> run,
                                   std::shared_ptr<const Pipeline> pipeline,
                                   std::shared_ptr<StageControl> control,
                                   std::shared_ptr<CommandRoute> route) {
  // With the deferred route the tools can still list stages and take reports; only running a
  // script fails.
  if (!route) route = NewDeferredCommandRoute();
  Bound b{std::move(run), std::move(pipeline), std::move(route)};
  std::vector<Tool> tools;
  // The order is part of the declared result, and callers may index the vector by it.
  tools.push_back(ListStagesTool(b));
  tools.push_back(GetCurrentStageTool(b));
  tools.push_back(RunScriptTool(b));
  tools.push_back(StageCompleteTool(b, std::move(control)));
  return tools;
}

Result<std::vector<std::string>> ParseScriptArgs(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::vector<std::string>{};
  if (value->is_array()) {
    std::vector<std::string> args;
    for (const auto& item : *value) {
      // One item of another type refuses the whole array: {"a", 1} fails rather than running with
      // "a" alone.
      if (!item.is_string()) return Fail("args must be a string array");
      args.push_back(item.get<std::string>());
    }
    return args;
  }
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (util::TrimSpace(text).empty()) return std::vector<std::string>{};
    // The quotes of a text are resolved here, so " a 'b c'" gives the same two words as the array
    // {"a", "b c"}; RunStageScript then quotes the words afresh.
    return ShellSplit(text);
  }
  return Fail("args must be a string array");
}

std::vector<std::string> ShellSplit(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Zero outside quotes, otherwise the character that will close the open one. For x'y z'w the
  // blank is read while this holds a single quote, so it joins the word and the result is "xy zw".
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      // The exchange hands the word over and leaves an empty one for the next. Runs of blanks add
      // nothing, and neither does a bare pair of quotes, since it leaves the word empty.
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else {
      // Backslashes and newlines are ordinary characters here: "a", tab, "b", newline, "c" gives
      // two words, the second with the newline inside.
      word += c;
    }
  }
  // The last word has no blank after it to end it; this also saves the text of an unclosed quote,
  // so 'a b without its closing quote gives "a b".
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string EncodeStageOutput(const nlohmann::json& output) {
  // Numbers are converted first, so 2 and 2e0 encode to the same text, "2".
  return util::EncodeJSON(AsDoubles(output));
}

}  // namespace korvanth::pipeline
