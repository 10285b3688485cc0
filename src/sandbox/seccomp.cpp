#include "sandbox/seccomp.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvanth::sandbox {
namespace {

// fchmodat2 is newer than some filter libraries; its number is the same on
// every architecture that has it.
constexpr int kFchmodat2 = 452;

// The library's SCMP_CMP and SCMP_An macros are C compound literals, which
// C++ compilers in pedantic mode refuse; this is the same comparison.
scmp_arg_cmp MaskedEq(unsigned arg, scmp_datum_t mask, scmp_datum_t value) {
  return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
}

int Syscall(const char* name, int fallback = __NR_SCMP_ERROR) {
  const int nr = seccomp_syscall_resolve_name(name);
  return nr == __NR_SCMP_ERROR ? fallback : nr;
}

class Filter {
 public:
  Filter() : ctx_(seccomp_init(SCMP_ACT_ALLOW)) {}
  ~Filter() {
    if (ctx_ != nullptr) seccomp_release(ctx_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  scmp_filter_ctx get() const { return ctx_; }

  // A refusal of `name` with `err`, when every comparison holds.
  template <typename... Cmp>
  void Refuse(const char* name, int err, Cmp... cmp) {
    Refuse(Syscall(name), name, err, cmp...);
  }
  template <typename... Cmp>
  void Refuse(int nr, const char* name, int err, Cmp... cmp) {
    if (!status_) return;
    if (nr == __NR_SCMP_ERROR) return;  // the architecture has no such call
    const int rc = seccomp_rule_add(ctx_, SCMP_ACT_ERRNO(err), nr,
                                    static_cast<unsigned>(sizeof...(cmp)), cmp...);
    if (rc != 0) status_ = Fail(Errorf("seccomp rule for {}: {}", name, std::strerror(-rc)));
  }
  // The mode argument at `index` may carry neither S_ISUID nor S_ISGID.
  void RefuseSetId(const char* name, unsigned index) {
    for (const scmp_datum_t bit : {scmp_datum_t{S_ISUID}, scmp_datum_t{S_ISGID}}) {
      Refuse(name, EPERM, MaskedEq(index, bit, bit));
    }
  }
  Status status() const { return status_; }

 private:
  scmp_filter_ctx ctx_;
  Status status_;
};

}  // namespace

Result<std::string> BuildSeccompFilterProgram() {
  Filter f;
  if (f.get() == nullptr) return Fail("seccomp: cannot make a filter");
  // 32-bit programs reach the same kernel through their own call numbers;
  // without their architecture in the filter they would be killed outright.
  if (seccomp_arch_native() == SCMP_ARCH_X86_64) {
    const int rc = seccomp_arch_add(f.get(), SCMP_ARCH_X86);
    if (rc != 0 && rc != -EEXIST) return Fail("seccomp: cannot add the x86 architecture");
  }
  for (const char* name : {"add_key", "keyctl", "request_key", "perf_event_open"}) {
    f.Refuse(name, EPERM);
  }
  // The request number is an unsigned int to the kernel: only the low half
  // of the argument counts.
  for (const scmp_datum_t request : {scmp_datum_t{TIOCSTI}, scmp_datum_t{TIOCLINUX}}) {
    f.Refuse("ioctl", EPERM, MaskedEq(1, 0xFFFFFFFFu, request));
  }
  f.Refuse("unshare", EPERM, MaskedEq(0, CLONE_NEWUSER, CLONE_NEWUSER));
  f.Refuse("clone", EPERM, MaskedEq(0, CLONE_NEWUSER, CLONE_NEWUSER));
  f.Refuse("clone3", ENOSYS);
  f.Refuse("openat2", ENOSYS);
  f.Refuse(Syscall("fchmodat2", kFchmodat2), "fchmodat2", ENOSYS);
  f.RefuseSetId("chmod", 1);
  f.RefuseSetId("fchmod", 1);
  f.RefuseSetId("fchmodat", 2);
  f.RefuseSetId("creat", 1);
  f.RefuseSetId("open", 2);
  f.RefuseSetId("openat", 3);
  f.RefuseSetId("mknod", 1);
  f.RefuseSetId("mknodat", 2);
  KV_RETURN_IF_ERROR(f.status());

  const int fd = ::memfd_create("seccomp", MFD_CLOEXEC);
  if (fd < 0) return Fail(SyscallError("memfd_create", errno));
  util::UniqueFd owned(fd);
  if (const int rc = seccomp_export_bpf(f.get(), fd); rc != 0) {
    return Fail(Errorf("seccomp export: {}", std::strerror(-rc)));
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0 || ::lseek(fd, 0, SEEK_SET) != 0) return Fail("seccomp export: empty filter");
  std::string program(static_cast<size_t>(size), '\0');
  if (::read(fd, program.data(), program.size()) != size) return Fail("seccomp export: short");
  return program;
}

const Result<std::string>& SeccompFilterProgram() {
  static const Result<std::string> program = BuildSeccompFilterProgram();
  return program;
}

Result<util::UniqueFd> SeccompFilterFd() {
  const Result<std::string>& program = SeccompFilterProgram();
  if (!program) return Fail(program.error());
  const int fd = ::memfd_create("seccomp", MFD_CLOEXEC);
  if (fd < 0) return Fail(SyscallError("memfd_create", errno));
  util::UniqueFd owned(fd);
  KV_RETURN_IF_ERROR(util::WriteAll(fd, *program, "seccomp filter"));
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(SyscallError("lseek", errno));
  return owned;
}

}  // namespace korvanth::sandbox
