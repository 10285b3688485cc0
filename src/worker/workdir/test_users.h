// Real throw-away Linux accounts for the tests that need another user: made
// with useradd (its home created), removed with userdel when the test is done.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace korvanth::worker::workdir::testing {

class ThrowawayUser {
 public:
  // `system` makes an account below the usual UID range (useradd -r).
  explicit ThrowawayUser(const std::string& tag, bool system = false) {
    name_ = "kvwd" + tag + std::to_string(::getpid() % 100000);
    std::string cmd = "useradd " + std::string(system ? "-r " : "") + "-m -s /bin/bash " + name_ +
                      " >/dev/null 2>&1";
    // useradd refuses while another one holds the account files' lock.
    for (int attempt = 0; attempt < 20 && !Exists(); ++attempt) {
      if (std::system(cmd.c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    struct passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) {
      ADD_FAILURE() << "useradd " << name_ << " failed";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = pw->pw_dir;
  }
  ~ThrowawayUser() {
    if (uid_ == 0) return;
    std::string cmd = "userdel -r -f " + name_ + " >/dev/null 2>&1";
    for (int attempt = 0; attempt < 20 && Exists(); ++attempt) {
      if (std::system(cmd.c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool ok() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& home() const { return home_; }

 private:
  bool Exists() const { return ::getpwnam(name_.c_str()) != nullptr; }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string home_;
};

}  // namespace korvanth::worker::workdir::testing
