// Running a step on every way out of a scope.
#pragma once

#include <utility>

namespace korvanth::util {

// Runs the callable when destroyed, unless Dismiss was called:
//   auto close = ScopeExit([&] { ::close(fd); });
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::ScopeExit;
}  // namespace korvanth
