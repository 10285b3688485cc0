/*
 * Checks the exact message texts of errors, the search for kinds and details through wrapped
 * causes, the errno mapping and the early-return macros. Lookups are tested for what they must
 * miss as well as for what they must find, since a search that matched too much would otherwise
 * pass.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvanth::util {
namespace {

constexpr ErrorKind kTestKind{"test kind"};
constexpr ErrorKind kOtherKind{"other kind"};

TEST(Error, WrapKeepsCauseAndText) {
  Error base(kTestKind);
  Error wrapped = Error::Wrap("save state", base);
  EXPECT_EQ(wrapped.message(), "save state: test kind");
  EXPECT_TRUE(wrapped.Is(kTestKind));
  EXPECT_FALSE(wrapped.Is(kOtherKind));
  ASSERT_EQ(wrapped.causes().size(), 1u);
  EXPECT_EQ(wrapped.causes()[0].message(), "test kind");
}

TEST(Error, KindChecksLookThroughBothCauses) {
  Error a(kTestKind, "first");
  Error b(kOtherKind, "second");
  Error both = Errorf("{}: {}", a, b);
  EXPECT_EQ(both.message(), "first: second");
  EXPECT_TRUE(both.Is(kTestKind));
  EXPECT_TRUE(both.Is(kOtherKind));
  // The chain is outer, inner, both, and then the branches a and b. The kind sits on the second
  // branch, so the search has to go on after the first one fails.
  Error deeper = Error::Wrap("outer", Error::Wrap("inner", both));
  EXPECT_TRUE(deeper.Is(kOtherKind));
}

TEST(Error, DetailIsFoundDownTheChain) {
  struct ExitDetail {
    int code;
  };
  Error e = Error("exit status 3").WithDetail(ExitDetail{3});
  // Only arguments of type Error become causes; "job" is just formatted into the text.
  Error wrapped = Errorf("run {}: {}", "job", e);
  ASSERT_NE(wrapped.As<ExitDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<ExitDetail>()->code, 3);
  EXPECT_EQ(wrapped.As<SysErrno>(), nullptr);
}

TEST(Error, CopiesShareButDetailsDoNotLeak) {
  Error e("x");
  // The detail goes onto a clone, so e, whose representation could be shared with other copies,
  // must still have none.
  Error with = e.WithDetail(SysErrno{5});
  EXPECT_EQ(e.As<SysErrno>(), nullptr);
  EXPECT_NE(with.As<SysErrno>(), nullptr);
}

TEST(Error, ErrnoTextsAndKinds) {
  struct Case {
    int code;
    const char* text;
    const ErrorKind* kind;
  };
  // A null kind means that none of the three shared kinds may match. EHWPOISON has no entry in the
  // table of fixed texts, so it covers the fallback to the C library's description.
  const Case cases[] = {
      {ENOENT, "no such file or directory", &kErrNotExist},
      {EEXIST, "file exists", &kErrExist},
      {ENOTEMPTY, "directory not empty", &kErrExist},
      {EACCES, "permission denied", &kErrPermission},
      {EPERM, "operation not permitted", &kErrPermission},
      {ELOOP, "too many levels of symbolic links", nullptr},
      {EHWPOISON, "memory page has hardware error", nullptr},
  };
  for (const Case& c : cases) {
    Error e = PathError("open", "/x", c.code);
    EXPECT_EQ(e.message(), std::string("open /x: ") + c.text);
    EXPECT_EQ(ErrnoOf(e), c.code);
    for (const ErrorKind* k : {&kErrNotExist, &kErrExist, &kErrPermission}) {
      EXPECT_EQ(e.Is(*k), k == c.kind) << c.text;
    }
  }
  EXPECT_EQ(SyscallError("bind", EADDRINUSE).message(), "bind: address already in use");
}

TEST(Error, ResultMacros) {
  auto fails = []() -> Result<int> { return Fail("nope"); };
  auto works = []() -> Result<int> { return 7; };
  auto use = [&](bool fail) -> Result<int> {
    // The macro expands to several statements, including a return from this lambda, so it needs a
    // braced scope. On success v is 7 and the result 14; on failure the doubling is never reached.
    KV_ASSIGN_OR_RETURN(int v, fail ? fails() : works());
    return v * 2;
  };
  EXPECT_EQ(use(false).value(), 14);
  EXPECT_EQ(use(true).error().message(), "nope");
  auto status = [&]() -> Status {
    // The macro returns a bare unexpected error, which lets a failed Result<int> leave a function
    // that returns Status.
    KV_RETURN_IF_ERROR(fails());
    return {};
  };
  EXPECT_EQ(status().error().message(), "nope");
  EXPECT_EQ(ErrorText(nullptr), "<nil>");
}

}  // namespace
}  // namespace korvanth::util
