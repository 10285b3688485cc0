/*
 * Keeps projects as plain directories, so where a directory stands and whether it holds
 * config.json decide what counts as an active or an archived project. Creating, looking up and
 * archiving share the manager's in-memory cache, while session IDs, run records and the archive
 * listing go straight to disk. Files that a run may have touched are read through one bounded
 * reader. Moving a project in or out of the archive is a single rename that leaves its files as
 * they are. A project record points back to its manager, which must outlive it for session calls.
 */
#include "project/project.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/atomicfile/atomicfile.h"
#include "internal/securefile/securefile.h"
#include "project/template.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::project {
namespace {

constexpr char kConfigFile[] = "config.json";

// Looks at the entry itself, so a dangling link counts as existing. Any lstat failure, a denied
// permission included, reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Time ModTime(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Follows links, unlike Exists, so a dangling link passes that check and fails here.
Result<struct stat> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(util::PathError("stat", path, errno));
  return st;
}

// The names of the entries of `dir` that are directories, in ascending order.
Result<std::vector<std::string>> SubDirs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(util::PathError("open", dir, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems don't fill in the entry type. The fallback uses lstat so that a link to a
    // directory stays excluded, as it is when the type is known.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(util::filepath::Join({dir, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order. The sort compares bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

bool HasSpaceAtEnds(std::string_view name) { return util::TrimSpace(name) != name; }

}  // namespace

namespace {

Result<Config> DecodeProjectConfig(std::string_view text) {
  KV_ASSIGN_OR_RETURN(nlohmann::json doc, util::ParseJSON(text));
  if (!doc.is_object()) return Fail("json: cannot unmarshal into project config");
  Config config;
  KV_RETURN_IF_ERROR(util::ReadField(doc, "name", config.name));
  KV_RETURN_IF_ERROR(util::ReadField(doc, "status", config.status));
  KV_RETURN_IF_ERROR(util::ReadField(doc, "pipeline_name", config.pipeline_name));
  // An absent or null key leaves the map empty. Values must already be strings: {"threads": "4"}
  // is accepted, while {"threads": 4} fails the whole decode instead of being converted.
  if (const nlohmann::json* params = util::FindKeyFold(doc, "pipeline_params");
      params != nullptr && !params->is_null()) {
    if (!params->is_object()) return Fail("json: cannot unmarshal pipeline_params");
    for (const auto& [k, v] : params->items()) {
      if (!v.is_string()) return Fail("json: cannot unmarshal pipeline_params value");
      config.pipeline_params[k] = v.get<std::string>();
    }
  }
  return config;
}

}  // namespace

namespace {

// A file of a project folder, which is the work directory of the project's
// runs: a command there may have put a link, a FIFO or a huge file in its
// place. Read without following a link at the end, regular only, without
// waiting, bounded.
Result<std::string> ReadProjectFile(const std::string& path) {
  // 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
  constexpr off_t kMaxProjectFileBytes = off_t{64} << 20;
  KV_ASSIGN_OR_RETURN(internal::securefile::HeldDir dir,
                      internal::securefile::HeldDir::Open(util::filepath::Dir(path)));
  return internal::securefile::ReadAt(dir, util::filepath::Base(path), kMaxProjectFileBytes);
}

}  // namespace

// Callers have three outcomes to tell apart: an error for a file that can't be read or decoded,
// success with nullopt for an absent one, and success with a value.
Result<std::optional<Config>> LoadConfig(std::string_view dir) {
  const std::string path = util::filepath::Join({dir, kConfigFile});
  auto text = ReadProjectFile(path);
  if (!text) {
    if (text.error().Is(kErrNotExist)) return std::optional<Config>();
    return Fail(text.error());
  }
  // A line and column, or a key, mean little without the file they are in.
  auto config = DecodeProjectConfig(*text);
  if (!config) return Fail(Error::Wrap(path, config.error()));
  return std::optional<Config>(std::move(*config));
}

// The ordered document keeps keys in the order they are set here, and the parameters follow the
// map's ascending order, so equal configurations give equal text.
Status SaveConfig(std::string_view dir, const Config& config) {
  nlohmann::ordered_json doc;
  doc["name"] = config.name;
  doc["status"] = config.status;
  if (!config.pipeline_name.empty()) doc["pipeline_name"] = config.pipeline_name;
  if (!config.pipeline_params.empty()) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [k, v] : config.pipeline_params) params[k] = v;
    doc["pipeline_params"] = std::move(params);
  }
  std::string text = util::EncodeJSON(doc, {.escape_html = true, .indent = 2});
  // Published whole, so a reader or a concurrent writer never sees a part.
  return internal::atomicfile::Write(util::filepath::Join({dir, kConfigFile}), text, 0644);
}

Result<std::string> LoadProjectMD(std::string_view dir) {
  return ReadProjectFile(util::filepath::Join({dir, "PROJECT.md"}));
}

Status ValidateCreationName(std::string_view kind, std::string_view name) {
  // The search for ".." also refuses names such as "a..b", while "a.b" passes. A single "." needs
  // its own test because that search doesn't match it.
  const bool bad = name.empty() || HasSpaceAtEnds(name) || name == "." || name == ".." ||
                   name.find("..") != std::string_view::npos ||
                   name.find('/') != std::string_view::npos ||
                   name.find('\\') != std::string_view::npos;
  if (bad) return Fail(Errorf("invalid {} name '{}'", kind, name));
  return {};
}

Status ValidateProjectName(std::string_view name) { return ValidateCreationName("project", name); }
Status ValidatePipelineName(std::string_view name) {
  return ValidateCreationName("pipeline", name);
}

void WarnSessionIDWrite(std::string_view project, const Error& err) {
  Time::Civil c = Time::Now().ToCivil();
  std::string line = fmt::format(
      "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} Warning: failed to write session ID "
      "for project {}: {}\n",
      c.year, c.month, c.day, c.hour, c.minute, c.second, project, err.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<FoundSession> Project::GetOrCreateSession(SessionManager& sessions,
                                                 std::vector<core::session::Option> options) const {
  std::string stored;
  if (manager != nullptr) {
    // On a read error `stored` stays empty, so the session manager is asked as if no session had
    // been recorded.
    if (auto id = manager->ReadSessionID(name)) stored = *id;
  }
  auto found = sessions.GetOrCreateForProject(name, stored, std::move(options));
  if (!found) {
    return Fail(Errorf("get or create session for project {}: {}", name, found.error()));
  }
  // A session that was found needs no write. If the write for a new one fails, the caller still
  // gets the session, but a later call will read whatever identifier was stored before.
  if (found->created && manager != nullptr) {
    if (auto written = manager->WriteSessionID(name, found->id); !written) {
      WarnSessionIDWrite(name, written.error());
    }
  }
  return found;
}

Manager::Manager(config::Config config) : config_(std::move(config)) {}

std::string Manager::Root() const { return config_.ProjectsPath(); }
std::string Manager::ProjectDir(std::string_view name) const {
  return util::filepath::Join({Root(), name});
}
std::string Manager::ProjectFilePath(std::string_view name) const {
  return util::filepath::Join({Root(), name, "PROJECT.md"});
}
std::string Manager::SessionFilePath(std::string_view name) const {
  return util::filepath::Join({Root(), name, "session"});
}
std::string Manager::PipelineDir(std::string_view name, std::string_view pipeline) const {
  return util::filepath::Join({Root(), name, "pipeline", pipeline});
}
std::string Manager::PipelineStatusFile(std::string_view name, std::string_view pipeline) const {
  return util::filepath::Join({PipelineDir(name, pipeline), "state.json"});
}
std::string Manager::ArchivedPath() const { return util::filepath::Join({Root(), "archived"}); }

Status Manager::EnsureProjectsDir() const { return util::MkdirAll(Root(), 0755); }

// Both names are checked before they become parts of paths, and the pipeline is loaded before
// anything is made on disk, so a bad name or an unknown pipeline leaves no directory behind.
Result<Project> Manager::Create(std::string_view name, std::string_view pipeline) {
  KV_RETURN_IF_ERROR(ValidateProjectName(name));
  KV_RETURN_IF_ERROR(ValidatePipelineName(pipeline));
  KV_ASSIGN_OR_RETURN(SourcePipeline source, LoadSourcePipeline(pipeline));
  const std::string dir = ProjectDir(name);
  struct stat st {};
  // An entry of any type blocks the name, a regular file as well as a directory.
  if (::stat(dir.c_str(), &st) == 0) return Fail(Errorf("project '{}' already exists", name));
  // Only ENOENT shows that the name is free. Any other error, such as a denied permission, leaves
  // that unknown, so creation stops.
  if (errno != ENOENT) {
    return Fail(Errorf("stat project directory: {}", util::PathError("stat", dir, errno)));
  }
  if (auto made = EnsureProjectsDir(); !made) {
    return Fail(Errorf("create projects directory: {}", made.error()));
  }
  // mkdir fails with EEXIST if another process made the directory after the stat above, so two
  // creators can't both go on to fill it. A call interrupted by a signal is repeated.
  int rc = 0;
  do {
    rc = ::mkdir(dir.c_str(), 0755);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(Errorf("create project directory: {}", util::PathError("mkdir", dir, errno)));
  }
  Config config{.name = std::string(name),
                .status = std::string(kStatusInitialized),
                .pipeline_name = std::string(pipeline)};
  if (auto saved = SaveConfig(dir, config); !saved) {
    return Fail(Errorf("create project config: {}", saved.error()));
  }
  // config.json is already in place here, so if this step fails, Load still accepts the directory
  // as a project.
  if (auto written =
          CreateProjectFile(config_.WorkspacePath(), ProjectFilePath(name), name, &source);
      !written) {
    return Fail(Errorf("create project file: {}", written.error()));
  }
  // Taken after both files are written, because adding entries changes the directory's
  // modification time and an earlier stat would report an older one.
  auto made = StatPath(dir);
  if (!made) return Fail(Errorf("stat project directory: {}", made.error()));
  Project project{.name = std::string(name),
                  .dir = dir,
                  .status = std::string(kStatusInitialized),
                  .created_at = ModTime(*made),
                  .updated_at = ModTime(*made),
                  .manager = this};
  cache_[std::string(name)] = project;
  return project;
}

Result<Project> Manager::Load(std::string_view name) const {
  const std::string dir = ProjectDir(name);
  // Both must be there, so a stray directory under the root is reported as not found, not as a
  // broken project.
  if (!Exists(dir) || !Exists(util::filepath::Join({dir, kConfigFile}))) {
    return Fail(kErrProjectNotFound);
  }
  auto st = StatPath(dir);
  if (!st) return Fail(Errorf("stat project directory: {}", st.error()));
  auto config = LoadConfig(dir);
  if (!config) return Fail(Errorf("load project config: {}", config.error()));
  // The configuration can still be missing here if config.json vanished after the check above.
  // That case and an empty stored status both become "initialized".
  std::string status = *config ? (*config)->status : std::string();
  if (status.empty()) status = kStatusInitialized;
  return Project{.name = std::string(name),
                 .dir = dir,
                 .status = status,
                 .created_at = ModTime(*st),
                 .updated_at = ModTime(*st),
                 .manager = this};
}

// Callers get a copy, so changing it doesn't alter the cached record. A failed lookup isn't
// cached, and the next call tries the disk again.
Result<Project> Manager::Get(std::string_view name) {
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  KV_ASSIGN_OR_RETURN(Project project, Load(name));
  cache_[std::string(name)] = project;
  return project;
}

Result<std::vector<Project>> Manager::List() {
  // Makes the root first, so that listing before any project exists gives an empty result instead
  // of an open error.
  KV_RETURN_IF_ERROR(EnsureProjectsDir());
  KV_ASSIGN_OR_RETURN(std::vector<std::string> names, SubDirs(Root()));
  std::vector<Project> out;
  for (const std::string& name : names) {
    // The archive directory sits under the same root and shows up among the names. Without a
    // config.json of its own, it is dropped here.
    if (auto p = Get(name)) out.push_back(std::move(*p));
  }
  return out;
}

Status Manager::Archive(std::string_view name) {
  // Besides finding the project, this guarantees a cache entry for the name, which the erase at
  // the end depends on.
  KV_ASSIGN_OR_RETURN(Project project, Get(name));
  if (auto made = util::MkdirAll(ArchivedPath(), 0755); !made) {
    return Fail(Errorf("create archived directory: {}", made.error()));
  }
  std::string target = util::filepath::Join({ArchivedPath(), name});
  if (Exists(target)) {
    Time::Civil c = (now_ ? now_() : Time::Now()).ToCivil();
    // Fields are padded with zeros to a fixed width: month 3 and day 5 give "0305", and 7:05:09
    // gives "070509".
    target = util::filepath::Join(
        {ArchivedPath(), fmt::format("{}-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", name, c.year,
                                     c.month, c.day, c.hour, c.minute, c.second)});
  }
  if (::rename(project.dir.c_str(), target.c_str()) != 0) {
    return Fail(Errorf("archive project: {}", util::PathError("rename", project.dir, errno)));
  }
  // Done after the rename, so a failed move keeps the project cached. Get put the entry there, so
  // find can't return end(), which erase doesn't accept.
  cache_.erase(cache_.find(name));
  return {};
}

Status Manager::Unarchive(std::string_view name) {
  // The name comes from the command line and is joined to two directories:
  // only one plain entry of the archive can be meant.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Fail(kErrProjectNotFound);
  }
  // An entry archived with a time suffix must be named in full, and it keeps the suffix as its
  // active name.
  const std::string source = util::filepath::Join({ArchivedPath(), name});
  if (!Exists(source)) return Fail(kErrProjectNotFound);
  const std::string dir = ProjectDir(name);
  // Checked beforehand because rename would silently replace an empty directory at the
  // destination.
  if (Exists(dir)) return Fail(Errorf("project '{}' already exists in active projects", name));
  if (::rename(source.c_str(), dir.c_str()) != 0) {
    return Fail(Errorf("unarchive project: {}", util::PathError("rename", source, errno)));
  }
  // The cache needs no update: the next Get loads the project from disk, with the status
  // config.json has kept since before archiving.
  return {};
}

Result<std::vector<Project>> Manager::ListArchived() const {
  const std::string root = ArchivedPath();
  // No archive directory means nothing was archived yet. Unlike List, this call creates nothing.
  if (!Exists(root)) return std::vector<Project>{};
  KV_ASSIGN_OR_RETURN(std::vector<std::string> names, SubDirs(root));
  std::vector<Project> out;
  for (const std::string& name : names) {
    const std::string dir = util::filepath::Join({root, name});
    if (!Exists(util::filepath::Join({dir, kConfigFile}))) continue;
    auto st = StatPath(dir);
    if (!st) continue;
    // The status is set from the location, since Archive doesn't rewrite config.json. The name is
    // the directory entry, with any time suffix.
    out.push_back(Project{.name = name,
                          .dir = dir,
                          .status = std::string(kStatusArchived),
                          .created_at = ModTime(*st),
                          .updated_at = ModTime(*st),
                          .manager = this});
  }
  return out;
}

Result<std::string> Manager::ReadSessionID(std::string_view name) const {
  auto text = ReadProjectFile(SessionFilePath(name));
  if (!text) {
    if (text.error().Is(kErrNotExist)) return std::string();
    return Fail(text.error());
  }
  // Trimming keeps a line end added by an editor from becoming part of the identifier.
  return util::TrimSpace(*text);
}

Status Manager::WriteSessionID(std::string_view name, std::string_view id) const {
  return WriteWholeFile(SessionFilePath(name), id, 0644);
}

Result<std::optional<nlohmann::json>> Manager::LoadPipelineStatus(std::string_view name,
                                                                  std::string_view pipeline) const {
  auto text = ReadProjectFile(PipelineStatusFile(name, pipeline));
  if (!text) {
    if (text.error().Is(kErrNotExist)) return std::optional<nlohmann::json>();
    return Fail(text.error());
  }
  auto doc = util::ParseJSON(*text);
  // Valid JSON of another kind, such as [1], is refused as well. It has no parser error to pass
  // on, so the next line supplies one.
  if (!doc || !doc->is_object()) {
    Error cause = doc ? Error("json: cannot unmarshal into run record") : doc.error();
    return Fail(Errorf("parse pipeline status: {}", cause));
  }
  return std::optional<nlohmann::json>(std::move(*doc));
}

// Configured paths replace the default directory; they don't add to it. The first path with an
// entry of that name decides the result, even when loading fails: with a/rnaseq broken and
// b/rnaseq intact, searching a then b returns the error from a and doesn't try b.
Result<SourcePipeline> Manager::LoadSourcePipeline(std::string_view pipeline) const {
  std::vector<std::string> search = config_.pipelines.paths;
  if (search.empty())
    search.push_back(util::filepath::Join({config_.WorkspacePath(), "pipelines"}));
  for (const std::string& entry : search) {
    const std::string dir = util::filepath::Join({entry, pipeline});
    if (!Exists(dir)) continue;
    auto loaded = LoadSourcePipelineDir(dir, pipeline);
    if (!loaded) {
      // Without PIPELINE.md the loader's message goes out unchanged, so it isn't presented as a
      // failure to load an existing definition.
      if (!Exists(util::filepath::Join({dir, "PIPELINE.md"}))) return Fail(loaded.error());
      return Fail(Errorf("load pipeline: {}", loaded.error()));
    }
    return loaded;
  }
  return Fail(Errorf("pipeline '{}' not found", pipeline));
}

}  // namespace korvanth::project
