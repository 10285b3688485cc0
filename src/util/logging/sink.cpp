#include "util/logging/sink.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "util/fileio.h"
#include "util/terminal_text.h"

namespace korvanth::util::logging {
namespace {

std::mutex redactions_mu;
// Set once a list is given: a process that never redacts (the worker, the
// daemon) takes no lock and copies no record.
std::atomic<bool> redacting{false};
std::shared_ptr<const std::vector<std::string>>& RedactionList() {
  // Leaked on purpose, like the standard sinks: records logged during the
  // exit still pass it.
  static auto* list = new std::shared_ptr<const std::vector<std::string>>();
  return *list;
}

std::shared_ptr<const std::vector<std::string>> CurrentRedactions() {
  if (!redacting.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(redactions_mu);
  return RedactionList();
}

std::string JSONEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

void Sink::SetRedactions(std::vector<std::string> secrets) {
  auto list = std::make_shared<std::vector<std::string>>();
  for (std::string& s : secrets) {
    if (s.size() < 4) continue;
    const std::string once = JSONEscaped(s);
    const std::string twice = JSONEscaped(once);
    for (std::string form : {twice, once, s}) {
      if (std::find(list->begin(), list->end(), form) == list->end()) list->push_back(form);
    }
  }
  std::lock_guard lock(redactions_mu);
  RedactionList() = list->empty() ? nullptr : std::move(list);
  redacting.store(RedactionList() != nullptr, std::memory_order_release);
}

std::string Sink::Redact(std::string_view record) {
  std::string out(record);
  const auto list = CurrentRedactions();
  if (!list) return out;
  for (const std::string& secret : *list) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10)) {
      out.replace(at, secret.size(), "[redacted]");
    }
  }
  return out;
}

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
  if (fd_ < 0) return;
  // The standard streams may be a terminal, and a record carries outside
  // text: it goes through the one writer for terminals.
  if (!CurrentRedactions()) {
    owned_ ? (void)WriteAll(fd_, record, "log") : WriteShown(fd_, record);
  } else {
    owned_ ? (void)WriteAll(fd_, Redact(record), "log") : WriteShown(fd_, Redact(record));
  }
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

}  // namespace korvanth::util::logging
