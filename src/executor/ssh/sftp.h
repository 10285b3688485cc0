// A small SFTP version 3 client over one channel of an SSH connection, with
// the OpenSSH posix-rename extension. Requests from several threads are
// served one at a time, each waiting for its own reply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/ssh/channel.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::executor::ssh {

inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";

// Attributes as the server reports them; missing fields are zero.
struct SFTPAttrs {
  uint64_t size = 0;
  uint32_t permissions = 0;  // the server's st_mode: type and permission bits
  bool IsDir() const { return (permissions & 0170000) == 0040000; }
  bool IsLink() const { return (permissions & 0170000) == 0120000; }
  bool IsRegular() const { return (permissions & 0170000) == 0100000; }
};

struct SFTPName {
  std::string name;
  SFTPAttrs attrs;
};

// Open flags.
inline constexpr uint32_t kSFTPRead = 0x01, kSFTPWrite = 0x02, kSFTPAppend = 0x04,
                          kSFTPCreate = 0x08, kSFTPTrunc = 0x10, kSFTPExcl = 0x20;

class SFTPClient {
 public:
  // Opens the "sftp" subsystem and exchanges versions, within `timeout`.
  static Result<std::unique_ptr<SFTPClient>> Open(std::shared_ptr<Client> client, Duration timeout);
  ~SFTPClient();

  // The extension's advertised data, or none.
  std::optional<std::string> Extension(std::string_view name) const;

  // Errors read "<op> <path>: <why>"; a missing file has the kind
  // kErrNotExist and reads "file does not exist", an existing name kErrExist.
  Result<std::string> OpenFile(const std::string& path, uint32_t flags);
  Status CloseHandle(const std::string& handle);
  // Up to `max` bytes at `offset`; empty at end of file.
  Result<std::string> Read(const std::string& handle, uint64_t offset, uint32_t max);
  Status Write(const std::string& handle, uint64_t offset, std::string_view data);
  Status FChmod(const std::string& handle, uint32_t permissions);
  Result<SFTPAttrs> Stat(const std::string& path);
  Result<SFTPAttrs> Lstat(const std::string& path);
  Result<SFTPAttrs> FStat(const std::string& handle);
  Result<std::string> RealPath(const std::string& path);
  Status Mkdir(const std::string& path);
  Status Remove(const std::string& path);
  Status Rmdir(const std::string& path);
  Status PosixRename(const std::string& from, const std::string& to);
  // The entries without "." and ".."; fails past `max_entries`.
  Result<std::vector<SFTPName>> ReadDir(const std::string& path, size_t max_entries);

  void Close();

 private:
  explicit SFTPClient(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // Sends one request (type, then the id, then `body`) and returns the reply
  // type and its body after the id.
  Result<std::pair<uint8_t, std::string>> Roundtrip(uint8_t type, std::string_view body,
                                                    std::optional<Duration> timeout = {});
  Status SendPacket(std::string_view packet);
  Result<std::string> ReadPacket(std::optional<Duration> timeout);
  Status ExpectStatus(std::string_view op, const std::string& path, uint8_t type,
                      std::string_view body);
  Result<SFTPAttrs> StatLike(uint8_t type, std::string_view op, const std::string& path);

  std::mutex mu_;  // one request at a time
  std::unique_ptr<Channel> channel_;
  std::string inbuf_;
  uint32_t next_id_ = 1;
  std::map<std::string, std::string, std::less<>> extensions_;
};

}  // namespace korvanth::executor::ssh
