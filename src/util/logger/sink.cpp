#include "util/logger/sink.h"

#include <unistd.h>

#include <cerrno>

#include "util/fileio.h"

namespace korvanth::util::logger {

std::shared_ptr<Sink> Sink::Stdout() {
  // Leaked on purpose: records logged while the process exits must still have
  // somewhere to go.
  static auto* sink = new std::shared_ptr<Sink>(new Sink(STDOUT_FILENO, false));
  return *sink;
}

std::shared_ptr<Sink> Sink::Stderr() {
  static auto* sink = new std::shared_ptr<Sink>(new Sink(STDERR_FILENO, false));
  return *sink;
}

std::shared_ptr<Sink> Sink::AdoptFile(int fd) { return std::shared_ptr<Sink>(new Sink(fd, true)); }

Sink::~Sink() { Close(); }

void Sink::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  // A record that cannot be written is dropped: logging never fails the caller.
  if (fd_ >= 0) (void)WriteAll(fd_, record, "log");
}

void Sink::Sync() {
  std::lock_guard lock(mu_);
  if (owned_ && fd_ >= 0) ::fsync(fd_);
}

void Sink::Close() {
  std::lock_guard lock(mu_);
  if (owned_ && fd_ >= 0) ::close(fd_);
  if (owned_) fd_ = -1;
}

}  // namespace korvanth::util::logger
