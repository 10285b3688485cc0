// The file session store: sessions on disk under one base directory.
//
//   <base>/<id>/session.json         the SessionMeta record, indented JSON
//   <base>/<id>/history.jsonl        one compact JSON Message per line
//   <base>/<id>/session_memory.json  the session memory record
//   <base>/<id>/history_origin_<YYYYMMDD_HHMMSS>[_N].jsonl
//                                    histories kept by ReplaceMessages
//
// The store tree is private to the user: directories are made 0700, files
// 0600. The two records are published whole (temporary file, rename), so a
// crash leaves the old or the new record, never a torn one. History lines
// are appended with one write each, and the record's new count is published
// by a rename before the append returns: a process killed at any point
// leaves every message an append acknowledged, counted, since the kernel
// holds what was written. Syncing to the disk (against the machine going
// down) happens at the durability points of a conversation: once the
// user's message is written (before the model is asked) and once the answer
// that ends a reply is (an assistant message that calls no tool). Each
// point syncs, once, everything the session wrote since the last one, on
// the store's own thread, so no turn waits on the disk; tool calls and their
// results in between are only written, so a machine that goes down may lose
// the reply it was giving, never one that was complete. Whatever is still
// unsynced when the store goes is synced then. A new session is synced with
// its first point: until then it holds nothing a crash could lose. A failed background sync is
// logged and returned by the next append to the same history, which writes
// nothing. Appends to one session that meet are counted by one publication.
//
// The store keeps no cache: every call works on disk. Sessions it creates or
// loads carry it as their MessageWriter, so the store must be held by a
// std::shared_ptr (NewFileSessionStore). Safe to call from several threads;
// updates of one session's record made through one store are serialised.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/session/memory_record.h"
#include "core/session/message_writer.h"
#include "internal/securefile/securefile.h"
#include "sessions/store.h"
#include "util/fileio.h"
#include "util/logging/logger.h"

namespace korvanth::sessions::file {

class FileSessionStore final : public Store,
                               public core::session::MessageWriter,
                               public core::session::SessionMemoryStore,
                               public std::enable_shared_from_this<FileSessionStore> {
  struct PrivateTag {
    explicit PrivateTag() = default;
  };

 public:
  // Use NewFileSessionStore.
  FileSessionStore(PrivateTag, std::string base_path, std::shared_ptr<util::logging::Logger> log);
  FileSessionStore(const FileSessionStore&) = delete;
  FileSessionStore& operator=(const FileSessionStore&) = delete;
  // Syncs everything still unsynced, then stops the sync thread.
  ~FileSessionStore();

  const std::string& BasePath() const { return base_path_; }
  // Histories up to this size (64 MiB) are read whole, with one call; longer
  // ones by blocks. Tests lower it to reach the block path; set it before
  // the store is used.
  void SetWholeReadLimitForTesting(size_t bytes) { whole_read_limit_ = bytes; }

  // --- Store. Every operation first refuses an invalid identifier. ---

  Status Archive(std::string_view id) override;
  // Makes the session directory and writes a fresh record and an empty
  // history. Refuses (kErrSessionExists) an identifier that already has a
  // record or a history, so no stored session is ever overwritten.
  Result<std::shared_ptr<core::session::Session>> Create(
      std::string_view id, std::shared_ptr<core::providers::Client> client,
      std::vector<core::session::Option> options) override;
  Status Delete(std::string_view id) override;
  Status EnsureDir() override;
  Result<SessionMeta> GetMeta(std::string_view id) override;
  Result<std::vector<SessionMeta>> List() override;
  Result<std::vector<SessionMeta>> ListActive() override;
  // The caller's options, then the history, this store as writer and the
  // record's project (when it names one) override them in that order.
  Result<std::shared_ptr<core::session::Session>> Load(
      std::string_view id, std::shared_ptr<core::providers::Client> client,
      std::vector<core::session::Option> options) override;
  // Lines are split at line feeds and trimmed (so CRLF reads); empty lines
  // are skipped, and a line that does not decode is skipped with a warning.
  Result<std::vector<core::types::Message>> LoadMessages(std::string_view id) override;
  Status Unarchive(std::string_view id) override;
  // The alias is refused when it holds "/" or NUL or is "." or "..".
  Status UpdateAlias(std::string_view id, std::string_view alias) override;
  Status UpdateProject(std::string_view id, std::string_view project) override;

  // --- MessageWriter. ---

  // Appends one line per message and raises message_count and updated_at
  // (both before returning); the sync waits for the session's next
  // durability point, which these messages may be. Errors:
  // "append message failed after %d messages: %w", "fsync failed: %w" (a
  // background sync of this history failed since the last append; nothing
  // is written), "update meta failed: %w".
  Status AppendMessages(std::string_view id,
                        std::span<const core::types::Message> messages) override;
  // Writes history.jsonl.tmp, syncs it, keeps the old history under a
  // history_origin name of its own (never over an earlier one), and renames
  // the new file into place; then sets message_count. history.jsonl exists
  // throughout. Errors: "failed to marshal message: %w", "fsync failed: %w",
  // "failed to replace history file: %w".
  Status ReplaceMessages(std::string_view id,
                         std::span<const core::types::Message> messages) override;
  // Makes the child's directory, an empty history and a fresh record; null
  // when the identifier is invalid or the history cannot be made (it is
  // never truncated when it exists).
  std::shared_ptr<core::session::MessageWriter> Fork(std::string_view parent_id,
                                                     std::string_view child_id) override;

  // --- SessionMemoryStore. ---

  Result<std::optional<core::session::SessionMemoryRecord>> ReadSessionMemory(
      std::string_view id) override;
  Status WriteSessionMemory(std::string_view id,
                            const core::session::SessionMemoryRecord& record) override;

 private:
  friend std::shared_ptr<FileSessionStore> NewFileSessionStore(
      std::string base_path, std::shared_ptr<util::logging::Logger> log);

  std::string SessionDir(std::string_view id) const;
  std::string MetaPath(std::string_view id) const;
  std::string HistoryPath(std::string_view id) const;
  std::string SessionMemoryPath(std::string_view id) const;

  // The base directory, held from its first use on: that comes before any
  // command of a session ran, and every file below it is reached through
  // it without following a link (the running session's directory is
  // writable to its commands).
  Result<const internal::securefile::HeldDir*> Base() const;
  Result<internal::securefile::HeldDir> SessionAt(std::string_view id) const;
  Result<SessionMeta> LoadMeta(std::string_view id) const;
  Status SaveMeta(const SessionMeta& meta) const;
  // Read-modify-write of the record under meta_mu_.
  Status ModifyMeta(std::string_view id, const std::function<void(SessionMeta&)>& change);
  Status UpdateMeta(std::string_view id, int64_t added);
  Status UpdateMetaCount(std::string_view id, int64_t count);
  Result<std::vector<SessionMeta>> ListFiltered(bool active_only);
  // Notes a written history for the session's next durability point, with
  // the record the append published unsynced.
  void NoteUnsynced(std::string_view id, const std::string& path, dev_t dev, ino_t ino,
                    UniqueFd fd);
  // Notes a new session: its record and the entries of its directory and of
  // the session directory in the base directory.
  void NoteCreated(std::string_view id);
  // Hands what the session wrote since its last point (its new directory,
  // record and history) to the sync thread, started on first use.
  void MarkDue(std::string_view id);
  std::optional<Error> TakeSyncError(const std::string& path);
  void SyncLoop(std::stop_token stop);

  // What a session wrote since its last durability point.
  struct Unsynced {
    // One open descriptor per history file (by device and inode, so a
    // history replaced meanwhile is synced too), with its path.
    std::map<std::pair<dev_t, ino_t>, std::pair<std::string, UniqueFd>> histories;
    bool record = false;   // session.json published since
    bool created = false;  // the session's directory entries are new
  };
  // Syncs what `batch` holds: the records, then the histories, then the
  // directories; failures go to sync_errors_.
  void SyncBatch(std::map<std::string, Unsynced, std::less<>>& batch);

  const std::string base_path_;
  const std::shared_ptr<util::logging::Logger> log_;
  size_t whole_read_limit_ = size_t{64} << 20;
  mutable std::mutex base_mu_;
  mutable internal::securefile::HeldDir base_;
  std::mutex meta_mu_;
  // Messages appended but not yet counted in the record, by session: appends
  // that meet at meta_mu_ are counted by one publication.
  std::mutex pending_mu_;
  std::map<std::string, int64_t, std::less<>> pending_added_;

  std::mutex sync_mu_;
  std::condition_variable_any sync_cv_;
  std::map<std::string, Unsynced, std::less<>> unsynced_;  // by session id
  std::set<std::string, std::less<>> due_;                 // sessions past a point, not yet synced
  // Failed background syncs not yet reported, by history path.
  std::map<std::string, Error, std::less<>> sync_errors_;
  std::atomic<bool> has_sync_errors_{false};
  // Last: stopped and joined before the members it uses go.
  std::jthread syncer_;
};

// A store over `base_path`; creates nothing on disk. `log` gets the warnings
// about unreadable history lines; null: the process log's "session" logger.
std::shared_ptr<FileSessionStore> NewFileSessionStore(
    std::string base_path, std::shared_ptr<util::logging::Logger> log = nullptr);

}  // namespace korvanth::sessions::file
