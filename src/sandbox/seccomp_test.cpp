#include "sandbox/seccomp.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace korvanth::sandbox {
namespace {

// What a descriptor holds from its read position on.
std::string ReadAllFrom(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(SeccompFilterTest, TheKeptProgramIsTheOneAFreshBuildMakes) {
  const Result<std::string> fresh = BuildSeccompFilterProgram();
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_FALSE(fresh->empty());
  EXPECT_EQ(fresh->size() % sizeof(sock_filter), 0u);

  // Every way a caller reaches the program, from several threads at once
  // (the first call may be among them), gives the same bytes.
  constexpr int kThreads = 8;
  std::vector<std::string> kept(kThreads), from_fd(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Result<util::UniqueFd> fd = SeccompFilterFd();
        if (fd) from_fd[i] = ReadAllFrom(fd->get());
        if (const Result<std::string>& p = SeccompFilterProgram(); p) kept[i] = *p;
      });
    }
  }
  const struct {
    const char* name;
    const std::vector<std::string>& got;
  } kCases[] = {
      {"the kept program", kept},
      {"a descriptor read from its position", from_fd},
  };
  for (const auto& c : kCases) {
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(c.got[i], *fresh) << c.name << " on thread " << i;
    }
  }
  // A second build is the same as the first: nothing in it depends on when.
  EXPECT_EQ(BuildSeccompFilterProgram().value_or(""), *fresh);
}

TEST(SeccompFilterTest, EachCallGetsADescriptorOfItsOwn) {
  Result<util::UniqueFd> a = SeccompFilterFd();
  Result<util::UniqueFd> b = SeccompFilterFd();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  // Reading one to its end leaves the other at its start.
  const std::string first = ReadAllFrom(a->get());
  EXPECT_EQ(ReadAllFrom(b->get()), first);
}

}  // namespace
}  // namespace korvanth::sandbox
