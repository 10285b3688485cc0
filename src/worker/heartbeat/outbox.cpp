#include "worker/heartbeat/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <optional>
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

// A record a pass sends: read from its file, or held in memory because it
// could not be stored.
struct Item {
  v1::AuditSync record;
  bool held = false;
};

// Records of one run and task, in the order they go out.
struct Group {
  std::string run_id;
  std::string task_id;
  int64_t first_event_at = 0;
  std::vector<Item> items;
};

void SortForReplay(std::vector<Group>& groups) {
  for (Group& g : groups) {
    std::stable_sort(g.items.begin(), g.items.end(), [](const Item& x, const Item& y) {
      const v1::AuditSync& a = x.record;
      const v1::AuditSync& b = y.record;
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

// The folder of one task's open calls under the open-call directory, and the
// name of one call's note in it.
std::string TaskFolder(const std::string& task_id) {
  return util::Sha256Hex("task\0" + task_id).substr(0, 32);
}
std::string CallFile(const v1::AuditSync& record) {
  std::string key = record.run_id();
  key.push_back('\0');
  key += record.source_invocation_id();
  return util::Sha256Hex(key).substr(0, 32) + std::string(kSuffix);
}
constexpr std::string_view kSeqFile = "seq";

// Writes `bytes` to `path` through a temporary file; false on any failure
// (a note that cannot be written costs a wrong close later, not the call).
bool WriteNote(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  if (!WriteAll(fd.get(), bytes, tmp) || fd.Close() != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    (void)::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Removes the regular files of `dir` and then `dir`.
void RemoveFolder(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str()); d != nullptr) {
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) (void)::unlink(filepath::Join({dir, name}).c_str());
  }
  (void)::rmdir(dir.c_str());
}

// The names of the entries of `dir` that end in `suffix` (or every entry
// but the dot entries when `suffix` is empty), sorted.
std::vector<std::string> EntriesOf(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str()); d != nullptr) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (suffix.empty() || name.ends_with(suffix)) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Status SyncAuditOutboxDirectory(const std::string& dir) { return SyncDir(dir); }

AuditOutbox::AuditOutbox(std::string data_dir, OutboundSender route_send,
                         std::function<void()> before_commit)
    : dir_(filepath::Join({data_dir, "outbox", "audit"})),
      open_dir_(filepath::Join({data_dir, "outbox", "open"})),
      route_send_(std::move(route_send)),
      before_commit_(std::move(before_commit)) {}

Status AuditOutbox::Prepare(v1::AuditSync* record) { return Store(record, true, false); }

Status AuditOutbox::Store(v1::AuditSync* record, bool track, bool hold) {
  if (record == nullptr) return Fail("audit sync is required");
  if (TrimSpace(record->event_id()).empty()) record->set_event_id(NewUUID());
  const std::string& id = record->event_id();
  // The id names a file: only the canonical UUID form keeps it inside the
  // outbox directory.
  if (!IsUUID(id)) return Fail("audit outbox event id " + Quote(id) + " is not a canonical UUID");
  auto bytes = platform::AuditSyncToJson(*record);
  if (!bytes) return Fail(Error::Wrap("marshal audit outbox event", bytes.error()));
  if (Status written = Write(id, *bytes); !written) {
    // A replay's record is in its file already, or held.
    if (!hold) return written;
    return Hold(*record, written.error());
  }
  if (track) TrackInvocation(*record);
  return {};
}

Status AuditOutbox::Hold(const v1::AuditSync& record, const Error& cause) {
  const size_t bytes = record.ByteSizeLong();
  std::lock_guard lock(held_mu_);
  if (held_.size() >= kMaxHeldAuditRecords || held_bytes_ + bytes > kMaxHeldAuditBytes) {
    // Said once, then every hundredth, so a long outage does not fill the log.
    if (++dropped_ % 100 == 1) {
      slog::Warn("audit record dropped: the outbox cannot store it and the memory bound is reached",
                 "component", "worker", "event_id", record.event_id(), "held", held_.size(),
                 "dropped", dropped_, "error", cause.message());
    }
    return Fail(Errorf("{}; {} audit records held in memory, {} dropped", cause.message(),
                       held_.size(), dropped_));
  }
  // Said for the first record of an outage only.
  if (held_.empty()) {
    slog::Warn("audit record held in memory until the outbox can store it", "component", "worker",
               "event_id", record.event_id(), "error", cause.message());
  }
  held_.push_back(std::make_unique<v1::AuditSync>(record));
  held_bytes_ += bytes;
  return {};
}

size_t AuditOutbox::HeldCount() const {
  std::lock_guard lock(held_mu_);
  return held_.size();
}

int64_t AuditOutbox::DroppedCount() const {
  std::lock_guard lock(held_mu_);
  return dropped_;
}

void AuditOutbox::StoreHeld() {
  for (;;) {
    std::unique_ptr<v1::AuditSync> record;
    {
      std::lock_guard lock(held_mu_);
      if (held_.empty()) return;
      record = std::move(held_.front());
      held_.pop_front();
    }
    auto encoded = platform::AuditSyncToJson(*record);
    if (encoded && Write(record->event_id(), *encoded)) {
      {
        std::lock_guard lock(held_mu_);
        held_bytes_ -= std::min(held_bytes_, record->ByteSizeLong());
      }
      TrackInvocation(*record);
      continue;
    }
    // Still not; it keeps its place at the front.
    std::lock_guard lock(held_mu_);
    held_.push_front(std::move(record));
    return;
  }
}

Status AuditOutbox::Write(const std::string& id, const std::string& bytes) const {
  if (auto made = MkdirAll(dir_, 0700); !made) {
    return Fail(Error::Wrap("create audit outbox", made.error()));
  }
  const std::string final_path = filepath::Join({dir_, id + std::string(kSuffix)});
  TempFile tmp(final_path + ".tmp");
  if (auto opened = tmp.Open(); !opened) {
    return Fail(Error::Wrap("write audit outbox event", opened.error()));
  }
  if (auto written = WriteAll(tmp.fd(), bytes, tmp.path()); !written) {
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
  return {};
}

void AuditOutbox::TrackInvocation(const v1::AuditSync& record) {
  const std::string& status = record.invocation_status();
  const bool call = !record.source_invocation_id().empty() && !status.empty();
  const bool starts = call && status == kInvocationStarted;
  std::lock_guard lock(track_mu_);
  TaskCalls& task = tasks_[record.task_id()];
  const int32_t seq_before = task.last_seq;
  task.last_seq = std::max(task.last_seq, record.seq());
  // With no call open the number is only kept, for the call that opens next.
  if (task.open == 0 && !starts) return;
  const std::string folder = filepath::Join({open_dir_, TaskFolder(record.task_id())});
  const std::string note = filepath::Join({folder, CallFile(record)});
  if (starts) {
    auto bytes = platform::AuditSyncToJson(record);
    if (bytes && MkdirAll(folder, 0700) && WriteNote(note, *bytes)) ++task.open;
  } else if (call && ::unlink(note.c_str()) == 0) {
    --task.open;
  }
  if (task.open <= 0) {
    task.open = 0;
    RemoveFolder(folder);
    return;
  }
  if (starts || task.last_seq != seq_before) {
    (void)WriteNote(filepath::Join({folder, std::string(kSeqFile)}), std::to_string(task.last_seq));
  }
}

void AuditOutbox::ForgetTask(const std::string& task_id) {
  std::lock_guard lock(track_mu_);
  tasks_.erase(task_id);
  RemoveFolder(filepath::Join({open_dir_, TaskFolder(task_id)}));
}

Result<int> AuditOutbox::CloseOpenInvocations() {
  // The calls left open, by task folder: each STARTED record with the path
  // of its note, and the highest sequence number the task is known to have
  // taken. Notes directly in the open-call directory come from a process
  // before tasks had folders; each is a folder of its own here.
  struct Note {
    v1::AuditSync started;
    std::string path;
  };
  struct Left {
    std::string folder;  // empty for a note of the older layout
    std::vector<Note> notes;
    int32_t last_seq = 0;
  };
  std::vector<Left> left;
  auto read_note = [](const std::string& path, Left& into) {
    auto data = ReadFile(path);
    auto started =
        data ? platform::AuditSyncFromJson(*data) : Result<v1::AuditSync>(Fail("unread"));
    if (!started || started->invocation_status() != kInvocationStarted) {
      (void)::unlink(path.c_str());
      return;
    }
    into.last_seq = std::max(into.last_seq, started->seq());
    into.notes.push_back(Note{*std::move(started), path});
  };
  for (const std::string& name : EntriesOf(open_dir_, "")) {
    const std::string path = filepath::Join({open_dir_, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    Left task;
    if (S_ISDIR(st.st_mode)) {
      task.folder = path;
      for (const std::string& entry : EntriesOf(path, kSuffix)) {
        read_note(filepath::Join({path, entry}), task);
      }
      if (auto text = ReadFile(filepath::Join({path, std::string(kSeqFile)}))) {
        const std::string t = TrimSpace(*text);
        int32_t value = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        if (ec == std::errc() && end == t.data() + t.size()) {
          task.last_seq = std::max(task.last_seq, value);
        }
      }
    } else if (name.ends_with(kSuffix)) {
      read_note(path, task);
    } else {
      (void)::unlink(path.c_str());
      continue;
    }
    left.push_back(std::move(task));
  }
  int closed = 0;
  for (Left& task : left) {
    std::stable_sort(task.notes.begin(), task.notes.end(), [](const Note& a, const Note& b) {
      return a.started.seq() < b.started.seq();
    });
    for (const Note& note : task.notes) {
      v1::AuditSync end = note.started;
      const int64_t now = Time::NowUTC().UnixMilli();
      end.clear_event_id();
      // A record of its own, after every one the task had taken.
      if (task.last_seq < std::numeric_limits<int32_t>::max()) ++task.last_seq;
      end.set_seq(task.last_seq);
      end.set_invocation_status(std::string(kInvocationCancelled));
      end.set_is_error(true);
      end.set_output("the worker stopped before this call ended");
      end.set_timestamp_ms(now);
      end.set_observed_at_ms(now);
      end.set_finished_at_ms(now);
      if (end.started_at_ms() > 0 && now >= end.started_at_ms()) {
        end.set_duration_ms(now - end.started_at_ms());
      }
      // Not stored (a full disk): the note stays for the next start, which
      // numbers its close after the ones stored now.
      KV_RETURN_IF_ERROR(Store(&end, false, false));
      (void)::unlink(note.path.c_str());
      if (!task.folder.empty()) {
        (void)WriteNote(filepath::Join({task.folder, std::string(kSeqFile)}),
                        std::to_string(task.last_seq));
      }
      ++closed;
    }
    if (!task.folder.empty()) RemoveFolder(task.folder);
  }
  return closed;
}

Status AuditOutbox::Send(v1::WorkerMessage message) { return Route(std::move(message), true); }

Status AuditOutbox::Route(v1::WorkerMessage message, bool track) {
  if (message.has_audit_sync()) {
    KV_RETURN_IF_ERROR(Store(message.mutable_audit_sync(), track, track));
  }
  // A task that has ended has no call left open, whatever its notes say.
  if (message.has_task_result()) ForgetTask(message.task_result().task_id());
  if (!route_send_) return Fail("audit outbox has no send path");
  return route_send_(std::move(message));
}

OutboundSender AuditOutbox::Sender() {
  return [this](v1::WorkerMessage message) { return Send(std::move(message)); };
}

Status AuditOutbox::Replay() {
  std::lock_guard lock(replay_mu_);
  StoreHeld();
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  auto add = [&](v1::AuditSync record, bool held) {
    std::string task_id = TrimSpace(record.task_id());
    if (task_id.empty()) task_id = "legacy";
    std::string key = record.run_id() + '\0' + task_id;
    auto [it, fresh] = index.try_emplace(std::move(key), groups.size());
    if (fresh) groups.push_back(Group{record.run_id(), task_id, record.timestamp_ms(), {}});
    Group& group = groups[it->second];
    group.first_event_at = std::min(group.first_event_at, record.timestamp_ms());
    group.items.push_back(Item{std::move(record), held});
  };
  {
    std::lock_guard held_lock(held_mu_);
    for (const auto& record : held_) add(*record, true);
  }
  bool missing = false;
  KV_ASSIGN_OR_RETURN(std::vector<std::string> names, PendingFiles(dir_, &missing));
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
    add(*std::move(record), false);
  }
  SortForReplay(groups);
  for (const Group& group : groups) {
    for (const Item& item : group.items) {
      v1::WorkerMessage message;
      *message.mutable_audit_sync() = item.record;
      if (!item.held) {
        KV_RETURN_IF_ERROR(Route(std::move(message), false));
      } else if (!route_send_) {
        return Fail("audit outbox has no send path");
      } else {
        KV_RETURN_IF_ERROR(route_send_(std::move(message)));
      }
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

void AuditOutbox::Acknowledge(std::string_view event_id) {
  const std::string id = TrimSpace(event_id);
  if (id.empty() || !IsUUID(id)) return;
  // A held record the platform has taken need not be stored: it counts as
  // stored for its call.
  std::unique_ptr<v1::AuditSync> taken;
  {
    std::lock_guard lock(held_mu_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (ToLower((*it)->event_id()) != ToLower(id)) continue;
      taken = std::move(*it);
      held_.erase(it);
      held_bytes_ -= std::min(held_bytes_, taken->ByteSizeLong());
      break;
    }
  }
  if (taken) TrackInvocation(*taken);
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
