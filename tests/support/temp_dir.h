// A temporary directory for a test, removed with everything in it when the
// test is done with it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvanth::testing {

// A fresh directory (mode 0700) named `prefix` and six random characters,
// made below `parent`: $TMPDIR or /tmp when `parent` is empty. The test
// fails (and path() is empty) when it cannot be made. Not copyable.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kv_test_", std::string parent = "") {
    if (parent.empty()) {
      const char* tmpdir = std::getenv("TMPDIR");
      parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    }
    std::string pattern = parent + "/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = std::move(pattern);
    } else {
      ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    }
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` inside the directory (nothing is made).
  std::string Sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  std::string operator/(std::string_view rel) const { return Sub(rel); }

 private:
  std::string path_;
};

}  // namespace korvanth::testing
