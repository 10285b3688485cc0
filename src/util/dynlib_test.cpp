/*
 * Opens a shared library by soname, resolves functions into a typed table and checks what failures
 * report. The subject is the system's zlib, so libz.so.1 must be loadable where the tests run. One
 * X-macro list describes the table: it expands first into the struct's members and then into the
 * lookups that fill them, which keeps the two in step.
 */
#include "util/dynlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

namespace korvanth::util {
namespace {

// A table resolved through the shared macros, as the library users make them.
#define KV_DYNLIB_TEST_ZLIB(X) \
  X(version, zlibVersion)      \
  X(crc, crc32)
struct DynlibTestZlib {
  KV_DYNLIB_TEST_ZLIB(KV_DYNLIB_MEMBER)
};

Status LoadDynlibTestZlib(DynlibTestZlib* table) {
  KV_ASSIGN_OR_RETURN(const DynLib* lib, DynLib::Open("libz.so.1"));
  KV_DYNLIB_RESOLVE_ALL(KV_DYNLIB_TEST_ZLIB, lib, table);
  return {};
}

TEST(DynLibTest, ResolvedFunctionsAreTheLibrarysOwn) {
  DynlibTestZlib z;
  // The streamed operand is evaluated only when the assertion fails, so the second load runs just
  // then, to fetch the error text.
  ASSERT_TRUE(LoadDynlibTestZlib(&z)) << LoadDynlibTestZlib(&z).error().message();
  EXPECT_EQ(std::string(z.version()).substr(0, 2), "1.");
  // The array has ten bytes with its terminating NUL; passing 9 keeps the NUL out of the checksum.
  const unsigned char text[] = "123456789";
  // The CRC-32 check value of "123456789".
  EXPECT_EQ(z.crc(0, text, 9), 0xCBF43926u);
}

TEST(DynLibTest, OpensEachLibraryOnceFromAnyThread) {
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock. A slot stays null if its open failed.
  std::vector<const DynLib*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      Result<const DynLib*> lib = DynLib::Open("libz.so.1");
      if (lib) seen[i] = *lib;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const DynLib* lib : seen) EXPECT_EQ(lib, seen[0]);
  EXPECT_EQ(seen[0]->soname(), "libz.so.1");
}

TEST(DynLibTest, FailuresNameTheLibrary) {
  struct Case {
    const char* soname;
    const char* symbol;  // null: the open itself must fail
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"libkv-no-such-library.so.7",
       nullptr,
       {"cannot load the shared library libkv-no-such-library.so.7"}},
      {"/usr/lib/x86_64-linux-gnu/libz.so.1", nullptr, {"is not a bare soname"}},
      {"./libz.so.1", nullptr, {"is not a bare soname"}},
      {"", nullptr, {"is not a bare soname"}},
      {"libz.so.1", "kv_no_such_function", {"libz.so.1", "kv_no_such_function"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    Result<const DynLib*> lib = DynLib::Open(c.soname);
    std::string text;
    if (c.symbol == nullptr) {
      ASSERT_FALSE(lib);
      text = lib.error().message();
    } else {
      ASSERT_TRUE(lib) << lib.error().message();
      // Starts as null so that the check after Resolve shows a failed lookup leaves no address
      // behind.
      void (*fn)() = nullptr;
      Status st = (*lib)->Resolve(c.symbol, fn);
      ASSERT_FALSE(st);
      EXPECT_EQ(fn, nullptr);
      text = st.error().message();
    }
    for (const std::string& part : c.want) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvanth::util
