/*
 * Keeps each job as one JSON file, named by the job id, in a "jobs" directory under the data
 * directory. Create, Update and Delete hold a per-id lock; a write goes to a temporary file, is
 * synced and then renamed over the record, so Get and the listings read without a lock and find
 * either the old record or the new one. EncodeJobRecord and DecodeJobRecord turn a record into
 * text and back, and their keys must stay in step. A background loop runs Cleanup, which expires
 * old archives and deletes old terminal records.
 */
#include "worker/workdir/job_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "util/base64.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/scope.h"
#include "util/text.h"
#include "util/uuid.h"
#include "worker/workdir/operation/operation.h"
#include "worker/workdir/secure_fs.h"

namespace korvanth::worker::workdir {
namespace {

using ojson = nlohmann::ordered_json;

// A job id becomes a file name, so it must be exactly one plain component.
bool PlainComponent(std::string_view id) {
  // NUL is refused along with the slash because C calls stop at it: the path they see would be cut
  // short and name a different file.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string Stamp(const Time& t) { return t.FormatRFC3339Nano(); }

// The Put helpers leave out an empty or zero value, so a missing key stands for the default.
// Fields that must appear even when empty are assigned directly in EncodeJobRecord.
void PutText(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(ojson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
// These fields can hold arbitrary bytes, while JSON text must be valid Unicode, hence Base64.
// ReadBytes undoes it.
void PutBytes(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = util::EncodeBase64(v);
}

// A missing key or a null leaves `out` as it was, so an unset time written as null comes back
// unset. A value that is present must parse as RFC 3339, or decoding fails.
Status ReadTime(const nlohmann::json& obj, std::string_view key, std::optional<Time>& out) {
  std::string text;
  const nlohmann::json* v = FindKeyFold(obj, key);
  if (v == nullptr || v->is_null()) return {};
  KV_RETURN_IF_ERROR(ReadField(obj, key, text));
  KV_ASSIGN_OR_RETURN(Time t, Time::ParseRFC3339(text));
  out = t;
  return {};
}

Status ReadBytes(const nlohmann::json& obj, std::string_view key, std::string& out) {
  std::string text;
  KV_RETURN_IF_ERROR(ReadField(obj, key, text));
  KV_ASSIGN_OR_RETURN(out, util::DecodeBase64(text));
  return {};
}

// Stops at the first field that fails and leaves `r` half filled, so the caller has to drop it.
// `params` is not read here; DecodeJobRecord takes it from a parse that keeps key order. A new
// record field needs its key here as well as in EncodeJobRecord.
Status DecodeFields(const nlohmann::json& j, JobRecord& r) {
  if (!j.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into value of type JobRecord", j.type_name()));
  }
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &r.id},
           {"request_id", &r.request_id},
           {"user_id", &r.user_id},
           {"linux_username", &r.linux_username},
           {"ssh_username", &r.ssh_username},
           {"ssh_key_fingerprint", &r.ssh_key_fingerprint},
           {"workdir", &r.workdir},
           {"operation_type", &r.operation_type},
           {"status", &r.status},
           {"error", &r.error},
           {"stdout_path", &r.stdout_path},
           {"stderr_path", &r.stderr_path},
           {"phase", &r.phase},
           {"download_path", &r.download_path},
           {"archive_path", &r.archive_path},
           {"archive_filename", &r.archive_filename},
           {"copy_destination_path", &r.copy_destination_path},
           {"copy_verified_sha256", &r.copy_verified_sha256}}) {
    KV_RETURN_IF_ERROR(ReadField(j, key, *field));
  }
  for (auto [key, field] : std::initializer_list<std::pair<const char*, int64_t*>>{
           {"deadline_unix_ms", &r.deadline_unix_ms},
           {"pid", &r.pid},
           {"exit_code", &r.exit_code},
           {"processed_bytes", &r.processed_bytes},
           {"total_bytes", &r.total_bytes},
           {"processed_files", &r.processed_files},
           {"total_files", &r.total_files},
           {"bytes_downloaded", &r.bytes_downloaded},
           {"archive_input_bytes", &r.archive_input_bytes},
           {"archive_bytes", &r.archive_bytes},
           {"archive_total_files", &r.archive_total_files},
           {"archive_skipped_symlinks", &r.archive_skipped_symlinks},
           {"copy_bytes_copied", &r.copy_bytes_copied},
           {"file_total_size", &r.file_total_size},
           {"file_offset", &r.file_offset},
           {"replaced_count", &r.replaced_count},
           {"total_matches", &r.total_matches}}) {
    KV_RETURN_IF_ERROR(ReadField(j, key, *field));
  }
  KV_RETURN_IF_ERROR(ReadField(j, "copy_committed", r.copy_committed));
  KV_RETURN_IF_ERROR(ReadField(j, "file_truncated", r.file_truncated));
  KV_RETURN_IF_ERROR(ReadBytes(j, "stdout", r.stdout_bytes));
  KV_RETURN_IF_ERROR(ReadBytes(j, "stderr", r.stderr_bytes));
  KV_RETURN_IF_ERROR(ReadBytes(j, "file_content", r.file_content));
  std::optional<Time> submitted;
  KV_RETURN_IF_ERROR(ReadTime(j, "submitted_at", submitted));
  if (submitted) r.submitted_at = *submitted;
  KV_RETURN_IF_ERROR(ReadTime(j, "started_at", r.started_at));
  KV_RETURN_IF_ERROR(ReadTime(j, "completed_at", r.completed_at));
  KV_RETURN_IF_ERROR(ReadTime(j, "expired_at", r.expired_at));
  // An object, even an empty one, makes the config present; a missing key or null leaves it unset.
  if (const nlohmann::json* env = FindKeyFold(j, "sandbox_env_config");
      env != nullptr && !env->is_null()) {
    JobSandboxEnv e;
    KV_RETURN_IF_ERROR(ReadField(*env, "env_id", e.env_id));
    KV_RETURN_IF_ERROR(ReadField(*env, "type", e.type));
    KV_RETURN_IF_ERROR(ReadField(*env, "image_ref", e.image_ref));
    KV_RETURN_IF_ERROR(ReadField(*env, "conda_prefix", e.conda_prefix));
    r.sandbox_env_config = e;
  }
  // A file_list that is not an array is passed over without an error, but a bad field inside an
  // item fails the whole record.
  if (const nlohmann::json* list = FindKeyFold(j, "file_list");
      list != nullptr && list->is_array()) {
    for (const nlohmann::json& item : *list) {
      JobFileEntry f;
      KV_RETURN_IF_ERROR(ReadField(item, "name", f.name));
      KV_RETURN_IF_ERROR(ReadField(item, "path", f.path));
      KV_RETURN_IF_ERROR(ReadField(item, "is_dir", f.is_dir));
      KV_RETURN_IF_ERROR(ReadField(item, "size", f.size));
      KV_RETURN_IF_ERROR(ReadField(item, "modified", f.modified));
      r.file_list.push_back(std::move(f));
    }
  }
  return {};
}

// The absolute form of a path, made against the current directory.
Result<std::string> Absolute(std::string_view path) {
  if (filepath::IsAbs(path)) return filepath::Clean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(SyscallError("getcwd", errno));
  return filepath::Join({buf, path});
}

}  // namespace

// The match is exact. An unknown or empty status counts as not terminal, so ListActive returns the
// job and Cleanup leaves it alone.
bool IsTerminalJobStatus(std::string_view status) {
  static constexpr std::string_view kTerminal[] = {"succeeded", "failed", "canceled",
                                                   "timed_out", "lost",   "expired"};
  return std::ranges::find(kTerminal, status) != std::end(kTerminal);
}

bool JobRecord::IsTerminal() const { return IsTerminalJobStatus(status); }

// The ordered object writes the keys in the sequence used here and keeps the order inside
// `params`, where a plain nlohmann::json would sort by key.
std::string EncodeJobRecord(const JobRecord& r) {
  ojson j = ojson::object();
  j["id"] = r.id;
  j["request_id"] = r.request_id;
  j["user_id"] = r.user_id;
  PutText(j, "linux_username", r.linux_username);
  PutText(j, "ssh_username", r.ssh_username);
  PutText(j, "ssh_key_fingerprint", r.ssh_key_fingerprint);
  j["workdir"] = r.workdir;
  j["operation_type"] = r.operation_type;
  j["params"] = r.params;
  PutInt(j, "deadline_unix_ms", r.deadline_unix_ms);
  j["status"] = r.status;
  j["pid"] = r.pid;
  j["exit_code"] = r.exit_code;
  j["error"] = r.error;
  j["stdout_path"] = r.stdout_path;
  j["stderr_path"] = r.stderr_path;
  j["submitted_at"] = Stamp(r.submitted_at);
  j["started_at"] = r.started_at ? ojson(Stamp(*r.started_at)) : ojson(nullptr);
  j["completed_at"] = r.completed_at ? ojson(Stamp(*r.completed_at)) : ojson(nullptr);
  if (r.expired_at) j["expired_at"] = Stamp(*r.expired_at);
  PutText(j, "phase", r.phase);
  PutInt(j, "processed_bytes", r.processed_bytes);
  PutInt(j, "total_bytes", r.total_bytes);
  PutInt(j, "processed_files", r.processed_files);
  PutInt(j, "total_files", r.total_files);
  // Written as {} even if its four texts are empty, so a config that was set is still set after a
  // round trip.
  if (r.sandbox_env_config) {
    ojson env = ojson::object();
    PutText(env, "env_id", r.sandbox_env_config->env_id);
    PutText(env, "type", r.sandbox_env_config->type);
    PutText(env, "image_ref", r.sandbox_env_config->image_ref);
    PutText(env, "conda_prefix", r.sandbox_env_config->conda_prefix);
    j["sandbox_env_config"] = std::move(env);
  }
  PutBytes(j, "stdout", r.stdout_bytes);
  PutBytes(j, "stderr", r.stderr_bytes);
  PutInt(j, "bytes_downloaded", r.bytes_downloaded);
  PutText(j, "download_path", r.download_path);
  PutText(j, "archive_path", r.archive_path);
  PutText(j, "archive_filename", r.archive_filename);
  PutInt(j, "archive_input_bytes", r.archive_input_bytes);
  PutInt(j, "archive_bytes", r.archive_bytes);
  PutInt(j, "archive_total_files", r.archive_total_files);
  PutInt(j, "archive_skipped_symlinks", r.archive_skipped_symlinks);
  PutText(j, "copy_destination_path", r.copy_destination_path);
  PutInt(j, "copy_bytes_copied", r.copy_bytes_copied);
  PutText(j, "copy_verified_sha256", r.copy_verified_sha256);
  if (r.copy_committed) j["copy_committed"] = true;
  PutBytes(j, "file_content", r.file_content);
  PutInt(j, "file_total_size", r.file_total_size);
  PutInt(j, "file_offset", r.file_offset);
  if (r.file_truncated) j["file_truncated"] = true;
  if (!r.file_list.empty()) {
    ojson list = ojson::array();
    for (const JobFileEntry& f : r.file_list) {
      ojson e = ojson::object();
      e["name"] = f.name;
      e["path"] = f.path;
      e["is_dir"] = f.is_dir;
      e["size"] = f.size;
      e["modified"] = f.modified;
      list.push_back(std::move(e));
    }
    j["file_list"] = std::move(list);
  }
  PutInt(j, "replaced_count", r.replaced_count);
  PutInt(j, "total_matches", r.total_matches);
  return EncodeJSON(j);
}

// Takes the known fields from a plain parse and `params` from a second one, since the plain parse
// would turn {"b":1,"a":2} into {"a":2,"b":1}. Without the key, `params` keeps its default.
Result<JobRecord> DecodeJobRecord(std::string_view bytes) {
  auto parsed = ParseJSON(bytes);
  if (!parsed) return Fail(Error::Wrap("unmarshal job record", parsed.error()));
  JobRecord r;
  if (Status s = DecodeFields(*parsed, r); !s) {
    return Fail(Error::Wrap("unmarshal job record", s.error()));
  }
  // The parameters keep their written order: the copy token compares them
  // byte for byte.
  if (FindKeyFold(*parsed, "params") != nullptr) {
    auto ordered = ParseOrderedJSON(bytes);
    if (!ordered) return Fail(Error::Wrap("unmarshal job record", ordered.error()));
    // The search ignores case, so the key is needed in its written spelling: for a record with
    // "Params", indexing by "params" would insert a null and return that.
    const std::string key = [&] {
      for (auto it = ordered->begin(); it != ordered->end(); ++it) {
        if (ToLower(it.key()) == "params") return it.key();
      }
      return std::string("params");
    }();
    r.params = (*ordered)[key];
  }
  return r;
}

// Works on the text of the paths alone and gives nothing when the result leaves the workdir. With
// "/w" as workdir, "out/a.zip" gives "/w/out/a.zip", while "../a.zip" leads to "/a.zip", whose
// relative form starts with "../". The slash in that test lets a file named "..a" through. The
// workdir itself, with "." as its relative form, also passes, so a caller that removes must rule
// it out.
std::optional<std::string> ArchiveArtifactPath(std::string_view workdir,
                                               std::string_view archive_path) {
  auto root = Absolute(workdir);
  if (!root) return std::nullopt;
  auto target = Absolute(filepath::Join({*root, archive_path}));
  if (!target) return std::nullopt;
  auto rel = filepath::Rel(*root, *target);
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *target;
}

void RemoveArchiveArtifact(std::string_view workdir, std::string_view archive_path) {
  auto target = ArchiveArtifactPath(workdir, archive_path);
  if (!target) return;
  auto root = Absolute(workdir);
  if (!root) return;
  auto rel = filepath::Rel(*root, *target);
  struct stat st {};
  // Leaves the workdir itself alone, and gives up if the root is missing, is not a directory or is
  // a symbolic link, which lstat does not follow.
  if (!rel || *rel == "." || ::lstat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Walked without following links, so a directory swapped for a link in
  // the meantime cannot point the removal elsewhere.
  auto parent = OpenSecureWorkdirParent(*root, *rel, /*create_missing=*/false);
  // The removal goes through the parent's open descriptor, and with flag 0 unlinkat takes away a
  // file or a link but not a directory.
  if (!parent) return;
  (void)::unlinkat(parent->fd.get(), parent->name.c_str(), 0);  // best effort
}

FileJobStore::FileJobStore(std::string dir, std::shared_ptr<util::logging::Logger> logger,
                           Clock now)
    : dir_(std::move(dir)),
      logger_(logger ? std::move(logger) : util::logging::New("worker")),
      now_(now ? std::move(now) : Clock([] { return Time::Now(); })) {}

// The loop watches its context, not the jthread's stop token, so it has to be cancelled here
// before the jthread's destructor joins it. The function is empty if the loop was never started.
FileJobStore::~FileJobStore() {
  if (stop_cleanup_) stop_cleanup_();
}

Result<std::unique_ptr<FileJobStore>> FileJobStore::New(
    const std::string& data_dir, std::shared_ptr<util::logging::Logger> logger, Clock now) {
  std::string dir = filepath::Join({filepath::Clean(data_dir), "jobs"});
  // Parents get 0755, while the jobs directory itself is open to its owner alone. One that already
  // exists is accepted, so a restart finds its old records.
  if (Status made = MkdirAll(filepath::Dir(dir), 0755); !made) {
    return Fail(Error::Wrap("create jobs directory", made.error()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::Wrap("create jobs directory", PathError("mkdir", dir, errno)));
  }
  // A directory made by an older worker with wider bits is narrowed too.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(Error::Wrap("create jobs directory", PathError("chmod", dir, errno)));
  }
  return std::unique_ptr<FileJobStore>(
      new FileJobStore(std::move(dir), std::move(logger), std::move(now)));
}

// Tries the steps a record write depends on, apart from the syncs: create, write, close, rename,
// read back, remove. Neither probe name has the extension ".json", so one left behind is not taken
// for a record.
Status FileJobStore::SelfTest() const {
  static constexpr std::string_view kProbe = "ok";
  const std::string probe = filepath::Join({dir_, ".jobstore-probe-" + NewUUID()});
  const std::string ready = probe + ".ready";
  util::ScopeExit remove([&] {
    ::unlink(probe.c_str());
    ::unlink(ready.c_str());
  });
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Wrap("create job store probe", PathError("open", probe, errno)));
  Status written = WriteAll(fd, kProbe, probe);
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (!written) return Fail(Error::Wrap("write job store probe", written.error()));
  if (close_errno != 0) {
    return Fail(Error::Wrap("close job store probe", PathError("close", probe, close_errno)));
  }
  if (::rename(probe.c_str(), ready.c_str()) != 0) {
    return Fail(Error::Wrap("rename job store probe", PathError("rename", probe, errno)));
  }
  Result<std::string> back = ReadFile(ready);
  if (!back) return Fail(Error::Wrap("read job store probe", back.error()));
  if (*back != kProbe) return Fail("job store probe content mismatch");
  if (::unlink(ready.c_str()) != 0) {
    return Fail(Error::Wrap("remove job store probe", PathError("remove", ready, errno)));
  }
  return {};
}

std::string FileJobStore::JobPath(std::string_view id) const {
  return filepath::Join({dir_, std::string(id) + ".json"});
}

// The name is fixed per id, so two writers of one job need JobLock to keep apart. Its extension is
// ".tmp", so RecordIds passes it over.
std::string FileJobStore::TmpPath(std::string_view id) const {
  return filepath::Join({dir_, std::string(id) + ".json.tmp"});
}

// The map holds the mutexes through pointers, so a returned reference stays valid while the map
// grows. Delete does not erase the entry, since another thread may be waiting on it. The lock
// orders threads that share this store, not other processes.
std::mutex& FileJobStore::JobLock(const std::string& id) {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The caller holds the job's lock and has checked the id. The data is synced before the rename, so
// that after a crash the final name does not lead to a half-written file; the directory is synced
// afterwards, so that the rename itself lasts. If that last sync fails, an error comes back
// although the new record is already in place.
Status FileJobStore::WriteRecord(const JobRecord& record) {
  const std::string bytes = EncodeJobRecord(record);
  const std::string tmp = TmpPath(record.id);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::Wrap("write temp file", PathError("open", tmp, errno)));
  Status written = WriteAll(fd, bytes, tmp);
  // A temporary file left by an older worker keeps its bits through O_TRUNC.
  if (written && ::fchmod(fd, 0600) != 0) written = Fail(PathError("chmod", tmp, errno));
  if (written && ::fsync(fd) != 0) written = Fail(PathError("sync", tmp, errno));
  if (::close(fd) != 0 && written) written = Fail(PathError("close", tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("write temp file", written.error()));
  }
  const std::string final_path = JobPath(record.id);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("rename temp to final", PathError("rename", tmp, e)));
  }
  if (Status synced = SyncDir(dir_); !synced) {
    return Fail(Error::Wrap("sync jobs directory", synced.error()));
  }
  return {};
}

// The lock covers both the check and the write, so of two threads creating the same id one gets
// kJobAlreadyExists. Without the check, the rename in WriteRecord would silently replace the
// existing record.
Status FileJobStore::Create(const JobRecord& record) {
  if (record.id.empty()) return Fail("job ID is required");
  if (!PlainComponent(record.id))
    return Fail(Errorf("invalid job ID \"{}\": not a plain file name", record.id));
  std::lock_guard lock(JobLock(record.id));
  struct stat st {};
  const std::string path = JobPath(record.id);
  if (::lstat(path.c_str(), &st) == 0) return Fail(kJobAlreadyExists);
  if (errno != ENOENT) {
    return Fail(Error::Wrap("stat existing job file", PathError("lstat", path, errno)));
  }
  return WriteRecord(record);
}

// Reads, changes and writes under the job's lock, so concurrent updates do not undo each other.
// `change` runs inside that lock and must not call Create, Update or Delete for the same id, which
// would lock the mutex twice.
Status FileJobStore::Update(std::string_view id_in, const std::function<void(JobRecord&)>& change) {
  const std::string id(id_in);
  if (!PlainComponent(id)) return Fail(Errorf("job {} not found", id));
  std::lock_guard lock(JobLock(id));
  KV_ASSIGN_OR_RETURN(JobRecord record, Get(id));
  change(record);
  record.id = id;  // the file name is the id, whatever the change did
  return WriteRecord(record);
}

// Takes no lock, which lets Update call it while holding one. A malformed id gives the same "not
// found" as a missing record.
Result<JobRecord> FileJobStore::Get(std::string_view id) const {
  if (!PlainComponent(id)) return Fail(Errorf("job {} not found", id));
  auto bytes = ReadFile(JobPath(id));
  if (!bytes) {
    if (bytes.error().Is(kErrNotExist)) return Fail(Errorf("job {} not found", id));
    return Fail(Error::Wrap("read job file", bytes.error()));
  }
  KV_ASSIGN_OR_RETURN(JobRecord record, DecodeJobRecord(*bytes));
  // The file name is the id, whatever the record says: a record copied or
  // edited under another name is that name's job, so an update of what was
  // read goes back to the same file.
  record.id = std::string(id);
  return record;
}

// Goes by file names and does not open the records. A file named just ".json" gives an empty id,
// which Get refuses.
Result<std::vector<std::string>> FileJobStore::RecordIds() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return Fail(PathError("open", dir_, errno));
  util::ScopeExit close_dir([&] { ::closedir(d); });
  std::vector<std::string> ids;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (filepath::Ext(name) != ".json") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems give no type in readdir, so it is looked up here. If that fails, the entry
    // stays in the list and Get reports the trouble.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    // Cuts the 5 characters of ".json": "abc.json" gives "abc".
    ids.push_back(name.substr(0, name.size() - 5));
  }
  // Sorts by file name, not by bare id: "a-b.json" comes before "a.json" because '-' sorts before
  // '.', although "a" alone would come before "a-b".
  std::ranges::sort(
      ids, [](const std::string& a, const std::string& b) { return a + ".json" < b + ".json"; });
  return ids;
}

// A record that cannot be read is logged and left out, so one bad file does not hide the other
// jobs. A directory that cannot be read fails the call.
Result<std::vector<JobRecord>> FileJobStore::ListActive() const {
  auto ids = RecordIds();
  if (!ids) return Fail(Error::Wrap("read jobs directory", ids.error()));
  std::vector<JobRecord> out;
  for (const std::string& id : *ids) {
    auto record = Get(id);
    if (!record) {
      logger_->Warnw("failed to read job record during list", "component", "worker", "job_id", id,
                     "error", record.error().message());
      continue;
    }
    if (!record->IsTerminal()) out.push_back(std::move(*record));
  }
  return out;
}

// The caller holds the job's lock. A file that is already gone counts as deleted.
Status FileJobStore::DeleteLocked(const std::string& id) {
  const std::string path = JobPath(id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap("delete job file", PathError("remove", path, errno)));
  }
  return {};
}

// Removes the record alone; an archive the job has left stays on disk.
Status FileJobStore::Delete(std::string_view id_in) {
  const std::string id(id_in);
  if (!PlainComponent(id)) return Fail(Errorf("invalid job ID \"{}\": not a plain file name", id));
  std::lock_guard lock(JobLock(id));
  return DeleteLocked(id);
}

// Takes effect once; later calls do nothing, even with another context. The loop ends with `stop`
// or when the destructor cancels the derived context. It sleeps before each pass, so the first
// cleanup comes one interval after the start.
void FileJobStore::StartCleanupLoop(const Context& stop) {
  std::call_once(cleanup_once_, [&] {
    auto [ctx, cancel] = WithCancel(stop);
    stop_cleanup_ = cancel;
    cleanup_thread_ = std::jthread([this, ctx = ctx] {
      while (ctx.Sleep(kJobCleanupInterval)) Cleanup();
    });
  });
}

// A terminal record goes once more than its retention has passed since completion. A succeeded job
// that leaves an artifact takes two stages: one pass removes the archive and marks the record
// expired, and a later pass deletes it after another full retention. With a retention of 24 h and
// a pass at hour 25, the record is marked then and can go after hour 49. The result counts deleted
// records, not marked ones.
int FileJobStore::Cleanup() {
  auto ids = RecordIds();
  if (!ids) {
    logger_->Warnw("failed to read jobs directory during cleanup", "component", "worker", "error",
                   ids.error().message());
    return 0;
  }
  const Time now = now_();
  int removed = 0;
  for (const std::string& id : *ids) {
    auto record = Get(id);
    // A record that is unreadable, still active or without a completion time is skipped without a
    // log line and stays on disk.
    if (!record || !record->IsTerminal() || !record->completed_at) continue;
    const operation::Operation* row = operation::FindOperation(record->operation_type);
    const Duration retention = row == nullptr ? kJobRetention : row->retention;
    if (now.Sub(*record->completed_at) <= retention) continue;
    if (row != nullptr && row->leaves_artifact && record->status == "succeeded" &&
        !record->expired_at) {
      const std::string archive = std::string(TrimSpace(record->archive_path));
      // The archive goes before the record changes. If the update fails, archive_path is still set
      // and expired_at still missing, so the next pass comes back here.
      if (!archive.empty()) RemoveArchiveArtifact(record->workdir, archive);
      (void)Update(id, [&](JobRecord& r) {  // a failure leaves it for the next pass
        r.status = "expired";
        r.error = "archive expired";
        r.archive_path.clear();
        r.expired_at = now;
      });
      continue;
    }
    if (record->expired_at && now.Sub(*record->expired_at) <= retention) continue;
    // Locked only at this point, because Update above takes the same lock itself and would block
    // if it were already held.
    std::lock_guard lock(JobLock(id));
    if (DeleteLocked(id)) ++removed;
  }
  if (removed > 0) {
    logger_->Infow("cleaned up expired job records", "component", "worker", "removed", removed);
  }
  return removed;
}

}  // namespace korvanth::worker::workdir
