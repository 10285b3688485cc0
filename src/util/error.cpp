/*
 * Builds error values over a shared representation and turns errno codes into such values.
 * Constructors and factories fill a newly allocated Rep before the error is handed out; since
 * copies of an Error point to the same Rep, a variation of an existing error starts from Clone.
 * The errno helpers build on each other: ErrnoText picks the wording, ErrnoError adds a kind and
 * the code, and PathError and SyscallError wrap that under a prefix, where Is and ErrnoOf still
 * reach it through the causes.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

#include "util/text.h"

namespace korvanth::util {

Error::Error(std::string message) {
  // The Rep is created non-const and only then stored through a pointer to const. That is what
  // makes the const_cast in MutableRep legal; creating it as const would make those writes
  // undefined behaviour.
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep_ = std::move(rep);
}

Error::Error(const ErrorKind& kind) : Error(kind, std::string(kind.text)) {}

Error::Error(const ErrorKind& kind, std::string message) : Error(std::move(message)) {
  // Only the address is kept, so the kind must outlive every error that carries it.
  MutableRep().kind = &kind;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  // The 2 is for the ": " separator: "save state" and "test kind" need 10 + 2 + 9 = 21 characters.
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  // The wrapper gets no kind of its own: kind() on it is null, while Is() still finds the kind of
  // the cause.
  return WithCauses(std::move(text), {cause});
}

Error Error::WithCauses(std::string message, std::vector<Error> causes, const ErrorKind* kind) {
  Error e(std::move(message));
  e.MutableRep().kind = kind;
  e.MutableRep().causes = std::move(causes);
  return e;
}

// Depth-first search that compares addresses, so two kinds with equal text remain different kinds.
bool Error::Is(const ErrorKind& kind) const {
  if (rep_->kind == &kind) return true;
  for (const Error& cause : rep_->causes) {
    if (cause.Is(kind)) return true;
  }
  return false;
}

Error Error::WithKind(const ErrorKind& kind) const {
  Error copy = Clone();
  copy.MutableRep().kind = &kind;
  return copy;
}

Error Error::Clone() const {
  Error copy(rep_->message);
  // Replaces the whole new Rep, so kind, detail and causes come along with the text. The copied
  // causes still share their own Reps with the original's, which are not changed here.
  copy.MutableRep() = *rep_;
  return copy;
}

std::string ErrorText(const Error* err) { return err ? err->message() : "<nil>"; }

namespace {

// Texts that differ from the C library's wording, or that must not depend on
// the C library's locale.
struct ErrnoName {
  int code;
  const char* text;
};
// Searched from the top by value. On Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals
// EOPNOTSUPP, so those entries serve both names.
constexpr ErrnoName kErrnoTexts[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {EOVERFLOW, "value too large for defined data type"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EMSGSIZE, "message too long"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ESTALE, "stale NFS file handle"},
    {EDQUOT, "disk quota exceeded"},
    {ECANCELED, "operation canceled"},
    {EPROTO, "protocol error"},
};

}  // namespace

std::string ErrnoText(int code) {
  for (const ErrnoName& e : kErrnoTexts) {
    if (e.code == code) return e.text;
  }
  // Gives the untranslated description whatever the locale, or null for a code glibc does not
  // know, which then reads like "errno 9999".
  const char* desc = strerrordesc_np(code);
  if (desc == nullptr) return "errno " + std::to_string(code);
  std::string text(desc);
  // Only the first letter is lowered, so acronyms later in the description keep their capitals.
  if (!text.empty()) text[0] = LowerASCII(text[0]);
  return text;
}

Error ErrnoError(int code) {
  Error e(ErrnoText(code));
  switch (code) {
    case ENOENT:
      // WithKind returns a changed copy and leaves e alone, so the result has to be assigned back.
      e = e.WithKind(kErrNotExist);
      break;
    case EEXIST:
    case ENOTEMPTY:
      e = e.WithKind(kErrExist);
      break;
    case EACCES:
    case EPERM:
      e = e.WithKind(kErrPermission);
      break;
    default:
      break;
  }
  return e.WithDetail(SysErrno{code});
}

Error PathError(std::string_view op, std::string_view path, int code) {
  std::string prefix(op);
  prefix.append(" ").append(path);
  return Error::Wrap(prefix, ErrnoError(code));
}

Error SyscallError(std::string_view op, int code) { return Error::Wrap(op, ErrnoError(code)); }

int ErrnoOf(const Error& err) {
  // The pointer refers into storage owned by err, so the code is copied out before returning. A
  // result of 0 means no SysErrno was found, or one holding 0.
  const SysErrno* e = err.As<SysErrno>();
  return e ? e->code : 0;
}

}  // namespace korvanth::util
