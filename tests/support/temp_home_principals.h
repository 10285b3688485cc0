// The current user as a principal resolver sees it, living in a home of the
// test's choosing; every other account is unknown.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "executor/principal.h"

namespace korvanth::testing {

class TempHomePrincipals final : public executor::PrincipalResolver {
 public:
  explicit TempHomePrincipals(std::string home) : home_(std::move(home)) {}
  Result<executor::Principal> Current() override {
    return executor::Principal{
        .username = "me", .uid = ::getuid(), .gid = ::getgid(), .home_dir = home_};
  }
  Result<executor::Principal> Lookup(std::string_view) override { return Fail("no lookups"); }

 private:
  std::string home_;
};

}  // namespace korvanth::testing
