// A channel on an SSH connection, used from any thread: every libssh call is
// made under the connection's lock, and waits for the network are made
// without it (see conn.h).
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "executor/ssh/conn.h"
#include "util/error.h"

namespace korvanth::executor::ssh {

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // A new session channel; the request is bounded by the session time-out.
  static Result<std::unique_ptr<Channel>> OpenSession(std::shared_ptr<Client> client);

  Status Exec(const std::string& command_line);
  Status Subsystem(const std::string& name);

  // Moves whatever has arrived into `out` and `err` (either may be null to
  // discard it) without waiting; fails when the connection broke.
  Status Pump(std::string* out, std::string* err);
  // True once the remote side has sent EOF and either an exit report or a
  // close, and nothing is left unread.
  bool Finished();
  // Waits (without the lock) for at most `max` for more input.
  void Wait(Duration max) { client_->WaitReadable(max); }

  // Writes all of `data` as the window allows, pumping input into the
  // given buffers while it waits.
  Status Write(std::string_view data, std::string* out = nullptr, std::string* err = nullptr);
  Status SendEof();
  void Signal(const char* name);
  // Closes and frees the channel; idempotent.
  void Close();

  const std::optional<int>& exit_status() const { return exit_status_; }
  const std::optional<std::string>& exit_signal() const { return exit_signal_; }
  Client& client() { return *client_; }

 private:
  explicit Channel(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  static void OnExitStatus(ssh_session, ssh_channel, int status, void* self);
  static void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*,
                           const char*, void* self);
  Status LostLocked(std::string_view what);

  std::shared_ptr<Client> client_;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  std::optional<int> exit_status_;
  std::optional<std::string> exit_signal_;
};

// The poll step of every wait on a channel.
inline constexpr Duration kPollStep = std::chrono::milliseconds(10);

}  // namespace korvanth::executor::ssh
