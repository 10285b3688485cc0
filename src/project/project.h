// The project store: one directory per project under the projects root, with
// its configuration (config.json), its live document (PROJECT.md), the
// identifier of its session (session) and one run directory per pipeline
// (pipeline/<name>/). Archived projects move under <root>/archived.
//
//   project::Manager projects(cfg);
//   KV_ASSIGN_OR_RETURN(project::Project p, projects.Create("rna", "rnaseq"));
//   KV_ASSIGN_OR_RETURN(auto found, p.GetOrCreateSession(*sessions, {}));
//
// A Manager has no lock: it serves one thread (one command, one agent
// assembly). It caches what it loads or creates and never refreshes that.
// Files are not locked against other processes; the last writer wins.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/session/session.h"
#include "project/pipeline_source.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::project {

// Returned by Get, Archive and Unarchive for a project that is not there.
inline constexpr ErrorKind kErrProjectNotFound{"project not found"};

inline constexpr std::string_view kStatusInitialized = "initialized";
inline constexpr std::string_view kStatusArchived = "archived";

// config.json of a project.
struct Config {
  std::string name{};
  std::string status{};
  std::string pipeline_name{};                           // left out when empty
  std::map<std::string, std::string> pipeline_params{};  // left out when empty
};

// <dir>/config.json decoded; nullopt without error when the file is absent.
// Unknown keys are ignored.
Result<std::optional<Config>> LoadConfig(std::string_view dir);
// Writes <dir>/config.json whole and atomically (two-blank indentation, no
// final line end; mode 0644).
Status SaveConfig(std::string_view dir, const Config& config);
// The text of <dir>/PROJECT.md, or the read error as it is.
Result<std::string> LoadProjectMD(std::string_view dir);

// "invalid <kind> name '<name>'" for an empty name, one with surrounding
// white space, "." or "..", one holding ".." anywhere, "/" or "\".
Status ValidateCreationName(std::string_view kind, std::string_view name);
Status ValidateProjectName(std::string_view name);
Status ValidatePipelineName(std::string_view name);

class Manager;

// A session with its identifier and whether the call created it.
struct FoundSession {
  std::shared_ptr<core::session::Session> session{};
  std::string id{};
  bool created = false;
};

// Where a project's session comes from (the command line's session manager,
// the worker's in-memory one).
class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // The session `session_id` (may be empty) loaded and tagged with the
  // project, else a new session recorded as the project's.
  virtual Result<FoundSession> GetOrCreateForProject(
      std::string_view project, std::string_view session_id,
      std::vector<core::session::Option> options) = 0;
};

// What the store knows of one project.
struct Project {
  std::string name{};
  std::string dir{};
  std::string status{};
  Time created_at{};  // the project directory's modification time
  Time updated_at{};
  const Manager* manager = nullptr;  // the manager that made the record

  // The project's session: the stored identifier (a read failure counts as
  // none) given to GetOrCreateForProject; a newly created session's
  // identifier is written back (a failure there is only a warning on
  // standard error). Failure: "get or create session for project <name>: ...".
  Result<FoundSession> GetOrCreateSession(SessionManager& sessions,
                                          std::vector<core::session::Option> options) const;
};

class Manager {
 public:
  // Over the configuration (copied); an empty cache.
  explicit Manager(config::Config config);

  const config::Config& config() const { return config_; }
  // The projects root: projects.path resolved, else <workspace>/projects.
  std::string Root() const;

  // Path helpers; they check nothing.
  std::string ProjectDir(std::string_view name) const;
  std::string ProjectFilePath(std::string_view name) const;
  std::string SessionFilePath(std::string_view name) const;
  std::string PipelineDir(std::string_view name, std::string_view pipeline) const;
  std::string PipelineStatusFile(std::string_view name, std::string_view pipeline) const;
  std::string ArchivedPath() const;

  // Makes the root and its missing parents (0755).
  Status EnsureProjectsDir() const;

  // A new project "initialized" with its directory, config.json and
  // PROJECT.md, bound to the pipeline (which must be found). A failure after
  // the directory was made leaves what was made.
  Result<Project> Create(std::string_view name, std::string_view pipeline);
  // The cached project, else the one on disk (kErrProjectNotFound without
  // its directory or config.json).
  Result<Project> Get(std::string_view name);
  // Every project directory of the root in name order; entries Get refuses
  // are skipped.
  Result<std::vector<Project>> List();
  // Moves the project to archived/<name>, or archived/<name>-<YYYYMMDD>-
  // <HHMMSS> (local time) when that is taken; it leaves the cache.
  Status Archive(std::string_view name);
  // Moves archived/<name> back to the root as an active project <name>.
  Status Unarchive(std::string_view name);
  // The archived projects holding config.json, status "archived", by name.
  Result<std::vector<Project>> ListArchived() const;

  // The stored session identifier trimmed; empty when there is none.
  Result<std::string> ReadSessionID(std::string_view name) const;
  Status WriteSessionID(std::string_view name, std::string_view id) const;

  // The run record state.json of the project's pipeline, as JSON; nullopt
  // when it does not exist; "parse pipeline status: ..." when it does not
  // decode.
  Result<std::optional<nlohmann::json>> LoadPipelineStatus(std::string_view name,
                                                           std::string_view pipeline) const;
  // The pipeline `pipeline` from the first configured pipelines directory
  // (else <workspace>/pipelines) that has an entry of that name.
  Result<SourcePipeline> LoadSourcePipeline(std::string_view pipeline) const;

  // Stands in for the clock in tests of archive names.
  void SetClockForTesting(std::function<Time()> now) { now_ = std::move(now); }

 private:
  Result<Project> Load(std::string_view name) const;

  config::Config config_;
  std::map<std::string, Project, std::less<>> cache_;
  std::function<Time()> now_;
};

}  // namespace korvanth::project
