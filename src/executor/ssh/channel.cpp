/*
 * Runs one channel of an SSH session that other users of the same client may share. After
 * OpenSession a caller starts a command or subsystem, then alternates Write, Pump and Finished
 * until the remote side is done. Libssh is used under the client's mutex, and the session is
 * checked again after each locking, because the connection can be closed in between.
 */
#include "executor/ssh/channel.h"

#include <algorithm>

#include "executor/ssh/ssh_api.h"

namespace korvanth::executor::ssh {

Result<std::unique_ptr<Channel>> Channel::OpenSession(std::shared_ptr<Client> client) {
  // Declared before the lock so that it is destroyed after it: on a failed return ~Channel calls
  // Close, which takes the same mutex.
  std::unique_ptr<Channel> ch(new Channel(client));
  std::lock_guard lock(client->mu());
  ssh_session s = client->session();
  if (s == nullptr) return Fail("connection lost");
  ch->channel_ = Ssh().channel_new(s);
  if (ch->channel_ == nullptr) return Fail(SessionError(s));
  if (Ssh().channel_open_session(ch->channel_) != SSH_OK) {
    // The error text is read before the channel is freed, and the pointer is cleared so that Close
    // does not free it again.
    std::string e = SessionError(s);
    if (!Ssh().is_connected(s)) e = "connection lost: " + e;
    Ssh().channel_free(ch->channel_);
    ch->channel_ = nullptr;
    return Fail(e);
  }
  // The address stays valid when the unique_ptr is moved. Registering before any Exec means that
  // no exit report is missed.
  ch->callbacks_.userdata = ch.get();
  ch->callbacks_.channel_exit_status_function = &Channel::OnExitStatus;
  ch->callbacks_.channel_exit_signal_function = &Channel::OnExitSignal;
  ssh_callbacks_init(&ch->callbacks_);
  Ssh().set_channel_callbacks(ch->channel_, &ch->callbacks_);
  return ch;
}

Channel::~Channel() { Close(); }

// Called from within libssh while it handles packets, when the mutex is already held, so it must
// not lock.
void Channel::OnExitStatus(ssh_session, ssh_channel, int status, void* self) {
  static_cast<Channel*>(self)->exit_status_ = status;
}

void Channel::OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*,
                           const char*, void* self) {
  static_cast<Channel*>(self)->exit_signal_ = signal != nullptr ? signal : "";
}

// The caller holds the client's mutex.
Status Channel::LostLocked(std::string_view what) {
  ssh_session s = client_->session();
  std::string e = SessionError(s);
  if (s == nullptr || !Ssh().is_connected(s)) e = "connection lost: " + e;
  return Fail(std::string(what) + e);
}

// Success means that the request was accepted, not that the command has ended.
Status Channel::Exec(const std::string& command_line) {
  std::lock_guard lock(client_->mu());
  if (client_->session() == nullptr || channel_ == nullptr) return Fail("connection lost");
  if (Ssh().channel_request_exec(channel_, command_line.c_str()) != SSH_OK) return LostLocked("");
  return {};
}

Status Channel::Subsystem(const std::string& name) {
  std::lock_guard lock(client_->mu());
  if (client_->session() == nullptr || channel_ == nullptr) return Fail("connection lost");
  if (Ssh().channel_request_subsystem(channel_, name.c_str()) != SSH_OK) return LostLocked("");
  return {};
}

// Takes what has arrived on both streams without waiting. A null destination discards the bytes
// but still reads them, which lets the remote side go on sending.
Status Channel::Pump(std::string* out, std::string* err) {
  std::lock_guard lock(client_->mu());
  if (client_->session() == nullptr || channel_ == nullptr) return Fail("connection lost");
  char buf[16384];
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
    std::string* dst = is_stderr ? err : out;
    for (;;) {
      int n = Ssh().channel_read_nonblocking(channel_, buf, sizeof buf, is_stderr);
      if (n == SSH_ERROR) return LostLocked("");
      if (n <= 0) break;
      if (dst != nullptr) dst->append(buf, static_cast<size_t>(n));
    }
  }
  // Tested after the reads, so bytes that had already arrived are delivered before the loss is
  // reported.
  if (!Ssh().is_connected(client_->session())) return Fail("connection lost");
  return {};
}

bool Channel::Finished() {
  std::lock_guard lock(client_->mu());
  if (client_->session() == nullptr || channel_ == nullptr) return true;
  // Unread output on either stream means not finished, otherwise its tail would be lost.
  if (Ssh().channel_poll(channel_, 0) > 0 || Ssh().channel_poll(channel_, 1) > 0) return false;
  if (Ssh().channel_is_closed(channel_)) return true;
  // Past EOF the poll no longer reads from the socket. The exit report or
  // the close follows the EOF at once, so waiting for it under the lock is
  // short (and bounded by the session time-out).
  if (Ssh().channel_is_eof(channel_) && !exit_status_ && !exit_signal_) {
    int status = Ssh().channel_get_exit_status(channel_);
    // The call above can run the callbacks, so a signal that arrived meanwhile takes precedence.
    if (status >= 0 && !exit_signal_) exit_status_ = status;
    return true;
  }
  return Ssh().channel_is_eof(channel_) && (exit_status_ || exit_signal_);
}

Status Channel::Write(std::string_view data, std::string* out, std::string* err) {
  while (!data.empty()) {
    uint32_t window = 0;
    {
      std::lock_guard lock(client_->mu());
      if (client_->session() == nullptr || channel_ == nullptr) return Fail("connection lost");
      if (Ssh().channel_is_closed(channel_)) return Fail("channel closed");
      window = Ssh().channel_window_size(channel_);
      if (window > 0) {
        // With 100000 bytes left and a window of 40000, the first piece is 32768 and the next at
        // most 7232. The lock is released between pieces.
        uint32_t n =
            std::min<uint32_t>(window, static_cast<uint32_t>(std::min<size_t>(data.size(), 32768)));
        int w = Ssh().channel_write(channel_, data.data(), n);
        if (w == SSH_ERROR) return LostLocked("");
        data.remove_prefix(static_cast<size_t>(w));
      }
    }
    if (window == 0) {
      // The remote side may be stuck on its own unread output and so never reopen the window;
      // reading it here avoids a mutual wait. Pump locks for itself, hence outside the block
      // above.
      if (auto st = Pump(out, err); !st) return st;
      Wait(kPollStep);
    }
  }
  return {};
}

// Ends only the sending direction; output can still be read.
Status Channel::SendEof() {
  std::lock_guard lock(client_->mu());
  if (client_->session() == nullptr || channel_ == nullptr) return Fail("connection lost");
  if (Ssh().channel_send_eof(channel_) != SSH_OK) return LostLocked("");
  return {};
}

void Channel::Signal(const char* name) {
  std::lock_guard lock(client_->mu());
  if (client_->session() == nullptr || channel_ == nullptr) return;
  (void)Ssh().channel_request_send_signal(channel_, name);
}

void Channel::Close() {
  std::lock_guard lock(client_->mu());
  if (channel_ == nullptr) return;
  // A closed connection has freed its channels with its session.
  if (client_->session() != nullptr) {
    // Libssh holds a pointer to callbacks_, so it is withdrawn before this object goes away.
    Ssh().remove_channel_callbacks(channel_, &callbacks_);
    if (Ssh().channel_is_open(channel_)) Ssh().channel_close(channel_);
    Ssh().channel_free(channel_);
  }
  // Makes a second Close, such as the destructor's, do nothing.
  channel_ = nullptr;
}

}  // namespace korvanth::executor::ssh
