/*
 * Compares SignalName with the expected text for a table of signals, both named ones and numbers
 * that have no name.
 */
#include "util/signal_names.h"

#include <gtest/gtest.h>

namespace korvanth::util {
namespace {

TEST(SignalNames, ConventionalNames) {
  // The last rows test the bounds: SIGSYS (31) is the highest named number, while 0, -3 and 32 lie
  // just outside and must not index the name table.
  const struct {
    int sig;
    const char* name;
  } kCases[] = {{SIGHUP, "hangup"},
                {SIGINT, "interrupt"},
                {SIGTERM, "terminated"},
                {SIGQUIT, "quit"},
                {SIGKILL, "killed"},
                {SIGPIPE, "broken pipe"},
                {SIGABRT, "aborted"},
                {SIGSEGV, "segmentation fault"},
                {SIGSTOP, "stopped (signal)"},
                {SIGTSTP, "stopped"},
                {SIGUSR1, "user defined signal 1"},
                {SIGSYS, "bad system call"},
                {0, "signal 0"},
                {-3, "signal -3"},
                {32, "signal 32"},
                {64, "signal 64"}};
  for (const auto& c : kCases) EXPECT_EQ(SignalName(c.sig), c.name) << c.sig;
}

}  // namespace
}  // namespace korvanth::util
