/*
 * Creates the jobs directory and proves it usable by taking a small file through create, write,
 * close, rename, read and remove. Each step reports its own error and earlier failures clean up.
 */
#include "worker/job_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/fileio.h"
#include "util/filepath.h"
#include "util/uuid.h"

namespace korvanth::worker {

Result<std::unique_ptr<FileJobStore>> FileJobStore::New(const std::string& data_dir) {
  std::string dir = filepath::Join({data_dir, "jobs"});
  if (Status made = MkdirAll(dir, 0755); !made) {
    return Fail(Error::Wrap("create jobs directory", made.error()));
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<FileJobStore>(new FileJobStore(std::move(dir)));
}

Status FileJobStore::SelfTest() const {
  static constexpr std::string_view kProbe = "ok";
  const std::string probe = filepath::Join({dir_, ".jobstore-probe-" + NewUUID()});
  const std::string ready = probe + ".ready";
  // O_EXCL refuses a name that already exists, so the probe cannot overwrite another file.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Wrap("create job store probe", PathError("open", probe, errno)));
  Status written = WriteAll(fd, kProbe, probe);
  // The close comes before the write check, so the descriptor is released on both paths.
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (!written) {
    ::unlink(probe.c_str());
    return Fail(Error::Wrap("write job store probe", written.error()));
  }
  if (close_errno != 0) {
    ::unlink(probe.c_str());
    return Fail(Error::Wrap("close job store probe", PathError("close", probe, close_errno)));
  }
  if (::rename(probe.c_str(), ready.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    const int e = errno;
    ::unlink(probe.c_str());
    return Fail(Error::Wrap("rename job store probe", PathError("rename", probe, e)));
  }
  Result<std::string> back = ReadFile(ready);
  if (!back) {
    ::unlink(ready.c_str());
    return Fail(Error::Wrap("read job store probe", back.error()));
  }
  if (::unlink(ready.c_str()) != 0) {
    return Fail(Error::Wrap("remove job store probe", PathError("remove", ready, errno)));
  }
  // Compared after the removal, so a mismatch leaves no file.
  if (*back != kProbe) return Fail("job store probe content mismatch");
  return {};
}

}  // namespace korvanth::worker
