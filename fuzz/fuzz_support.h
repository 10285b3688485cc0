// What the fuzz targets share: failing loudly, a scratch directory, the input
// cut into parts, files put in place, a tree's snapshot to compare before and
// after, the set-id check, and a canned server on loopback.

#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvanth::fuzz {

// Reports a finding and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Die(const char* what, const std::string& detail);

// A fresh directory made from `tmpl` (ending in XXXXXX); aborts when none can
// be made.
std::string MakeTempDir(std::string_view tmpl);

// The input cut at each "\n--8<--\n", at most `most_cuts` times: the last part
// keeps whatever follows, cuts included.
std::vector<std::string> SplitInput(std::string_view input, size_t most_cuts);

// Writes `bytes` to `path`, replacing what was there, with the directories
// above it.
void Put(const std::string& path, std::string_view bytes);

// Every entry below `dir` with the bytes of its regular files (empty for the
// others), to compare a tree before and after.
std::map<std::string, std::string> Tree(const std::string& dir);

// Every regular file below `dir` with its bytes.
std::map<std::string, std::string> Files(const std::string& dir);

// Whether `path`, links not followed, carries a set-user-id or set-group-id
// bit.
bool HasSetId(const std::string& path);

// A listener on 127.0.0.1, at a port the kernel picks, that reads each
// connection's request head, answers it with `response` and closes it, for
// at most `connections` connections (no bound when negative).
class CannedServer {
 public:
  CannedServer(std::string response, int connections);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  int port() const { return port_; }

 private:
  void Serve(int connections);

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace korvanth::fuzz
