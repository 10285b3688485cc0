/*
 * Speaks version 3 of the SFTP protocol over an SSH channel, one request at a time. Public calls
 * encode a body with the Put helpers, Roundtrip adds the type and id and waits for the matching
 * reply, and Reader takes the reply apart. SendPacket and ReadPacket handle the length framing and
 * share inbuf_, where bytes collect until a packet is whole. Open has to finish the version
 * exchange before other requests can be sent. Handles returned by OpenFile stay open on the server
 * until CloseHandle, while ReadDir closes its own.
 */
#include "executor/ssh/sftp.h"

#include <chrono>

namespace korvanth::executor::ssh {
namespace {

// Packet types as sent on the wire, so the values are fixed by the protocol. Those from 101 to
// 105, and kVersion, come from the server; the others are requests.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kExtended = 200,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};
// Status codes the code treats specially. The protocol's general failure, code 4, is compared as a
// number where it matters.
enum : uint32_t { kFxOk = 0, kFxEof = 1, kFxNoSuchFile = 2, kFxPermissionDenied = 3 };
// Flag bits that say which attribute fields follow. The fields come in this same order, which
// Reader::Attrs depends on.
constexpr uint32_t kAttrSize = 1, kAttrUidGid = 2, kAttrPerm = 4, kAttrTime = 8,
                   kAttrExtended = 0x80000000u;
// Upper bound on the length a reply may announce, 1048576 bytes. A data reply spends 9 of them on
// type, id and length, so a Read can bring back at most 1048567 bytes.
constexpr size_t kMaxPacket = 1 << 20;

// Most significant byte first, as the protocol requires: 300 becomes 00 00 01 2c.
void PutU32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}
void PutU64(std::string& b, uint64_t v) {
  PutU32(b, static_cast<uint32_t>(v >> 32));
  PutU32(b, static_cast<uint32_t>(v));
}
// Length first, then the raw bytes with no terminator, so handles and file data may hold zero
// bytes. The same layout frames whole packets in SendPacket.
void PutStr(std::string& b, std::string_view s) {
  PutU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

// Reads the fields of a reply body in order; any overrun makes ok false.
struct Reader {
  // The unread rest of the body. It is a view, so the string behind it must outlive the Reader and
  // stay unchanged.
  std::string_view d;
  bool ok = true;
  uint32_t U32() {
    // An overrun yields 0 and consumes nothing. Nothing sets ok back to true, so one check after
    // several reads covers them all.
    if (d.size() < 4) return ok = false, 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(d[i]);
    d.remove_prefix(4);
    return v;
  }
  uint64_t U64() {
    // Read in its own statement so that the high half is taken first; operands within one
    // expression have no fixed order.
    uint64_t hi = U32();
    return hi << 32 | U32();
  }
  std::string Str() {
    uint32_t n = U32();
    if (!ok || d.size() < n) return ok = false, std::string();
    std::string s(d.substr(0, n));
    d.remove_prefix(n);
    return s;
  }
  // Fields the caller has no use for are still read, because in a directory listing the next entry
  // starts right after them.
  SFTPAttrs Attrs() {
    SFTPAttrs a;
    uint32_t flags = U32();
    if (flags & kAttrSize) a.size = U64();
    // Owner and group are two 32-bit values, skipped as one 64-bit read; the two times below are
    // skipped the same way.
    if (flags & kAttrUidGid) U64();
    if (flags & kAttrPerm) a.permissions = U32();
    if (flags & kAttrTime) U64();
    if (flags & kAttrExtended) {
      // Testing ok ends the loop at the first overrun, so a huge count in a short reply does not
      // keep it running.
      for (uint32_t n = U32(); ok && n > 0; --n) Str(), Str();
    }
    return a;
  }
};

// An attribute block with only the permission bit set, 8 bytes in all, so the request leaves size,
// owner and times out of the change.
std::string PermAttrs(uint32_t permissions) {
  std::string b;
  PutU32(b, kAttrPerm);
  PutU32(b, permissions);
  return b;
}

// Missing files and denied access get their own error codes, so callers can tell them apart
// without reading text. Other codes use the server's message, or the number when there is none:
// code 8 without a message reads "sftp status 8".
Error StatusError(std::string_view op, const std::string& path, uint32_t code,
                  const std::string& message) {
  std::string where = std::string(op) + " " + path + ": ";
  if (code == kFxNoSuchFile) return Error(kErrNotExist, where + "file does not exist");
  if (code == kFxPermissionDenied) return Error(kErrPermission, where + "permission denied");
  std::string why = message.empty() ? "sftp status " + std::to_string(code) : message;
  if (code == 4 && (why == "Failure" || why.empty())) why = "failure";
  return Error(where + why);
}

}  // namespace

// The version exchange carries no request id, so it uses SendPacket and ReadPacket directly
// instead of Roundtrip. The timeout covers the wait for the server's answer; opening the channel
// has the session's own bound.
Result<std::unique_ptr<SFTPClient>> SFTPClient::Open(std::shared_ptr<Client> client,
                                                     Duration timeout) {
  auto ch = Channel::OpenSession(client);
  if (!ch) return Fail(ch.error());
  if (auto st = (*ch)->Subsystem("sftp"); !st) return Fail(st.error());
  std::unique_ptr<SFTPClient> c(new SFTPClient(std::move(*ch)));
  std::string init;
  init.push_back(static_cast<char>(kInit));
  PutU32(init, 3);
  if (auto st = c->SendPacket(init); !st) return Fail(st.error());
  auto pkt = c->ReadPacket(timeout);
  if (!pkt) return Fail(pkt.error());
  Reader r{*pkt};
  if (pkt->empty() || static_cast<uint8_t>((*pkt)[0]) != kVersion) {
    return Fail("sftp: server did not answer with its version");
  }
  r.d.remove_prefix(1);
  (void)r.U32();
  // The rest of the answer is name and data pairs, one for each extension the server offers. A
  // pair that is cut short is not stored and ends the loop.
  while (r.ok && !r.d.empty()) {
    std::string name = r.Str();
    std::string data = r.Str();
    if (r.ok) c->extensions_[name] = data;
  }
  return c;
}

SFTPClient::~SFTPClient() { Close(); }

// Takes the request lock, so it waits for a request in progress on another thread.
void SFTPClient::Close() {
  std::lock_guard lock(mu_);
  if (channel_) channel_->Close();
}

// Needs no lock: Open fills the map before it hands out the client, and the other methods leave it
// alone.
std::optional<std::string> SFTPClient::Extension(std::string_view name) const {
  auto it = extensions_.find(name);
  if (it == extensions_.end()) return std::nullopt;
  return it->second;
}

// Input that arrives while the send window is full goes into inbuf_, where ReadPacket finds it.
// Throwing it away would lose replies and break the framing.
Status SFTPClient::SendPacket(std::string_view packet) {
  std::string framed;
  PutStr(framed, packet);
  return channel_->Write(framed, &inbuf_, nullptr);
}

// Returns one packet without its length prefix, so the first byte is the type. Bytes after it stay
// in inbuf_ for the next call. Without a timeout it waits until a packet, an error or the end of
// the channel.
Result<std::string> SFTPClient::ReadPacket(std::optional<Duration> timeout) {
  auto deadline = timeout ? std::optional(SteadyClock::now() + *timeout) : std::nullopt;
  for (;;) {
    if (inbuf_.size() >= 4) {
      Reader r{inbuf_};
      uint32_t n = r.U32();
      if (n == 0 || n > kMaxPacket) return Fail("sftp: bad packet length");
      // An announced length of 5 needs 9 buffered bytes, the prefix included. With fewer, nothing
      // is consumed and the length is read again after the next pump.
      if (inbuf_.size() >= 4 + static_cast<size_t>(n)) {
        std::string pkt = inbuf_.substr(4, n);
        inbuf_.erase(0, 4 + static_cast<size_t>(n));
        return pkt;
      }
    }
    size_t before = inbuf_.size();
    if (auto st = channel_->Pump(&inbuf_, nullptr); !st) return Fail(st.error());
    // New bytes are parsed before the end of the channel or the deadline is considered, so a reply
    // that arrives together with the close is still returned.
    if (inbuf_.size() != before) continue;
    if (channel_->Finished()) return Fail("sftp: connection lost: subsystem closed");
    if (deadline && SteadyClock::now() >= *deadline) return Fail("sftp: no answer from the server");
    channel_->Wait(kPollStep);
  }
}

Result<std::pair<uint8_t, std::string>> SFTPClient::Roundtrip(uint8_t type, std::string_view body,
                                                              std::optional<Duration> timeout) {
  // Held from sending to the reply, which keeps a second thread from reading this request's answer
  // or mixing its bytes into inbuf_.
  std::lock_guard lock(mu_);
  uint32_t id = next_id_++;
  std::string pkt;
  pkt.push_back(static_cast<char>(type));
  PutU32(pkt, id);
  pkt.append(body);
  if (auto st = SendPacket(pkt); !st) return Fail(st.error());
  for (;;) {
    auto reply = ReadPacket(timeout);
    if (!reply) return Fail(reply.error());
    Reader r{*reply};
    // A reply needs at least a type byte and a 4-byte id. Both are stripped from the body that is
    // returned.
    if (reply->size() < 5) return Fail("sftp: short reply");
    r.d.remove_prefix(1);
    // Only one request is outstanding, so a reply with another id is stale.
    if (r.U32() != id) continue;
    return std::pair<uint8_t, std::string>(static_cast<uint8_t>((*reply)[0]), std::string(r.d));
  }
}

// Serves the requests whose only valid answer is a status, a code followed by a message. Another
// reply type is reported as an error.
Status SFTPClient::ExpectStatus(std::string_view op, const std::string& path, uint8_t type,
                                std::string_view body) {
  auto rep = Roundtrip(type, body);
  if (!rep) return Fail(Error::Wrap(std::string(op) + " " + path, rep.error()));
  if (rep->first != kStatus) return Fail(std::string(op) + " " + path + ": unexpected reply");
  Reader r{rep->second};
  uint32_t code = r.U32();
  if (code == kFxOk) return {};
  std::string msg = r.Str();
  return Fail(StatusError(op, path, code, msg));
}

// The handle is an opaque byte string that only the server can interpret.
Result<std::string> SFTPClient::OpenFile(const std::string& path, uint32_t flags) {
  std::string body;
  PutStr(body, path);
  PutU32(body, flags);
  PutU32(body, 0);  // no attributes: the server's default mode
  auto rep = Roundtrip(kOpen, body);
  if (!rep) return Fail(Error::Wrap("open " + path, rep.error()));
  Reader r{rep->second};
  if (rep->first == kHandle) return r.Str();
  uint32_t code = r.U32();
  std::string msg = r.Str();
  // The server says "Failure" for an existing name under the exclusive flag.
  if ((flags & kSFTPExcl) && code == 4) return Fail(Error(kErrExist, "open " + path + ": " + msg));
  return Fail(StatusError("open", path, code, msg));
}

Status SFTPClient::CloseHandle(const std::string& handle) {
  std::string body;
  PutStr(body, handle);
  return ExpectStatus("close", "", kClose, body);
}

// An empty result means end of file. The server may send fewer bytes than asked, so advance by
// what came back: 1000 bytes from offset 0 makes 1000 the next offset.
Result<std::string> SFTPClient::Read(const std::string& handle, uint64_t offset, uint32_t max) {
  std::string body;
  PutStr(body, handle);
  PutU64(body, offset);
  PutU32(body, max);
  auto rep = Roundtrip(kRead, body);
  if (!rep) return Fail(Error::Wrap("read", rep.error()));
  Reader r{rep->second};
  if (rep->first == kData) return r.Str();
  uint32_t code = r.U32();
  if (code == kFxEof) return std::string();
  return Fail(StatusError("read", "", code, r.Str()));
}

// Sends the data as one request without splitting it. Servers limit packet size, so the caller has
// to write large content in pieces and move the offset along.
Status SFTPClient::Write(const std::string& handle, uint64_t offset, std::string_view data) {
  std::string body;
  PutStr(body, handle);
  PutU64(body, offset);
  PutStr(body, data);
  return ExpectStatus("write", "", kWrite, body);
}

// Works on the open handle, so the path is not looked up again and cannot lead to another file.
Status SFTPClient::FChmod(const std::string& handle, uint32_t permissions) {
  std::string body;
  PutStr(body, handle);
  body += PermAttrs(permissions);
  return ExpectStatus("chmod", "", kFsetstat, body);
}

// Shared by the three stat calls, which differ only in request type. A handle can stand in for the
// path because both travel as length-prefixed strings.
Result<SFTPAttrs> SFTPClient::StatLike(uint8_t type, std::string_view op, const std::string& path) {
  std::string body;
  PutStr(body, path);
  auto rep = Roundtrip(type, body);
  if (!rep) return Fail(Error::Wrap(std::string(op) + " " + path, rep.error()));
  Reader r{rep->second};
  if (rep->first == kAttrs) return r.Attrs();
  uint32_t code = r.U32();
  return Fail(StatusError(op, path, code, r.Str()));
}

Result<SFTPAttrs> SFTPClient::Stat(const std::string& path) {
  return StatLike(kStat, "stat", path);
}
// Describes a symbolic link itself, where Stat follows it to its target.
Result<SFTPAttrs> SFTPClient::Lstat(const std::string& path) {
  return StatLike(kLstat, "lstat", path);
}
Result<SFTPAttrs> SFTPClient::FStat(const std::string& handle) {
  return StatLike(kFstat, "fstat", handle);
}

Result<std::string> SFTPClient::RealPath(const std::string& path) {
  std::string body;
  PutStr(body, path);
  auto rep = Roundtrip(kRealpath, body);
  if (!rep) return Fail(Error::Wrap("realpath " + path, rep.error()));
  Reader r{rep->second};
  // This condition reads the name count, so the next test sees a name reply only when that count
  // was 0. Only the first name is used.
  if (rep->first == kName && r.U32() >= 1) return r.Str();
  if (rep->first == kName) return Fail("realpath " + path + ": empty answer");
  uint32_t code = r.U32();
  return Fail(StatusError("realpath", path, code, r.Str()));
}

Status SFTPClient::Mkdir(const std::string& path) {
  std::string body;
  PutStr(body, path);
  // Empty attribute flags leave the new directory's mode to the server.
  PutU32(body, 0);
  return ExpectStatus("mkdir", path, kMkdir, body);
}

Status SFTPClient::Remove(const std::string& path) {
  std::string body;
  PutStr(body, path);
  return ExpectStatus("remove", path, kRemove, body);
}

Status SFTPClient::Rmdir(const std::string& path) {
  std::string body;
  PutStr(body, path);
  return ExpectStatus("rmdir", path, kRmdir, body);
}

// An extended request carries the extension's name first and its arguments after it. Extension
// tells whether the server offered it. Errors name the source path only.
Status SFTPClient::PosixRename(const std::string& from, const std::string& to) {
  std::string body;
  PutStr(body, kPosixRename);
  PutStr(body, from);
  PutStr(body, to);
  return ExpectStatus("rename", from, kExtended, body);
}

// Opens the directory, asks for pages of names until the server reports the end, then closes the
// handle. On failure the entries gathered so far are not returned.
Result<std::vector<SFTPName>> SFTPClient::ReadDir(const std::string& path, size_t max_entries) {
  std::string body;
  PutStr(body, path);
  auto rep = Roundtrip(kOpendir, body);
  if (!rep) return Fail(Error::Wrap("opendir " + path, rep.error()));
  Reader r{rep->second};
  if (rep->first != kHandle) {
    uint32_t code = r.U32();
    return Fail(StatusError("opendir", path, code, r.Str()));
  }
  std::string handle = r.Str();
  std::vector<SFTPName> out;
  Status st;
  for (;;) {
    std::string hb;
    PutStr(hb, handle);
    auto page = Roundtrip(kReaddir, hb);
    if (!page) {
      // Errors inside the loop are kept in st and leave by break, since a direct return would
      // leave the handle open on the server.
      st = Fail(Error::Wrap("readdir " + path, page.error()));
      break;
    }
    Reader pr{page->second};
    if (page->first != kName) {
      uint32_t code = pr.U32();
      // End of file is the normal end of a listing, so st stays a success.
      if (code != kFxEof) st = Fail(StatusError("readdir", path, code, pr.Str()));
      break;
    }
    for (uint32_t n = pr.U32(); pr.ok && n > 0; --n) {
      SFTPName e;
      e.name = pr.Str();
      (void)pr.Str();  // the long name
      e.attrs = pr.Attrs();
      // Left out before the limit is checked, so these two do not count towards max_entries.
      if (e.name == "." || e.name == "..") continue;
      out.push_back(std::move(e));
    }
    // Checked once a page: with a limit of 100, exactly 100 entries pass and 101 fail. The list
    // can exceed the limit by part of one page before this stops it.
    if (out.size() > max_entries) {
      st = Fail("readdir " + path + ": more than " + std::to_string(max_entries) + " entries");
      break;
    }
  }
  (void)CloseHandle(handle);  // the listing is complete either way
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace korvanth::executor::ssh
