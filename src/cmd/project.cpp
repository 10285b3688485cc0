/*
 * Carries out the project commands: a handler opens a project manager over the given
 * configuration, writes its report to one stream and errors to another, and returns 0 or 1 as the
 * exit status. AddProjectCommands hangs the handlers on the command tree, where small callbacks
 * hand them the process configuration and the standard streams. Option values live in
 * function-local statics that are reset on registration, filled by the parser and read by the
 * callbacks afterwards. The list and status handlers weigh a stored run record against the run
 * lock, so that a "running" record without a lock holder shows as interrupted.
 */
#include "cmd/project.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <set>

#include "cmd/project_run.h"
#include "cmd/root.h"
#include "cmd/tabwriter.h"
#include "pipeline/run.h"
#include "pipeline/run_lock.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::cmd {
namespace {

// The whole answer of the `switch` command, which does no work and exits with 1.
constexpr char kSwitchRemoved[] =
    "Error: 'ruvazadozod project switch' has been removed. Use --project on commands like 'chat' "
    "and 'project run'.";

// Gives a form like "2024-03-05 07:08:09", padded with zeros. The text names no time zone, so the
// caller settles the zone beforehand, as RunProjectShow does with Local().
std::string DateTimeText(const Time& t) {
  const Time::Civil c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Get with the lookup's failure texts printed on `err`.
std::optional<project::Project> LookUp(project::Manager& projects, const std::string& name,
                                       std::ostream& err) {
  // On nullopt the error is already printed, so callers just return 1 and add no text of their
  // own. Not-found gets a text with the project name; other failures keep the message they came
  // with.
  auto found = projects.Get(name);
  if (found) return std::move(*found);
  if (found.error().Is(project::kErrProjectNotFound)) {
    err << "Error: project '" << name << "' not found\n";
  } else {
    err << "Error: " << found.error().message() << "\n";
  }
  return std::nullopt;
}

// What `project status` shows for a record that says "running" while no
// process holds the run lock: its run ended without saving how (killed,
// machine down), and the next `project run` resumes it.
constexpr std::string_view kStatusInterrupted = "interrupted";

// Expects the status as shown to the user, not as stored, since "interrupted" is made by
// FormatPipelineStatus and has to reach the resume branch. A status unknown here gives no hint.
// The leading line break sets the hint apart from the fields above it.
std::string RunStatusHint(std::string_view status, const std::string& project,
                          const std::string& pipeline) {
  if (status == "failed" || status == "paused" || status == kStatusInterrupted) {
    return "\nTo resume: ruvazadozod project run --project " + project + "\n";
  }
  if (status == "running") return "\nCurrently running.\n";
  if (status == "completed") {
    return "\nCompleted. Run again: ruvazadozod project run --project " + project + " --pipeline " +
           pipeline + "\n";
  }
  return "";
}

// Holds the option text of `project create`; empty means that --pipeline was not given or was
// given empty.
struct ProjectCreateFlags {
  std::string pipeline;
};

// Static, because the parser keeps a reference to the field and the callback reads it after
// AddProjectCommands has returned; a local would be gone by then.
ProjectCreateFlags& ProjectCreateOptions() {
  static ProjectCreateFlags flags;
  return flags;
}

// The --project text of `project status`, static for the same reason as the create options.
std::string& ProjectStatusFlag() {
  static std::string project;
  return project;
}

}  // namespace

std::vector<std::string> CollectProjectPipelineNames(const std::string& dir,
                                                     const std::optional<project::Config>& config) {
  // The set drops duplicates and sorts in one go: a configured "qc" with the directories "qc" and
  // "align" gives {"align", "qc"}. The configured pipeline therefore need not come first, and
  // ProjectRunStatus moves it to the front itself.
  std::set<std::string> names;
  if (config && !config->pipeline_name.empty()) names.insert(config->pipeline_name);
  const std::string pipelines = util::filepath::Join({dir, "pipeline"});
  if (DIR* d = ::opendir(pipelines.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // This also drops the "." and ".." entries that readdir returns.
      if (name.starts_with(".")) continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not report the entry type, so it has to be asked for. lstat does not
      // follow links, which matches the DT_DIR test: a symbolic link to a directory is left out on
      // either path. An entry that lstat cannot read counts as no directory.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat(util::filepath::Join({pipelines, name}).c_str(), &st) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (is_dir) names.insert(std::move(name));
    }
    ::closedir(d);
  }
  return {names.begin(), names.end()};
}

std::string FormatPipelineStatus(const std::string& project, const std::string& pipeline,
                                 const Result<std::optional<nlohmann::json>>& record,
                                 bool run_lock_held) {
  std::string out = "\n--- Pipeline: " + pipeline + " ---\n";
  // Three things can stand in the way of the run's fields, and each ends the block early with its
  // own text: the read failed, there is no record yet, or the record does not decode.
  if (!record) return out + "Status: failed to load status: " + record.error().message() + "\n";
  if (!*record) {
    return out + "Status: not started\n\nTo start: ruvazadozod project run --project " + project +
           " --pipeline " + pipeline + "\n";
  }
  pipeline::Run run;
  if (auto decoded = pipeline::DecodeRun(**record, run); !decoded) {
    return out +
           "Status: failed to load status: parse pipeline status: " + decoded.error().message() +
           "\n";
  }
  // A copy is corrected here, and both the status line and the hint use it. A stored "running"
  // with no lock holder thus gives "Status: interrupted" and the resume hint. Other states are
  // shown whatever the lock says: a paused run stays "paused" without a holder.
  std::string status = run.status;
  if (status == "running" && !run_lock_held) status = kStatusInterrupted;
  out += "Status: " + status + "\nRun ID: " + run.id + "\n";
  // From here on a line appears just when its field is set, so a run that has no stage yet shows
  // neither an empty "Current Stage" nor an empty "Completed Stages".
  if (!run.started_at.IsZero()) out += "Started: " + DateTimeText(run.started_at) + "\n";
  if (!run.current_stage.empty()) out += "Current Stage: " + run.current_stage + "\n";
  if (!run.completed_stages.empty()) {
    // Keeps the order of the record: stages "qc" and "align" read "qc -> align".
    out += "Completed Stages: " + Join(run.completed_stages, " -> ") + "\n";
  }
  if (!run.pause_reason.empty()) out += "Reason: " + run.pause_reason + "\n";
  return out + RunStatusHint(status, project, pipeline);
}

int RunProjectCreate(const config::Config& config, const std::string& name,
                     const std::string& pipeline, std::ostream& out, std::ostream& err) {
  // Comes before the manager is opened, so a call without a pipeline creates nothing. The parser
  // does not demand the option, which makes this the place where it is enforced.
  if (pipeline.empty()) {
    err << "Error: --pipeline is required\n"
        << "Usage: ruvazadozod project create " << name << " --pipeline <name>\n";
    return 1;
  }
  project::Manager projects(config);
  auto created = projects.Create(name, pipeline);
  if (!created) {
    err << "Error: " << created.error().message() << "\n";
    return 1;
  }
  // The directory is taken from the created project rather than put together here, so the printed
  // paths follow whatever place the manager chose.
  out << "Project '" << name << "' ready\n"
      << "Project directory: " << created->dir << "\n"
      << "Pipeline: " << pipeline << "\n"
      << "\nEdit the project file to add your requirements:\n"
      << "  vi " << created->dir << "/PROJECT.md\n"
      << "\nThen run the pipeline:\n"
      << "  ruvazadozod project run --project " << name << "\n";
  return 0;
}

namespace {

// What a project's runs say of it: the status of the run of its bound
// pipeline (else of the first pipeline that has a run), a run whose
// process is gone shown as interrupted; the stored project status when no
// run record can be read.
std::string ProjectRunStatus(const project::Manager& projects, const project::Project& p) {
  std::optional<project::Config> project_config;
  // A configuration that does not load is treated like none: no error is shown, and the names come
  // from the pipeline directories alone.
  if (auto loaded = project::LoadConfig(p.dir)) project_config = std::move(*loaded);
  std::vector<std::string> names = CollectProjectPipelineNames(p.dir, project_config);
  if (project_config && !project_config->pipeline_name.empty()) {
    // The collected names already hold the bound pipeline at its sorted place. Erasing it before
    // the insert keeps it from being tried twice: {"align", "qc"} bound to "qc" becomes {"qc",
    // "align"}.
    std::erase(names, project_config->pipeline_name);
    names.insert(names.begin(), project_config->pipeline_name);
  }
  for (const std::string& name : names) {
    auto record = projects.LoadPipelineStatus(p.name, name);
    // A missing or unreadable record does not settle the status; the next pipeline gets its turn.
    if (!record || !*record) continue;
    pipeline::Run run;
    // A record that does not decode or has no status is passed over in the same way, so the table
    // never gets an empty status from a run.
    if (!pipeline::DecodeRun(**record, run) || run.status.empty()) continue;
    if (run.status == "running") {
      auto held =
          pipeline::RunLockHeld(util::filepath::Join({p.dir, "pipeline", name, "run.lock"}));
      // Only a definite answer that nobody holds the lock turns "running" into "interrupted". If
      // the lock cannot be asked, the record stands, as in RunProjectStatus.
      if (held && !*held) return std::string(kStatusInterrupted);
    }
    // The first usable record ends the search; start times are not compared, so the order of
    // `names` decides between several runs.
    return run.status;
  }
  return p.status;
}

}  // namespace

int RunProjectList(const config::Config& config, std::ostream& out, std::ostream& err) {
  project::Manager projects(config);
  auto list = projects.List();
  if (!list) {
    err << "Error: " << list.error().message() << "\n";
    return 1;
  }
  // An empty store is a normal outcome: the hint goes to `out` and the exit status is 0.
  if (list->empty()) {
    out << "No projects found\n\nCreate a new project with: ruvazadozod project create <name>\n";
    return 0;
  }
  // Cells are parted by tabs and laid out by AlignTable once the rows are complete; the second row
  // underlines the headings with dashes of their length.
  std::vector<std::string> rows = {"NAME\tSTATUS\tCREATED", "----\t------\t-------"};
  for (const project::Project& p : *list) {
    // The status comes from the project's runs and can differ from the stored one that `project
    // show` prints. Working it out loads the configuration and the run records anew for each
    // project.
    rows.push_back(p.name + "\t" + ProjectRunStatus(projects, p) + "\t" +
                   p.created_at.Local().FormatDate());
  }
  out << AlignTable(rows);
  return 0;
}

int RunProjectShow(const config::Config& config, const std::string& name, std::ostream& out,
                   std::ostream& err) {
  project::Manager projects(config);
  auto p = LookUp(projects, name, err);
  if (!p) return 1;
  out << "Name: " << p->name << "\n"
      << "Directory: " << p->dir << "\n"
      << "Status: " << p->status << "\n"
      << "Created: " << DateTimeText(p->created_at.Local()) << "\n"
      << "Updated: " << DateTimeText(p->updated_at.Local()) << "\n";
  // An unreadable PROJECT.md is a warning and not a failure: the fields above are still useful,
  // and the command goes on to the session and returns 0.
  if (auto md = project::LoadProjectMD(p->dir)) {
    out << "\n--- PROJECT.md ---\n" << *md << "\n";
  } else {
    // Pushes out what is buffered so far, so that the warning on the other stream appears after
    // the fields when both end up on one terminal.
    out << std::flush;
    err << "\nWarning: could not read PROJECT.md: " << md.error().message() << "\n";
  }
  // A session that cannot be read is passed over in silence, just like an empty one.
  if (auto id = projects.ReadSessionID(name); id && !id->empty()) {
    out << "\nSession ID: " << *id << "\n";
  }
  return 0;
}

int RunProjectStatus(const config::Config& config, const std::string& name, std::ostream& out,
                     std::ostream& err) {
  project::Manager projects(config);
  auto p = LookUp(projects, name, err);
  if (!p) return 1;
  // This is the status stored with the project; the blocks further down give the status of each
  // pipeline's run, and the two may differ.
  out << "Project: " << p->name << "\nStatus: " << p->status << "\n";
  if (auto id = projects.ReadSessionID(name); id && !id->empty()) {
    out << "Session ID: " << *id << "\n";
  }
  std::optional<project::Config> project_config;
  if (auto loaded = project::LoadConfig(p->dir)) project_config = std::move(*loaded);
  std::vector<std::string> pipelines = CollectProjectPipelineNames(p->dir, project_config);
  // Having no pipeline counts as an answer, so the exit status is 0 and the text goes to `out`.
  if (pipelines.empty()) {
    out << "\nNo pipeline found\n"
        << "\nTo create: ruvazadozod project create <name> --pipeline <pipeline>\n";
    return 0;
  }
  for (const std::string& pipeline : pipelines) {
    // Only the run lock tells a run that goes on from one whose process is
    // gone; when even that cannot be asked, the record is taken as it says.
    auto held =
        pipeline::RunLockHeld(util::filepath::Join({p->dir, "pipeline", pipeline, "run.lock"}));
    // The last argument is true when the lock is held or could not be asked. It is false just for
    // a lock known to be free, and only then can a "running" record show as interrupted.
    out << FormatPipelineStatus(name, pipeline, projects.LoadPipelineStatus(name, pipeline),
                                !held || *held);
  }
  return 0;
}

int RunProjectArchive(const config::Config& config, const std::string& name, std::ostream& out,
                      std::ostream& err) {
  project::Manager projects(config);
  // Looking the project up first gives the usual not-found text and keeps Archive from being
  // called when the lookup fails.
  if (!LookUp(projects, name, err)) return 1;
  if (auto st = projects.Archive(name); !st) {
    err << "Error: " << st.error().message() << "\n";
    return 1;
  }
  out << "Archived project '" << name << "'\n"
      << "\nTo restore: ruvazadozod project unarchive " << name << "\n";
  return 0;
}

int RunProjectUnarchive(const config::Config& config, const std::string& name, std::ostream& out,
                        std::ostream& err) {
  project::Manager projects(config);
  if (auto st = projects.Unarchive(name); !st) {
    // Not-found is handled here and not through LookUp because its text has to speak of an
    // archived project.
    if (st.error().Is(project::kErrProjectNotFound)) {
      err << "Error: archived project '" << name << "' not found\n";
    } else {
      err << "Error: " << st.error().message() << "\n";
    }
    return 1;
  }
  out << "Restored project '" << name << "'\n"
      << "\nUse it with:\n"
      << "  ruvazadozod chat --project " << name << " \"your message\"\n"
      << "  ruvazadozod project run --project " << name << "\n";
  return 0;
}

int RunProjectArchived(const config::Config& config, std::ostream& out, std::ostream& err) {
  project::Manager projects(config);
  auto list = projects.ListArchived();
  if (!list) {
    err << "Error: " << list.error().message() << "\n";
    return 1;
  }
  if (list->empty()) {
    out << "No archived projects\n";
    return 0;
  }
  std::vector<std::string> rows = {"NAME\tARCHIVED\t", "----\t--------"};
  for (const project::Project& p : *list) {
    // The date under ARCHIVED is the record's last update time, in local time.
    rows.push_back(p.name + "\t" + p.updated_at.Local().FormatDate());
  }
  out << AlignTable(rows) << "\nTo restore: ruvazadozod project unarchive <name>\n";
  return 0;
}

void AddProjectCommands(CLI::App& root) {
  using Args = const std::vector<std::string>&;
  CLI::App* group = AddCommand(root, {.name = "project",
                                      .use = "project",
                                      .short_desc = "Manage analysis projects",
                                      .long_desc = "Manage bioinformatics analysis projects."});
  // Clears what an earlier registration in the same process may have left. It assigns in place, so
  // the address that the option is bound to further down stays the same.
  ProjectCreateOptions() = ProjectCreateFlags{};
  // Another top-level command was chosen: this one needs only its line in
  // the root's help.
  if (!BuildsBranch(*group)) return;
  CLI::App* create = AddCommand(
      *group,
      {.name = "create",
       .use = "create <name>",
       .short_desc = "Create a new project",
       .long_desc = "Create a new analysis project.\n\nThis creates a project directory with a "
                    "PROJECT.md template file\nfor collecting customer information and analysis "
                    "requirements.",
       .args = ArgRule::kExactly1},
      [](Args args) {
        // args[0] exists because of the kExactly1 rule, and the pipeline text has been filled in
        // by the time the callback runs. The other callbacks that take one name rely on the same
        // rule.
        return ExitWith(RunProjectCreate(ProcessConfig(), args[0], ProjectCreateOptions().pipeline,
                                         std::cout, std::cerr));
      });
  // "Required" is help text alone at this point; RunProjectCreate refuses an empty value and
  // prints the usage line.
  create->add_option("--pipeline", ProjectCreateOptions().pipeline, "Pipeline name (required)");
  AddCommand(*group, {.name = "list", .use = "list", .short_desc = "List all projects"},
             [](Args) { return ExitWith(RunProjectList(ProcessConfig(), std::cout, std::cerr)); });
  AddCommand(*group,
             {.name = "show",
              .use = "show <name>",
              .short_desc = "Show project details",
              .long_desc = "Show detailed information about a project including PROJECT.md "
                           "content.",
              .args = ArgRule::kExactly1},
             [](Args args) {
               return ExitWith(RunProjectShow(ProcessConfig(), args[0], std::cout, std::cerr));
             });
  // Hidden, yet still callable: it takes one name, ignores it, prints the removal text and exits
  // with 1.
  AddCommand(*group,
             {.name = "switch",
              .use = "switch <name>",
              .short_desc = "Deprecated: project switch has been removed",
              .long_desc = "Deprecated: project switch has been removed. Use --project on "
                           "commands that need project context.",
              .args = ArgRule::kExactly1,
              .hidden = true},
             [](Args) {
               std::cerr << kSwitchRemoved << "\n";
               return ExitWith(1);
             });
  AddProjectRunCommand(*group);
  // Takes any number of arguments, because the callback counts them itself: the name may come as
  // an argument, by option or both ways.
  CLI::App* status =
      AddCommand(*group,
                 {.name = "status",
                  .use = "status <name>",
                  .short_desc = "Show project execution status",
                  .long_desc = "Show the current execution status of a project's pipeline.",
                  .args = ArgRule::kAny},
                 [](Args args) {
                   // Named as `project run` takes it, with --project, or as the argument.
                   const std::string& flag = ProjectStatusFlag();
                   // Refuses more than one argument, two different names and no name at all.
                   // Giving the same name twice is accepted: `status p1 --project p1` works, while
                   // `status p1 --project p2` does not.
                   if (args.size() > 1 || (args.size() == 1 && !flag.empty() && flag != args[0]) ||
                       (args.empty() && flag.empty())) {
                     std::cerr << "Error: name the project once, as an argument or with --project\n"
                               << "Usage: ruvazadozod project status <name>\n";
                     return ExitWith(1);
                   }
                   // With no argument the test above has made sure that the flag is not empty, so
                   // it can stand in for the name.
                   return ExitWith(RunProjectStatus(ProcessConfig(), args.empty() ? flag : args[0],
                                                    std::cout, std::cerr));
                 });
  // Empties the static before it is bound, as a name left from an earlier registration would
  // otherwise count as given.
  ProjectStatusFlag().clear();
  status->add_option("-p,--project", ProjectStatusFlag(), "Project name");
  AddCommand(*group,
             {.name = "archive",
              .use = "archive <name>",
              .short_desc = "Archive a project",
              .long_desc = "Archive a project by moving it to the archived directory.\n\n"
                           "Archived projects can be restored with 'ruvazadozod project "
                           "unarchive'.",
              .args = ArgRule::kExactly1},
             [](Args args) {
               return ExitWith(RunProjectArchive(ProcessConfig(), args[0], std::cout, std::cerr));
             });
  AddCommand(*group,
             {.name = "unarchive",
              .use = "unarchive <name>",
              .short_desc = "Restore an archived project",
              .long_desc = "Restore an archived project back to active projects.",
              .args = ArgRule::kExactly1},
             [](Args args) {
               return ExitWith(RunProjectUnarchive(ProcessConfig(), args[0], std::cout, std::cerr));
             });
  AddCommand(
      *group,
      {.name = "archived",
       .use = "archived",
       .short_desc = "List archived projects",
       .long_desc = "List all archived projects that can be restored with 'unarchive'."},
      [](Args) { return ExitWith(RunProjectArchived(ProcessConfig(), std::cout, std::cerr)); });
}

}  // namespace korvanth::cmd
