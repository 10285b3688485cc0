#include "sessions/file/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "internal/securefile/securefile.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/logging/process_log.h"
#include "util/scope.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvanth::sessions::file {

namespace {

namespace session = core::session;
namespace types = core::types;
using core::session::SessionMemoryRecord;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr int kMaxBackupSuffix = 10000;
// The largest record and history a load reads: the running session's
// directory is writable to its commands, and a file there may be anything.
constexpr off_t kMaxRecordBytes = off_t{64} << 20;
constexpr off_t kMaxHistoryBytes = off_t{1} << 30;

using internal::securefile::HeldDir;
namespace securefile = internal::securefile;

// Go's two-path error text: "rename /a /b: no such file or directory".
Error LinkError(std::string_view op, const std::string& from, const std::string& to, int code) {
  return PathError(op, from + " " + to, code);
}

// Whether the byte before `end` is a line feed; `fd` must be open for reading.
Result<bool> EndsWithLineFeed(int fd, const std::string& path, off_t end) {
  char last = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, &last, 1, end - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    return n == 1 && last == '\n';
  }
}

bool Exists(const HeldDir& dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Flushes the held directory's names to stable storage.
Status SyncHeld(const HeldDir& dir) {
  if (::fsync(dir.fd()) != 0) return Fail(PathError("sync", dir.path(), errno));
  return {};
}

std::string IndentedJSON(const nlohmann::ordered_json& value) {
  return EncodeJSON(value, {.escape_html = true, .indent = 2});
}

// Writes a file that must not exist yet: a temporary file linked to `name`
// (which fails with "file exists" rather than replace anything), so that
// readers never see it partly written. Not synced: the caller notes it for
// the session's first durability point.
Status PublishNew(const HeldDir& dir, const std::string& name, std::string_view data) {
  const std::string tmp_name = "." + name + ".tmp-" + NewUUID();
  const std::string tmp = dir.Display(tmp_name);
  UniqueFd fd(::openat(dir.fd(), tmp_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!fd.valid()) return Fail(PathError("open", tmp, errno));
  ScopeExit cleanup([&] {
    fd.Close();
    ::unlinkat(dir.fd(), tmp_name.c_str(), 0);
  });
  KV_RETURN_IF_ERROR(WriteAll(fd.get(), data, tmp));
  if (const int err = fd.Close(); err != 0) return Fail(PathError("close", tmp, err));
  if (::linkat(dir.fd(), tmp_name.c_str(), dir.fd(), name.c_str(), 0) != 0) {
    return Fail(LinkError("link", tmp, dir.Display(name), errno));
  }
  return {};
}

// Replaces the file at `path` with `data` by swapping a fresh temporary file
// in for it: readers, and whatever a killed process leaves, see the old or
// the new record whole. An exchange rather than a rename over the record:
// ext4 flushes a file renamed over another at once, which costs a turn as
// much as half a sync; the caller has the new record synced instead. A
// plain rename serves where the record is missing or the file system cannot
// exchange.
Status PublishUnsynced(const HeldDir& dir, const std::string& name, std::string_view data) {
  static std::atomic<uint64_t> counter{0};
  const std::string tmp_name = fmt::format(".{}.tmp-{}-{}", name, ::getpid(),
                                           counter.fetch_add(1, std::memory_order_relaxed));
  const std::string tmp = dir.Display(tmp_name);
  const std::string path = dir.Display(name);
  UniqueFd fd(::openat(dir.fd(), tmp_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!fd.valid()) return Fail(PathError("open", tmp, errno));
  ScopeExit cleanup([&] {
    fd.Close();
    ::unlinkat(dir.fd(), tmp_name.c_str(), 0);
  });
  KV_RETURN_IF_ERROR(WriteAll(fd.get(), data, tmp));
  if (const int err = fd.Close(); err != 0) return Fail(PathError("close", tmp, err));
  // After an exchange the temporary name holds the old record, which the
  // clean-up removes.
  if (::renameat2(dir.fd(), tmp_name.c_str(), dir.fd(), name.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) {
    return Fail(LinkError("rename", tmp, path, errno));
  }
  if (::renameat(dir.fd(), tmp_name.c_str(), dir.fd(), name.c_str()) != 0) {
    return Fail(LinkError("rename", tmp, path, errno));
  }
  cleanup.Dismiss();
  return {};
}

// Makes an empty file that must not exist yet.
Status CreateEmpty(const HeldDir& dir, const std::string& name) {
  const UniqueFd fd(::openat(dir.fd(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!fd.valid()) return Fail(PathError("open", dir.Display(name), errno));
  return {};
}

// Whether a written message must reach the disk before the conversation
// goes on: what the user (or a calling agent) said, before the model is
// asked, and the answer that ends a reply. A tool call and its result are
// steps of a reply, which its end makes durable.
bool IsDurabilityPoint(const types::Message& message) {
  if (message.role == types::kRoleUser || message.role == types::kRoleAgent) return true;
  return message.role == types::kRoleAssistant && message.tool_calls.empty();
}

// "20260902_203705": the local time of a history replacement.
std::string BackupStamp() {
  const Time::Civil c = Time::Now().Local().ToCivil();
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// Keeps the current history under a history_origin name that no earlier
// backup holds. A hard link leaves history.jsonl in place, so the history
// file never goes missing, even for a moment; where the file system has no
// hard links the file is moved under a name checked to be free.
Status KeepBackup(const HeldDir& dir, const std::string& history_name) {
  const std::string stamp = BackupStamp();
  const std::string history = dir.Display(history_name);
  const int at = dir.fd();
  const char* from = history_name.c_str();
  for (int n = 0; n < kMaxBackupSuffix; ++n) {
    const std::string name = n == 0 ? fmt::format("history_origin_{}.jsonl", stamp)
                                    : fmt::format("history_origin_{}_{}.jsonl", stamp, n);
    const std::string backup = dir.Display(name);
    if (::linkat(at, from, at, name.c_str(), 0) == 0) return {};
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
      return Fail(LinkError("link", history, backup, errno));
    }
    if (::renameat2(at, from, at, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS)
      return Fail(LinkError("rename", history, backup, errno));
    if (Exists(dir, name)) continue;
    if (::renameat(at, from, at, name.c_str()) == 0) return {};
    return Fail(LinkError("rename", history, backup, errno));
  }
  return Fail(Errorf("no free backup name for {}", history));
}

// The piece without white space at both ends; the Unicode-aware trim only
// when a non-ASCII byte sits at an end.
std::string_view TrimLine(std::string_view piece, std::string& scratch) {
  auto ascii_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!piece.empty() && ascii_space(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && ascii_space(piece.back())) piece.remove_suffix(1);
  if (!piece.empty() && (static_cast<unsigned char>(piece.front()) >= 0x80 ||
                         static_cast<unsigned char>(piece.back()) >= 0x80)) {
    scratch = TrimSpace(piece);
    return scratch;
  }
  return piece;
}

// The number of `c` bytes in `text`, sixteen at a time.
size_t CountByte(std::string_view text, char c) {
  size_t n = 0, i = 0;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    n += static_cast<size_t>(__builtin_popcount(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)))));
  }
#endif
  for (; i < text.size(); ++i) n += text[i] == c ? 1 : 0;
  return n;
}

// Asks the kernel for the pages wholly inside [data, data + size) in one
// call: the first load of a long history fills tens of megabytes of fresh
// memory, and taking each page by a fault of its own costs more there than
// decoding what goes in it. A hint only: kernels without it ignore it.
void PrefaultForWriting(void* data, size_t size) {
#if defined(MADV_POPULATE_WRITE)
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

// Bytes to read into, not zeroed first (the file's bytes replace them),
// with room for the parser's padding after capacity().
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t capacity) { Grow(capacity, 0); }
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }
  // Makes room for `capacity` bytes, keeping the first `keep`.
  void Grow(size_t capacity, size_t keep) {
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }
  // Zeroes the padding after the first `end` bytes, so that the parser reads
  // no byte that was never written.
  void PadAfter(size_t end) { std::memset(data_.get() + end, 0, simdjson::SIMDJSON_PADDING); }
  // Everything, padding included.
  std::string_view View() const {
    return std::string_view(data_.get(), capacity_ + simdjson::SIMDJSON_PADDING);
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// The lines of a file, read into one buffer: the whole file at once when
// its size is given, else a block at a time. Each line is handed out with
// the buffer it lies in, which always has room for the parser's padding
// after the line, so no line is copied to be parsed; read by blocks, a
// history of any size needs memory for its messages only.
class LineBlocks {
 public:
  static constexpr size_t kBlock = 1 << 18;

  // `whole`: the file's size, to read it whole; nullopt to read it by
  // blocks.
  LineBlocks(int fd, const std::string& path, std::optional<size_t> whole)
      : fd_(fd),
        path_(path),
        // One byte more than the file holds, so that the read that finds its
        // end needs no larger buffer.
        buf_(whole ? *whole + 1 : kBlock),
        whole_(whole.has_value()) {}

  struct Extent {
    size_t line_feeds = 0;
    size_t bytes = 0;
  };
  // What lies from the start of the file to its end. Read whole, the file
  // is then in the buffer, and Next hands out its lines without another
  // read; read by blocks, it is read once to measure and again by Next.
  Result<Extent> Measure() {
    if (whole_) {
      // A file that grew since its size was taken grows the buffer.
      for (;;) {
        if (end_ == buf_.capacity()) buf_.Grow(2 * buf_.capacity(), end_);
        KV_ASSIGN_OR_RETURN(const size_t got, Read(buf_.data() + end_, buf_.capacity() - end_));
        if (got == 0) break;
        end_ += got;
      }
      buf_.PadAfter(end_);
      eof_ = true;
      return Extent{.line_feeds = CountByte(std::string_view(buf_.data(), end_), '\n'),
                    .bytes = end_};
    }
    Extent extent;
    for (;;) {
      KV_ASSIGN_OR_RETURN(const size_t got, Read(buf_.data(), kBlock));
      if (got == 0) break;
      extent.line_feeds += CountByte(std::string_view(buf_.data(), got), '\n');
      extent.bytes += got;
    }
    if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail(PathError("seek", path_, errno));
    return extent;
  }

  // The next line, without its line feed; nullopt at the end of the file.
  Result<std::optional<std::string_view>> Next() {
    for (;;) {
      const char* const base = buf_.data();
      if (const void* nl = std::memchr(base + begin_, '\n', end_ - begin_)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        std::string_view line(base + begin_, at - begin_);
        begin_ = at + 1;
        return line;
      }
      if (eof_) {
        if (begin_ == end_) return std::nullopt;
        std::string_view line(base + begin_, end_ - begin_);
        begin_ = end_;
        return line;
      }
      // The unfinished line moves to the front; a line longer than the
      // buffer doubles it.
      if (begin_ > 0) {
        std::memmove(buf_.data(), base + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == buf_.capacity()) buf_.Grow(2 * buf_.capacity(), end_);
      KV_ASSIGN_OR_RETURN(const size_t got, Read(buf_.data() + end_, buf_.capacity() - end_));
      if (got == 0) eof_ = true;
      end_ += got;
      buf_.PadAfter(end_);
    }
  }

  // The buffer the last line lies in, padding included.
  std::string_view Buffer() const { return buf_.View(); }

 private:
  Result<size_t> Read(char* into, size_t room) {
    for (;;) {
      const ssize_t n = ::read(fd_, into, room);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(PathError("read", path_, errno));
    }
  }

  int fd_;
  const std::string& path_;
  ReadBuffer buf_;
  const bool whole_;
  size_t begin_ = 0;  // the first byte not handed out
  size_t end_ = 0;    // the end of what was read
  bool eof_ = false;
};

}  // namespace

FileSessionStore::FileSessionStore(PrivateTag, std::string base_path,
                                   std::shared_ptr<util::logging::Logger> log)
    : base_path_(std::move(base_path)),
      log_(log ? std::move(log) : util::logging::New("session")) {}

FileSessionStore::~FileSessionStore() {
  if (syncer_.joinable()) {
    syncer_.request_stop();
    syncer_.join();
  }
  // What no point handed over (a session written without an agent loop, a
  // reply cut short) is synced before the store goes.
  std::map<std::string, Unsynced, std::less<>> rest;
  {
    std::lock_guard lock(sync_mu_);
    rest.swap(unsynced_);
  }
  SyncBatch(rest);
}

std::shared_ptr<FileSessionStore> NewFileSessionStore(std::string base_path,
                                                      std::shared_ptr<util::logging::Logger> log) {
  return std::make_shared<FileSessionStore>(FileSessionStore::PrivateTag(), std::move(base_path),
                                            std::move(log));
}

std::string FileSessionStore::SessionDir(std::string_view id) const {
  return filepath::Join({base_path_, id});
}
std::string FileSessionStore::MetaPath(std::string_view id) const {
  return filepath::Join({base_path_, id, "session.json"});
}
std::string FileSessionStore::HistoryPath(std::string_view id) const {
  return filepath::Join({base_path_, id, "history.jsonl"});
}
std::string FileSessionStore::SessionMemoryPath(std::string_view id) const {
  return filepath::Join({base_path_, id, "session_memory.json"});
}

Result<const HeldDir*> FileSessionStore::Base() const {
  std::lock_guard lock(base_mu_);
  if (!base_.valid()) {
    KV_ASSIGN_OR_RETURN(base_, HeldDir::Open(base_path_));
  }
  return &base_;
}

Result<HeldDir> FileSessionStore::SessionAt(std::string_view id) const {
  KV_ASSIGN_OR_RETURN(const HeldDir* base, Base());
  return securefile::OpenDirAt(*base, id);
}

namespace {
std::string Below(std::string_view id, std::string_view name) {
  return fmt::format("{}/{}", id, name);
}
}  // namespace

// --- Records. ---

Result<SessionMeta> FileSessionStore::LoadMeta(std::string_view id) const {
  KV_ASSIGN_OR_RETURN(const HeldDir* base, Base());
  KV_ASSIGN_OR_RETURN(std::string text,
                      securefile::ReadAt(*base, Below(id, "session.json"), kMaxRecordBytes));
  KV_ASSIGN_OR_RETURN(nlohmann::json value, ParseJSON(text));
  SessionMeta meta;
  KV_RETURN_IF_ERROR(FromJSON(value, meta));
  return meta;
}

Status FileSessionStore::SaveMeta(const SessionMeta& meta) const {
  KV_ASSIGN_OR_RETURN(const HeldDir dir, SessionAt(meta.id));
  return PublishUnsynced(dir, "session.json", IndentedJSON(ToJSON(meta)));
}

Status FileSessionStore::ModifyMeta(std::string_view id,
                                    const std::function<void(SessionMeta&)>& change) {
  std::lock_guard lock(meta_mu_);
  KV_ASSIGN_OR_RETURN(SessionMeta meta, LoadMeta(id));
  change(meta);
  // The record is written under the name it was read from, whatever its id
  // field says.
  meta.id = std::string(id);
  KV_RETURN_IF_ERROR(SaveMeta(meta));
  // Published whole, not synced: a changed alias, project, archive flag or
  // count reaches the disk with the session's next point, or when the store
  // goes; the alias a new session gets costs its first request no sync.
  std::lock_guard sync_lock(sync_mu_);
  unsynced_[std::string(id)].record = true;
  return {};
}

Status FileSessionStore::UpdateMeta(std::string_view id, int64_t added) {
  {
    std::lock_guard lock(pending_mu_);
    pending_added_[std::string(id)] += added;
  }
  std::lock_guard lock(meta_mu_);
  int64_t total = 0;
  {
    std::lock_guard pending(pending_mu_);
    auto it = pending_added_.find(id);
    if (it == pending_added_.end()) return {};  // an append that came after ours published it
    total = it->second;
    pending_added_.erase(it);
  }
  auto publish = [&]() -> Status {
    KV_ASSIGN_OR_RETURN(SessionMeta meta, LoadMeta(id));
    meta.message_count += total;
    meta.updated_at = Time::Now();
    meta.id = std::string(id);
    KV_ASSIGN_OR_RETURN(const HeldDir dir, SessionAt(id));
    return PublishUnsynced(dir, "session.json", IndentedJSON(ToJSON(meta)));
  };
  Status published = publish();
  if (!published) {
    // Left for the next append to count, whose own messages wait with them.
    std::lock_guard pending(pending_mu_);
    pending_added_[std::string(id)] += total;
  }
  return published;
}

Status FileSessionStore::UpdateMetaCount(std::string_view id, int64_t count) {
  return ModifyMeta(id, [&](SessionMeta& m) {
    m.message_count = count;
    m.updated_at = Time::Now();
  });
}

Result<SessionMeta> FileSessionStore::GetMeta(std::string_view id) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  return LoadMeta(id);
}

Status FileSessionStore::UpdateAlias(std::string_view id, std::string_view alias) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  KV_RETURN_IF_ERROR(ValidateAlias(alias));
  return ModifyMeta(id, [&](SessionMeta& m) { m.alias = std::string(alias); });
}

Status FileSessionStore::UpdateProject(std::string_view id, std::string_view project) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  return ModifyMeta(id, [&](SessionMeta& m) { m.project = std::string(project); });
}

Status FileSessionStore::Archive(std::string_view id) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  return ModifyMeta(id, [](SessionMeta& m) { m.archived = true; });
}

Status FileSessionStore::Unarchive(std::string_view id) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  return ModifyMeta(id, [](SessionMeta& m) { m.archived = false; });
}

// --- Sessions. ---

Status FileSessionStore::EnsureDir() {
  KV_RETURN_IF_ERROR(MkdirAll(base_path_, kDirMode));
  KV_ASSIGN_OR_RETURN(const HeldDir* base, Base());
  (void)base;
  return {};
}

Result<std::shared_ptr<session::Session>> FileSessionStore::Create(
    std::string_view id_in, std::shared_ptr<core::providers::Client> client,
    std::vector<session::Option> options) {
  KV_RETURN_IF_ERROR(ValidateID(id_in));
  const std::string id(id_in);
  KV_RETURN_IF_ERROR(MkdirAll(base_path_, kDirMode));
  KV_ASSIGN_OR_RETURN(const HeldDir* base, Base());
  KV_RETURN_IF_ERROR(securefile::MkdirAllAt(*base, id, kDirMode));
  KV_ASSIGN_OR_RETURN(const HeldDir dir, SessionAt(id));
  if (Exists(dir, "session.json") || Exists(dir, "history.jsonl")) {
    return Fail(Error(kErrSessionExists, fmt::format("session already exists: {}", id)));
  }

  options.push_back(session::WithMessageWriter(shared_from_this()));
  std::shared_ptr<session::Session> created = session::New(id, std::move(client), options);

  SessionMeta meta;
  meta.id = id;
  meta.project = created->Project();
  meta.created_at = meta.updated_at = Time::Now();
  KV_RETURN_IF_ERROR(PublishNew(dir, "session.json", IndentedJSON(ToJSON(meta))));
  KV_RETURN_IF_ERROR(CreateEmpty(dir, "history.jsonl"));
  // A session with no message holds nothing a crash could lose: its files
  // and directory entries reach the disk with its first durability point
  // (the user's first message), not before the model is first asked.
  NoteCreated(id);
  return created;
}

Result<std::shared_ptr<session::Session>> FileSessionStore::Load(
    std::string_view id_in, std::shared_ptr<core::providers::Client> client,
    std::vector<session::Option> options) {
  KV_RETURN_IF_ERROR(ValidateID(id_in));
  const std::string id(id_in);
  Result<SessionMeta> meta = LoadMeta(id);
  if (!meta) {
    if (meta.error().Is(kErrNotExist)) {
      return Fail(Error(kErrSessionNotFound, fmt::format("session not found: {}", id)));
    }
    return Fail(meta.error());
  }
  KV_ASSIGN_OR_RETURN(std::vector<types::Message> history, LoadMessages(id));
  options.push_back(session::WithHistory(std::move(history)));
  options.push_back(session::WithMessageWriter(shared_from_this()));
  if (!meta->project.empty()) options.push_back(session::WithProject(meta->project));
  return session::New(id, std::move(client), std::move(options));
}

Result<std::vector<types::Message>> FileSessionStore::LoadMessages(std::string_view id) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  const std::string path = HistoryPath(id);
  Result<const HeldDir*> base = Base();
  Result<securefile::OpenedFile> opened =
      base ? securefile::OpenAt(**base, Below(id, "history.jsonl"), {.max_size = kMaxHistoryBytes})
           : Result<securefile::OpenedFile>(std::unexpected(base.error()));
  if (!opened) {
    if (opened.error().Is(kErrNotExist)) return std::vector<types::Message>{};
    return Fail(opened.error());
  }
  const util::UniqueFd fd = std::move(opened->file);
  const struct stat file = opened->info;
  // Resuming a chat reads a history the page cache has usually let go of:
  // the kernel is told to read far ahead, and a history of ordinary size is
  // read with one call into one buffer, its lines counted and decoded where
  // they lie. Only a very long one is read by blocks, twice (to count its
  // lines, then to decode them), which bounds the memory it needs beyond
  // its messages.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  LineBlocks blocks(fd.get(), path,
                    static_cast<size_t>(file.st_size) <= whole_read_limit_
                        ? std::optional<size_t>(static_cast<size_t>(file.st_size))
                        : std::nullopt);
  // One message a line, but for blank ones: counting the lines first is far
  // cheaper than moving every message each time the list grows, and than
  // the memory each growth takes. No written message takes fewer bytes than
  // an empty one, so a file of blank lines cannot claim memory out of all
  // proportion to its size.
  KV_ASSIGN_OR_RETURN(const LineBlocks::Extent extent, blocks.Measure());
  static const size_t kShortestLine = types::EncodeMessage(types::Message{}).size() + 1;
  std::vector<types::Message> messages;
  messages.reserve(std::min(extent.line_feeds, extent.bytes / kShortestLine) + 1);
  PrefaultForWriting(messages.data(), messages.capacity() * sizeof(types::Message));
  types::MessageDecoder decoder;
  std::string scratch;
  for (int64_t line_no = 1;; ++line_no) {
    KV_ASSIGN_OR_RETURN(const std::optional<std::string_view> line, blocks.Next());
    if (!line) break;
    std::string_view piece = TrimLine(*line, scratch);
    if (piece.empty()) continue;
    // Decoded in place: a message is large enough that moving each one
    // into the list shows in the load time.
    types::Message& message = messages.emplace_back();
    if (Status st = decoder.Decode(piece, blocks.Buffer(), message); !st) {
      messages.pop_back();
      log_->Warnw("skipping unreadable history line", "session_id", id, "line", line_no, "error",
                  st.error().message());
    }
  }
  return messages;
}

Status FileSessionStore::Delete(std::string_view id) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  const std::string dir = SessionDir(id);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(PathError("unlinkat", dir, ec.value()));
  return {};
}

Result<std::vector<SessionMeta>> FileSessionStore::List() { return ListFiltered(false); }
Result<std::vector<SessionMeta>> FileSessionStore::ListActive() { return ListFiltered(true); }

Result<std::vector<SessionMeta>> FileSessionStore::ListFiltered(bool active_only) {
  std::vector<SessionMeta> out;
  DIR* dir = ::opendir(base_path_.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return out;
    return Fail(PathError("open", base_path_, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_err = errno;
  ::closedir(dir);
  if (read_err != 0) return Fail(PathError("readdirent", base_path_, read_err));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st {};
    if (::lstat(SessionDir(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Result<SessionMeta> meta = LoadMeta(name);
    if (!meta || (active_only && meta->archived)) continue;
    out.push_back(std::move(*meta));
  }
  return out;
}

// --- History writes. ---

Status FileSessionStore::AppendMessages(std::string_view id,
                                        std::span<const types::Message> messages) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  const std::string path = HistoryPath(id);
  KV_ASSIGN_OR_RETURN(const HeldDir* base, Base());
  KV_ASSIGN_OR_RETURN(
      securefile::OpenedFile opened,
      securefile::OpenAt(*base, Below(id, "history.jsonl"),
                         {.flags = O_RDWR | O_CREAT | O_APPEND, .mode = kFileMode}));
  UniqueFd fd = std::move(opened.file);
  if (std::optional<Error> failed = TakeSyncError(path)) {
    return Fail(Errorf("fsync failed: {}", *failed));
  }
  const struct stat file = opened.info;
  const off_t previous_end = file.st_size;
  // A write that fails midway (disk full, quota, file size limit) leaves part
  // of a line; cutting the file back to where this call began keeps the next
  // acknowledged message on a line of its own.
  ScopeExit cut_back([&] {
    while (::ftruncate(fd.get(), previous_end) != 0 && errno == EINTR) {
    }
  });
  // Encoding a message cannot fail (invalid UTF-8 is replaced), so every
  // message is written and counted. Lines go out in chunks: one write per
  // message made a reply of thousands of tool results cost as many calls.
  constexpr size_t kChunkBytes = 64 * 1024;
  int64_t written = 0;
  int64_t pending = 0;
  std::string chunk;
  if (previous_end > 0) {
    // A last line without its line feed (a crash mid-write, an edit) would
    // swallow the first new message; the line feed keeps both readable.
    KV_ASSIGN_OR_RETURN(const bool ends_line, EndsWithLineFeed(fd.get(), path, previous_end));
    if (!ends_line) chunk.push_back('\n');
  }
  auto flush = [&]() -> Status {
    if (Status st = WriteAll(fd.get(), chunk, path); !st) {
      return Fail(Errorf("append message failed after {} messages: {}", written, st.error()));
    }
    chunk.clear();
    written += pending;
    pending = 0;
    return {};
  };
  for (const types::Message& message : messages) {
    chunk += types::EncodeMessage(message);
    chunk.push_back('\n');
    ++pending;
    if (chunk.size() >= kChunkBytes) KV_RETURN_IF_ERROR(flush());
  }
  if (pending > 0) KV_RETURN_IF_ERROR(flush());
  cut_back.Dismiss();
  if (written == 0) return {};
  // Once written the lines outlive this process; the sync that makes them
  // outlive the machine waits for the session's next durability point, and
  // is noted after the record's rename so that the same journal commit
  // carries it.
  Status counted = UpdateMeta(id, written);
  NoteUnsynced(id, path, file.st_dev, file.st_ino, std::move(fd));
  if (std::any_of(messages.begin(), messages.end(), IsDurabilityPoint)) MarkDue(id);
  if (!counted) return Fail(Errorf("update meta failed: {}", counted.error()));
  return {};
}

void FileSessionStore::NoteUnsynced(std::string_view id, const std::string& path, dev_t dev,
                                    ino_t ino, UniqueFd fd) {
  std::lock_guard lock(sync_mu_);
  Unsynced& entry = unsynced_[std::string(id)];
  entry.record = true;
  // One descriptor of a file is enough: a sync covers every write to it.
  auto& history = entry.histories[{dev, ino}];
  if (!history.second.valid()) history = {path, std::move(fd)};
}

void FileSessionStore::NoteCreated(std::string_view id) {
  std::lock_guard lock(sync_mu_);
  Unsynced& entry = unsynced_[std::string(id)];
  entry.record = true;
  entry.created = true;
}

void FileSessionStore::MarkDue(std::string_view id) {
  std::lock_guard lock(sync_mu_);
  if (!unsynced_.contains(id)) return;  // nothing written since the last point
  due_.emplace(id);
  if (!syncer_.joinable()) {
    syncer_ = std::jthread([this](std::stop_token stop) { SyncLoop(std::move(stop)); });
  }
  sync_cv_.notify_one();
}

std::optional<Error> FileSessionStore::TakeSyncError(const std::string& path) {
  // Checked without the lock first: appends pay nothing while syncs succeed.
  if (!has_sync_errors_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(sync_mu_);
  auto it = sync_errors_.find(path);
  if (it == sync_errors_.end()) return std::nullopt;
  Error error = std::move(it->second);
  sync_errors_.erase(it);
  has_sync_errors_.store(!sync_errors_.empty(), std::memory_order_release);
  return error;
}

void FileSessionStore::SyncLoop(std::stop_token stop) {
  for (;;) {
    std::map<std::string, Unsynced, std::less<>> batch;
    {
      std::unique_lock lock(sync_mu_);
      sync_cv_.wait(lock, stop, [&] { return !due_.empty(); });
      // On a stop the destructor syncs what is left.
      if (due_.empty()) return;
      for (const std::string& id : due_) {
        if (auto node = unsynced_.extract(id)) batch.insert(std::move(node));
      }
      due_.clear();
    }
    SyncBatch(batch);
  }
}

void FileSessionStore::SyncBatch(std::map<std::string, Unsynced, std::less<>>& batch) {
  auto failed = [&](Error error, const std::string& history) {
    log_->Warnw("history sync failed", "path", history, "error", error.message());
    std::lock_guard lock(sync_mu_);
    sync_errors_.insert_or_assign(history, std::move(error));
    has_sync_errors_.store(true, std::memory_order_release);
  };
  // The records first: the histories' syncs commit the journal, and with
  // it the exchanges that put the records in place, which must not reach
  // the disk ahead of the records' bytes. A record replaced meanwhile is
  // synced under its name by a later round.
  if (Result<const HeldDir*> base = Base()) {
    for (const auto& [id, entry] : batch) {
      if (!entry.record) continue;
      Result<securefile::OpenedFile> record = securefile::OpenAt(**base, Below(id, "session.json"));
      if (record) (void)::fdatasync(record->file.get());
    }
  }
  // The lines appended since the last point: what a completed reply must
  // not lose when the machine goes down.
  for (auto& [id, entry] : batch) {
    for (auto& [key, history] : entry.histories) {
      if (::fdatasync(history.second.get()) != 0) {
        failed(PathError("sync", history.first, errno), history.first);
      }
    }
  }
  // A new session's names: its record and history in its directory, its
  // directory in the base directory.
  for (const auto& [id, entry] : batch) {
    if (!entry.created) continue;
    Result<HeldDir> session = SessionAt(id);
    Status st = session ? SyncHeld(*session) : Status(std::unexpected(session.error()));
    if (st) {
      Result<const HeldDir*> base = Base();
      st = base ? SyncHeld(**base) : Status(std::unexpected(base.error()));
    }
    if (!st) failed(st.error(), HistoryPath(id));
  }
  batch.clear();
}

Status FileSessionStore::ReplaceMessages(std::string_view id,
                                         std::span<const types::Message> messages) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  KV_ASSIGN_OR_RETURN(const HeldDir dir, SessionAt(id));
  const std::string history = HistoryPath(id);
  const std::string tmp = history + ".tmp";
  // Whatever lies under the temporary name (a leftover, or what a command
  // put there) goes, and the file is made anew.
  if (::unlinkat(dir.fd(), "history.jsonl.tmp", 0) != 0 && errno != ENOENT) {
    return Fail(PathError("unlink", tmp, errno));
  }
  KV_ASSIGN_OR_RETURN(
      securefile::OpenedFile opened,
      securefile::OpenAt(dir, "history.jsonl.tmp",
                         {.flags = O_WRONLY | O_CREAT | O_EXCL, .mode = kFileMode}));
  UniqueFd fd = std::move(opened.file);
  ScopeExit discard([&] {
    fd.Close();
    ::unlinkat(dir.fd(), "history.jsonl.tmp", 0);
  });
  // Lines are gathered into large writes; the bytes are the same.
  constexpr size_t kChunk = 1 << 20;
  std::string buffer;
  for (const types::Message& message : messages) {
    buffer += types::EncodeMessage(message);
    buffer.push_back('\n');
    if (buffer.size() >= kChunk) {
      KV_RETURN_IF_ERROR(WriteAll(fd.get(), buffer, tmp));
      buffer.clear();
    }
  }
  KV_RETURN_IF_ERROR(WriteAll(fd.get(), buffer, tmp));
  // A replacement is a durability point of its own: the new history must be
  // on the disk before its name takes the place of the old one, or a machine
  // that goes down could leave an empty history under that name.
  if (::fsync(fd.get()) != 0) {
    return Fail(Errorf("fsync failed: {}", PathError("sync", tmp, errno)));
  }
  fd.Close();

  if (Exists(dir, "history.jsonl")) {
    if (Status st = KeepBackup(dir, "history.jsonl"); !st) {
      log_->Warnw("history backup failed, replacing history", "session_id", id, "error",
                  st.error().message());
    }
  }
  if (::renameat(dir.fd(), "history.jsonl.tmp", dir.fd(), "history.jsonl") != 0) {
    return Fail(
        Errorf("failed to replace history file: {}", LinkError("rename", tmp, history, errno)));
  }
  discard.Dismiss();
  // The new names are durable before the record counts the new history.
  (void)SyncHeld(dir);
  Status counted = UpdateMetaCount(id, static_cast<int64_t>(messages.size()));
  // The new count follows at once, on the sync thread.
  MarkDue(id);
  return counted;
}

std::shared_ptr<session::MessageWriter> FileSessionStore::Fork(std::string_view /*parent_id*/,
                                                               std::string_view child_id) {
  if (!ValidateID(child_id)) return nullptr;
  const std::string id(child_id);
  if (!MkdirAll(base_path_, kDirMode)) return nullptr;
  Result<const HeldDir*> base = Base();
  if (!base || !securefile::MkdirAllAt(**base, id, kDirMode)) return nullptr;
  Result<HeldDir> dir = SessionAt(id);
  if (!dir) return nullptr;
  // An existing history is never emptied: the child gets no writer instead.
  if (!CreateEmpty(*dir, "history.jsonl")) return nullptr;
  SessionMeta meta;
  meta.id = id;
  meta.created_at = meta.updated_at = Time::Now();
  // Without a record the child is unlisted, but its history is still kept.
  (void)PublishNew(*dir, "session.json", IndentedJSON(ToJSON(meta)));
  NoteCreated(id);
  return shared_from_this();
}

// --- Session memory. ---

Result<std::optional<SessionMemoryRecord>> FileSessionStore::ReadSessionMemory(
    std::string_view id) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  Result<const HeldDir*> base = Base();
  Result<std::string> text =
      base ? securefile::ReadAt(**base, Below(id, "session_memory.json"), kMaxRecordBytes)
           : Result<std::string>(std::unexpected(base.error()));
  if (!text) {
    if (text.error().Is(kErrNotExist)) return std::optional<SessionMemoryRecord>();
    return Fail(text.error());
  }
  KV_ASSIGN_OR_RETURN(nlohmann::json value, ParseJSON(*text));
  SessionMemoryRecord record;
  KV_RETURN_IF_ERROR(core::session::FromJSON(value, record));
  return std::optional<SessionMemoryRecord>(std::move(record));
}

Status FileSessionStore::WriteSessionMemory(std::string_view id,
                                            const SessionMemoryRecord& record) {
  KV_RETURN_IF_ERROR(ValidateID(id));
  KV_RETURN_IF_ERROR(MkdirAll(base_path_, kDirMode));
  KV_ASSIGN_OR_RETURN(const HeldDir* base, Base());
  KV_RETURN_IF_ERROR(securefile::MkdirAllAt(*base, id, kDirMode));
  return securefile::WriteAtomicAt(*base, Below(id, "session_memory.json"),
                                   IndentedJSON(core::session::ToJSON(record)), kFileMode);
}

}  // namespace korvanth::sessions::file
