// A throw-away SSH server for tests: /usr/sbin/sshd in the foreground on
// 127.0.0.1 and [::1] on a port the kernel picked, with its own host key and
// configuration under a temporary directory, and a throw-away user made with
// useradd whose generated key (and a second one for root) is authorized.
// The server is stopped by its PID and the user removed on destruction.
//
//   auto sshd = SshdFixture::Start();
//   if (!sshd) GTEST_SKIP() << sshd.error().message();
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace korvanth::testing {

class SshdFixture {
 public:
  static Result<std::unique_ptr<SshdFixture>> Start();
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& user_home() const { return home_; }
  const std::string& user_key() const { return user_key_; }  // OpenSSH private key text
  const std::string& root_key() const { return root_key_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // A fresh host key and a restarted server on the same port.
  Status RegenerateHostKey();
  // Serves SFTP with a fake subsystem that advertises no extensions.
  Status UseFakeSftp(bool on);
  // The server processes serving connections (every descendant of the
  // listener).
  std::vector<pid_t> SessionPids() const;

 private:
  SshdFixture() = default;
  Status Launch();
  void Stop();

  std::string dir_, home_, user_, user_key_, root_key_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool user_made_ = false;
};

}  // namespace korvanth::testing
