// File primitives for the directories the worker writes manifests into,
// which also hold files made by the stage's agent: a directory handle
// through which nothing can reach outside the directory (no link is ever
// followed), an atomic write through such a handle, the open of a declared
// output that accepts only a plain regular file of the expected directory,
// and the digest references of the files manifests list.
//
// The functions keep no state; several tasks may use them at once. Errors of
// the system calls are returned as they are (PathError texts, with the
// errno kept), so callers can recognise not-found and permission failures.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::worker::runs {

// The directory name reserved for the system in stage outputs.
inline constexpr std::string_view kReservedSystemDir = "_quorvel";

// An open directory. Names given to its operations are resolved relative to
// it, one component at a time, without following any link. Owned by whoever
// holds it; closed when it goes out of scope.
class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(UniqueFd fd, struct stat info) : fd_(std::move(fd)), info_(info) {}
  DirHandle(DirHandle&&) = default;
  DirHandle& operator=(DirHandle&&) = default;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The identity of the directory when it was opened.
  const struct stat& info() const { return info_; }

 private:
  UniqueFd fd_;
  struct stat info_ {};
};

// A reference to a file in a stage or run output manifest.
struct StageOutputReference {
  std::string scope{};
  std::string path{};
  std::string sha256{};
  std::string media_type{};  // left out of the JSON when empty
  int64_t size = 0;
  std::string producer_invocation_id{};  // left out of the JSON when empty
};

// Opens root/relative as a directory owned by the worker, creating missing
// components with mode 0755. Neither the root nor any component may be a
// link; every identity is compared again after opening. Fails with "invalid
// system directory path", "invalid system directory root", "system directory
// root changed during validation", "system directory component \"<p>\" is
// not an owned directory" or "system directory changed during validation".
Result<DirHandle> OpenWorkerSystemDirectory(std::string_view root, std::string_view relative);

// Writes `data` as `name` in the directory: a fresh temporary file
// ".<name>.tmp-<16 hex>" created exclusively with `mode` (the umask
// applies), flushed, closed and renamed over the target, then the directory
// flushed. A failure before the rename removes the temporary file. `name`
// must be one path element ("invalid atomic target").
Status WriteAtomicRootFile(const DirHandle* dir, std::string_view name, std::string_view data,
                           mode_t mode);

// The open file and its metadata.
struct OwnedFile {
  UniqueFd file;
  struct stat info;
};

// Opens `path`, which must lie strictly below `owner_root`, as a regular
// file with one hard link and no link on the way. Fails with
// "pipeline.output.attempt_ownership_mismatch: path escapes current output
// root", "...: invalid output path" or "pipeline.output: <securefile error>".
Result<OwnedFile> OpenOwnedOutputFile(std::string_view path, std::string_view owner_root);

// True when the cleaned path is "_quorvel" or begins with "_quorvel/"
// (case-sensitive).
bool IsReservedOutputPath(std::string_view path);

// The reference of a declared output: opened with OpenOwnedOutputFile,
// its path relative to `reference_base`, digested as a stream.
Result<StageOutputReference> ReferenceForOutputFile(std::string_view scope, std::string_view path,
                                                    std::string_view reference_base,
                                                    std::string_view owner_root,
                                                    std::string_view media_type);

// The reference of a file the worker wrote through `dir`; refuses anything
// but a regular file ("system output is not a regular file").
Result<StageOutputReference> ReferenceForRootFile(std::string_view scope,
                                                  std::string_view reference_path,
                                                  const DirHandle& dir, std::string_view name,
                                                  std::string_view media_type);

// The reference of a small captured file; never fails: what cannot be read
// digests as empty content, what cannot be inspected has size 0.
StageOutputReference ReferenceForFile(std::string_view scope, std::string_view reference_path,
                                      const std::string& file_path, std::string_view media_type);

}  // namespace korvanth::worker::runs
