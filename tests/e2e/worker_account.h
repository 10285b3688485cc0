// The account a test's worker runs as. A worker of the modes that run every
// user's commands as its own account does not start as root, and the tests
// run as root, so such a worker runs as a throw-away account that owns the
// temporary home, its certificates and its data root, as a real worker's
// account owns its own.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/reachable_copy.h"
#include "worker/workdir/test_users.h"

namespace korvanth::e2e {

class WorkerAccount {
 public:
  WorkerAccount() : user_("wkr") {}

  bool ok() const { return user_.ok(); }
  uid_t uid() const { return user_.uid(); }
  gid_t gid() const { return user_.gid(); }

  // Gives `path` and everything below it (links themselves, not what they
  // name) to the account.
  void Own(const std::string& path) const {
    std::error_code ec;
    if (::lchown(path.c_str(), uid(), gid()) != 0) {
      ADD_FAILURE() << "chown " << path;
      return;
    }
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (::lchown(it->path().c_str(), uid(), gid()) != 0) ADD_FAILURE() << "chown " << it->path();
    }
  }

  // The arguments of setpriv that run the executable, from where the
  // account can reach it, with `args` as the account.
  std::vector<std::string> AsAccount(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"--reuid=" + std::to_string(uid()),
                                     "--regid=" + std::to_string(gid()), "--clear-groups",
                                     korvanth::testing::ReachableCopy(KV_EXECUTABLE)};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }

  // Starts the executable with `args` as the account; its PID is the
  // program's own (setpriv replaces itself with it).
  Running Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& scratch) const {
    return StartWithEnv("/usr/bin/setpriv", AsAccount(args), env, scratch);
  }
  Outcome Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& scratch) const {
    return Start(args, env, scratch).Wait();
  }

 private:
  korvanth::worker::workdir::testing::ThrowawayUser user_;
};

}  // namespace korvanth::e2e
