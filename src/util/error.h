// Errors are values. An Error carries its full message text (exactly as it is
// printed), an optional kind that callers test for, an optional typed detail,
// and the errors it wraps. Checks with Is/As look down the whole cause chain,
// through every branch where an error wraps two causes.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvanth::util {

// A kind of error that callers test for. Kinds compare by identity, so each is
// declared once with static storage:
//   inline constexpr ErrorKind kSessionNotFound{"session not found"};
// The text is the message of an error made from the kind alone.
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  // An error with the given text and no kind and no cause.
  explicit Error(std::string message);
  explicit Error(const char* message) : Error(std::string(message)) {}
  // An error of a kind whose text is the kind's text.
  explicit Error(const ErrorKind& kind);
  // An error of a kind with its own text.
  Error(const ErrorKind& kind, std::string message);

  // "prefix: <cause text>", wrapping the cause.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error with the given text wrapping any number of causes (a text that
  // names two errors wraps both). The kind may be null.
  static Error WithCauses(std::string message, std::vector<Error> causes,
                          const ErrorKind* kind = nullptr);

  // The full text.
  const std::string& message() const { return rep_->message; }
  // The error's own kind, or null. Is() looks further down.
  const ErrorKind* kind() const { return rep_->kind; }
  // The errors this one wraps, in order.
  std::span<const Error> causes() const { return rep_->causes; }

  // True when this error or any error below it has the kind.
  bool Is(const ErrorKind& kind) const;

  // A copy of this error that also carries a typed detail (for callers that
  // need more than a kind: an exit status, a retry flag, an error code).
  template <class D>
  Error WithDetail(D detail) const {
    Error copy = Clone();
    copy.MutableRep().detail = std::move(detail);
    return copy;
  }
  // The first detail of type D on this error or below it, or null.
  template <class D>
  const D* As() const {
    if (const D* d = std::any_cast<D>(&rep_->detail)) return d;
    for (const Error& cause : rep_->causes) {
      if (const D* d = cause.As<D>()) return d;
    }
    return nullptr;
  }

  // A copy with a new kind (and the same text, detail and causes).
  Error WithKind(const ErrorKind& kind) const;

 private:
  struct Rep {
    std::string message;
    const ErrorKind* kind = nullptr;
    std::any detail;
    std::vector<Error> causes;
  };
  Error Clone() const;
  Rep& MutableRep() { return const_cast<Rep&>(*rep_); }

  std::shared_ptr<const Rep> rep_;
};

// A value or the error that kept it from being made. Both must be looked
// at: a call whose Result or Status is dropped does not compile
// ([[nodiscard]] under -Werror). Where dropping one is right, say so with
// a cast to void and a comment why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// Shorthands for the failure branch of a Result or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const char* message) {
  return std::unexpected<Error>(Error(message));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind) {
  return std::unexpected<Error>(Error(kind));
}

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(a);
  CollectCauses(out, rest...);
}
}  // namespace detail

// A formatted error. Every Error among the arguments is printed as its text
// and wrapped as a cause, so Errorf("load {}: {}", path, err) keeps err.
template <class... A>
Error Errorf(fmt::format_string<A...> format, A&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  std::string text = fmt::format(format, std::forward<A>(args)...);
  return Error::WithCauses(std::move(text), std::move(causes));
}

// The text of a possibly missing error: "<nil>" when there is none.
std::string ErrorText(const Error* err);

// Shared kinds of system-call failures, as the file-system layer reports them.
inline constexpr ErrorKind kErrNotExist{"file does not exist"};
inline constexpr ErrorKind kErrExist{"file already exists"};
inline constexpr ErrorKind kErrPermission{"permission denied"};

// The detail an errno-based error carries.
struct SysErrno {
  int code;
};

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int code);
// An error for an errno value: its text is ErrnoText, it carries SysErrno, and
// it has the kind kErrNotExist (ENOENT), kErrExist (EEXIST, ENOTEMPTY) or
// kErrPermission (EACCES, EPERM) where one applies.
Error ErrnoError(int code);
// "<op> <path>: <errno text>", wrapping ErrnoError(code).
Error PathError(std::string_view op, std::string_view path, int code);
// "<op>: <errno text>", wrapping ErrnoError(code).
Error SyscallError(std::string_view op, int code);
// The errno an error or any cause below it carries, or 0.
int ErrnoOf(const Error& err);

}  // namespace korvanth::util

// The error names are those of the whole program: code anywhere under
// korvanth says Error, Result, Status, Fail... without util::. Only these
// names are brought in, not the whole shared layer, whose other names would
// otherwise meet same-named ones of every file that includes errors.
namespace korvanth {
using util::ErrnoError;
using util::ErrnoOf;
using util::ErrnoText;
using util::Error;
using util::Errorf;
using util::ErrorKind;
using util::ErrorText;
using util::Fail;
using util::kErrExist;
using util::kErrNotExist;
using util::kErrPermission;
using util::PathError;
using util::Result;
using util::Status;
using util::SyscallError;
using util::SysErrno;
}  // namespace korvanth

template <>
struct fmt::formatter<korvanth::util::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvanth::util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// Returns the error of a failed Status or Result from the enclosing function.
#define KV_RETURN_IF_ERROR(expr)                                                        \
  do {                                                                                  \
    if (auto kv_status_ = (expr); !kv_status_) {                                        \
      return ::std::unexpected<::korvanth::util::Error>(std::move(kv_status_).error()); \
    }                                                                                   \
  } while (0)

// Declares or assigns lhs from a Result, returning its error on failure:
//   KV_ASSIGN_OR_RETURN(auto data, ReadFile(path));
#define KV_ASSIGN_OR_RETURN(lhs, expr) \
  KV_ASSIGN_OR_RETURN_IMPL(KV_CONCAT(kv_result_, __LINE__), lhs, expr)
#define KV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                                       \
  auto tmp = (expr);                                                                   \
  if (!tmp) return ::std::unexpected<::korvanth::util::Error>(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
