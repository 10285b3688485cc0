#include "worker/heartbeat/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/fileio.h"
#include "util/filepath.h"
#include "util/logging/slog.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/uuid.h"
#include "worker/heartbeat/heartbeat.h"
#include "worker/platform/audit_json.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::heartbeat {
namespace {

namespace v1 = ::worker::v1;

constexpr std::string_view kSuffix = ".json";
// The invocation statuses of the tool-audit records.
constexpr std::string_view kInvocationStarted = "STARTED";
constexpr std::string_view kInvocationCancelled = "CANCELLED";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The names of the entries of `dir` that are pending record files, in
// ascending order.
Result<std::vector<std::string>> PendingFiles(const std::string& dir, bool* missing) {
  *missing = false;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    if (errno == ENOENT) {
      *missing = true;
      return std::vector<std::string>{};
    }
    return Fail(PathError("open", dir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (!EndsWith(name, kSuffix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(PathError("lstat", filepath::Join({dir, name}), errno));
    }
    if (S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  if (errno != 0) return Fail(PathError("readdirent", dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

// Records of one run and task, in the order they go out.
struct Group {
  std::string run_id;
  std::string task_id;
  int64_t first_event_at = 0;
  std::vector<v1::AuditSync> items;
};

void SortForReplay(std::vector<Group>& groups) {
  for (Group& g : groups) {
    std::stable_sort(g.items.begin(), g.items.end(),
                     [](const v1::AuditSync& a, const v1::AuditSync& b) {
                       if (a.seq() != b.seq()) return a.seq() < b.seq();
                       if (a.timestamp_ms() != b.timestamp_ms()) {
                         return a.timestamp_ms() < b.timestamp_ms();
                       }
                       return a.event_id() < b.event_id();
                     });
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.run_id != b.run_id) return a.run_id < b.run_id;
    if (a.first_event_at != b.first_event_at) return a.first_event_at < b.first_event_at;
    return a.task_id < b.task_id;
  });
}

// The temporary file of one record; removed on the way out unless kept.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    fd_.Reset();
    if (!kept_) ::unlink(path_.c_str());
  }
  Status Open() {
    fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd_.valid()) return Fail(PathError("open", path_, errno));
    return {};
  }
  int fd() const { return fd_.get(); }
  Status Close() {
    if (int err = fd_.Close(); err != 0) return Fail(PathError("close", path_, err));
    return {};
  }
  void Keep() { kept_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool kept_ = false;
};

}  // namespace

Status SyncAuditOutboxDirectory(const std::string& dir) { return SyncDir(dir); }

AuditOutbox::AuditOutbox(std::string data_dir, OutboundSender route_send,
                         std::function<void()> before_commit)
    : dir_(filepath::Join({data_dir, "outbox", "audit"})),
      open_dir_(filepath::Join({data_dir, "outbox", "open"})),
      route_send_(std::move(route_send)),
      before_commit_(std::move(before_commit)) {}

Status AuditOutbox::Prepare(v1::AuditSync* record) const { return Store(record, true); }

Status AuditOutbox::Store(v1::AuditSync* record, bool track) const {
  if (record == nullptr) return Fail("audit sync is required");
  if (TrimSpace(record->event_id()).empty()) record->set_event_id(NewUUID());
  const std::string& id = record->event_id();
  // The id names a file: only the canonical UUID form keeps it inside the
  // outbox directory.
  if (!IsUUID(id)) return Fail("audit outbox event id " + Quote(id) + " is not a canonical UUID");
  auto bytes = platform::AuditSyncToJson(*record);
  if (!bytes) return Fail(Error::Wrap("marshal audit outbox event", bytes.error()));
  if (auto made = MkdirAll(dir_, 0700); !made) {
    return Fail(Error::Wrap("create audit outbox", made.error()));
  }
  const std::string final_path = filepath::Join({dir_, id + std::string(kSuffix)});
  TempFile tmp(final_path + ".tmp");
  if (auto opened = tmp.Open(); !opened) {
    return Fail(Error::Wrap("write audit outbox event", opened.error()));
  }
  if (auto written = WriteAll(tmp.fd(), *bytes, tmp.path()); !written) {
    return Fail(Error::Wrap("write audit outbox event", written.error()));
  }
  if (::fsync(tmp.fd()) != 0) {
    return Fail(Error::Wrap("sync audit outbox event", PathError("sync", tmp.path(), errno)));
  }
  if (auto closed = tmp.Close(); !closed) {
    return Fail(Error::Wrap("close audit outbox event", closed.error()));
  }
  if (before_commit_) before_commit_();
  if (::rename(tmp.path().c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    return Fail(
        Error::Wrap("commit audit outbox event",
                    Error::Wrap("rename " + tmp.path() + " " + final_path, ErrnoError(err))));
  }
  tmp.Keep();
  if (auto synced = SyncAuditOutboxDirectory(dir_); !synced) {
    return Fail(Error::Wrap("sync audit outbox directory", synced.error()));
  }
  if (track) TrackInvocation(*record);
  return {};
}

void AuditOutbox::TrackInvocation(const v1::AuditSync& record) const {
  const std::string& status = record.invocation_status();
  if (record.source_invocation_id().empty() || status.empty()) return;
  std::string key = record.task_id();
  key.push_back('\0');
  key += record.run_id();
  key.push_back('\0');
  key += record.source_invocation_id();
  const std::string path =
      filepath::Join({open_dir_, util::Sha256Hex(key).substr(0, 32) + std::string(kSuffix)});
  if (status != kInvocationStarted) {
    (void)::unlink(path.c_str());
    return;
  }
  auto bytes = platform::AuditSyncToJson(record);
  if (!bytes || !MkdirAll(open_dir_, 0700)) return;
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  if (!WriteAll(fd.get(), *bytes, tmp) || fd.Close() != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    (void)::unlink(tmp.c_str());
  }
}

Result<int> AuditOutbox::CloseOpenInvocations() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(open_dir_.c_str()); d != nullptr) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.ends_with(kSuffix)) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  int closed = 0;
  for (const std::string& name : names) {
    const std::string path = filepath::Join({open_dir_, name});
    auto data = ReadFile(path);
    auto started =
        data ? platform::AuditSyncFromJson(*data) : Result<v1::AuditSync>(Fail("unread"));
    if (!started || started->invocation_status() != kInvocationStarted) {
      (void)::unlink(path.c_str());
      continue;
    }
    v1::AuditSync end = *started;
    const int64_t now = Time::NowUTC().UnixMilli();
    end.clear_event_id();
    end.set_invocation_status(std::string(kInvocationCancelled));
    end.set_is_error(true);
    end.set_output("the worker stopped before this call ended");
    end.set_timestamp_ms(now);
    end.set_observed_at_ms(now);
    end.set_finished_at_ms(now);
    if (end.started_at_ms() > 0 && now >= end.started_at_ms()) {
      end.set_duration_ms(now - end.started_at_ms());
    }
    KV_RETURN_IF_ERROR(Prepare(&end));
    ++closed;
  }
  return closed;
}

Status AuditOutbox::Send(v1::WorkerMessage message) const {
  return Route(std::move(message), true);
}

Status AuditOutbox::Route(v1::WorkerMessage message, bool track) const {
  if (message.has_audit_sync()) {
    KV_RETURN_IF_ERROR(Store(message.mutable_audit_sync(), track));
  }
  if (!route_send_) return Fail("audit outbox has no send path");
  return route_send_(std::move(message));
}

OutboundSender AuditOutbox::Sender() const {
  return [this](v1::WorkerMessage message) { return Send(std::move(message)); };
}

Status AuditOutbox::Replay() {
  std::lock_guard lock(replay_mu_);
  bool missing = false;
  KV_ASSIGN_OR_RETURN(std::vector<std::string> names, PendingFiles(dir_, &missing));
  if (missing) return {};
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  for (const std::string& name : names) {
    KV_ASSIGN_OR_RETURN(std::string data, ReadFile(filepath::Join({dir_, name})));
    auto record = platform::AuditSyncFromJson(data);
    // A record is stored under its own event id; one that names another
    // file would be written anew under that name on every pass while this
    // file stayed, so it counts as unreadable.
    const std::string stem = name.substr(0, name.size() - kSuffix.size());
    if (record && record->event_id().empty()) record->set_event_id(stem);
    if (record && (record->event_id() != stem || !IsUUID(stem))) {
      record = Fail("audit outbox event id " + Quote(record->event_id()) +
                    " does not match its file name");
    }
    if (!record) {
      if (auto moved = Quarantine(name); !moved) {
        return Fail(Errorf("quarantine invalid audit outbox event {}: {}", name, moved.error()));
      }
      slog::Warn("quarantined invalid audit outbox event", "component", "worker", "file", name,
                 "error", record.error());
      continue;
    }
    std::string task_id = TrimSpace(record->task_id());
    if (task_id.empty()) task_id = "legacy";
    std::string key = record->run_id() + '\0' + task_id;
    auto [it, fresh] = index.try_emplace(std::move(key), groups.size());
    if (fresh) {
      groups.push_back(Group{record->run_id(), task_id, record->timestamp_ms(), {}});
    }
    Group& group = groups[it->second];
    group.first_event_at = std::min(group.first_event_at, record->timestamp_ms());
    group.items.push_back(std::move(*record));
  }
  SortForReplay(groups);
  for (const Group& group : groups) {
    for (const v1::AuditSync& item : group.items) {
      v1::WorkerMessage message;
      *message.mutable_audit_sync() = item;
      KV_RETURN_IF_ERROR(Route(std::move(message), false));
    }
  }
  return {};
}

void AuditOutbox::RunReplayLoop(const Context& ctx, Duration interval) {
  if (interval <= Duration::zero()) interval = kAuditReplayInterval;
  auto next = ctx.clock().Now() + std::chrono::duration_cast<SteadyClock::duration>(interval);
  while (WaitTick(ctx, &next, interval)) {
    // A failed pass is tried again from the start at the next tick.
    (void)Replay();
  }
}

void AuditOutbox::Acknowledge(std::string_view event_id) const {
  const std::string id = TrimSpace(event_id);
  if (id.empty() || !IsUUID(id)) return;
  // The worker stores lower case; an id echoed in another case still names
  // that file.
  for (const std::string& candidate : {id, ToLower(id)}) {
    const std::string path = filepath::Join({dir_, candidate + std::string(kSuffix)});
    if (::unlink(path.c_str()) == 0) {
      (void)SyncAuditOutboxDirectory(dir_);  // the removal stands either way
      return;
    }
  }
}

Status AuditOutbox::Quarantine(const std::string& name) const {
  const std::string qdir = filepath::Join({dir_, "quarantine"});
  KV_RETURN_IF_ERROR(MkdirAll(qdir, 0700));
  std::string target = filepath::Join({qdir, name});
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    target = filepath::Join({qdir, std::to_string(Time::NowUTC().UnixNano()) + "-" + name});
  } else if (errno != ENOENT) {
    return Fail(PathError("lstat", target, errno));
  }
  const std::string from = filepath::Join({dir_, name});
  if (::rename(from.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return Fail(Error::Wrap("rename " + from + " " + target, ErrnoError(err)));
  }
  KV_RETURN_IF_ERROR(SyncAuditOutboxDirectory(qdir));
  return SyncAuditOutboxDirectory(dir_);
}

}  // namespace korvanth::worker::heartbeat
