// Sink: where whole log records go.
//
// Records of both shapes are written by our own code with one write(2) per
// record, so that records from many threads and from the two record shapes
// never mix inside a line, and a reader tailing the file always sees whole
// lines. A sink serialises its writes with a lock; a file sink's descriptor is
// opened with O_APPEND by its maker, so other processes appending to the same
// file interleave record by record too.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::util::logging {

class Sink {
 public:
  // The shared sink of the standard output / standard error. Never closed.
  static std::shared_ptr<Sink> Stdout();
  static std::shared_ptr<Sink> Stderr();
  // A sink that owns `fd` and closes it in Close() or when the last reference
  // goes.
  static std::shared_ptr<Sink> AdoptFile(int fd);

  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Writes one whole record, with every text given to SetRedactions
  // replaced by "[redacted]". Failures are dropped (logging never fails its
  // caller); after Close() the record is dropped.
  void Write(std::string_view record);

  // The texts no record of this process may carry (the configured model
  // keys): replaced as written and in their JSON-escaped forms (a tool's
  // arguments are JSON inside a JSON record). Texts shorter than four bytes
  // are left alone. Replaces the earlier list; safe from any thread.
  static void SetRedactions(std::vector<std::string> secrets);
  // The record with the redactions applied.
  static std::string Redact(std::string_view record);
  // Flushes a file to stable storage; nothing for the standard streams.
  void Sync();
  // Closes an owned descriptor; later writes are dropped. The standard
  // streams are never closed.
  void Close();

 private:
  Sink(int fd, bool owned) : fd_(fd), owned_(owned) {}

  std::mutex mu_;
  int fd_;  // -1 once closed; guarded by mu_
  const bool owned_;
};

}  // namespace korvanth::util::logging
