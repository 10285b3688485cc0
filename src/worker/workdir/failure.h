// The classified failures of work-directory operations. A failure is an
// Error carrying a kind (a short text such as "not_found"); the kind of the
// first failure found down an error's chain of causes picks the error code of
// the reply. Errors without a failure are plain: their code is unspecified
// and the platform tells them apart by their text only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::worker::workdir {

inline constexpr std::string_view kKindExpired = "expired";
inline constexpr std::string_view kKindRecursiveRoot = "recursive_root";
inline constexpr std::string_view kKindListEntryLimit = "list_entry_limit";
inline constexpr std::string_view kKindListDepthLimit = "list_depth_limit";
inline constexpr std::string_view kKindListDeadline = "list_deadline";
inline constexpr std::string_view kKindInvalidPath = "invalid_path";
inline constexpr std::string_view kKindNotFound = "not_found";
inline constexpr std::string_view kKindSourceNotRegular = "source_not_regular";
inline constexpr std::string_view kKindDestinationExists = "destination_exists";
inline constexpr std::string_view kKindCrossFilesystemTrash = "cross_filesystem_trash";
inline constexpr std::string_view kKindManifestMismatch = "manifest_mismatch";
inline constexpr std::string_view kKindRenameFailed = "rename_failed";
inline constexpr std::string_view kKindDeleteFailed = "delete_failed";
inline constexpr std::string_view kKindChecksumMismatch = "checksum_mismatch";
inline constexpr std::string_view kKindSSHKeyRequired = "ssh_key_required";

// The error codes of replies (the values of the wire enumeration).
enum class ErrorCode : int32_t {
  kUnspecified = 0,
  kQueueFull = 1,
  kExpired = 2,
  kRecursiveRootForbidden = 3,
  kListEntryLimit = 4,
  kListDepthLimit = 5,
  kListDeadline = 6,
  kInvalidPath = 7,
  kNotFound = 8,
  kSourceNotRegular = 9,
  kDestinationExists = 10,
  kCrossFilesystemTrash = 11,
  kManifestMismatch = 12,
  kRenameFailed = 13,
  kDeleteFailed = 14,
  kChecksumMismatch = 15,
  kJobStoreUnavailable = 16,
  kSSHKeyRequired = 17,
};

// The detail a failure carries.
struct FailureDetail {
  std::string kind;
};

// A failure of `kind` whose text is `message`, wrapping `cause` when given.
Error NewFailure(std::string_view kind, std::string message,
                 const std::optional<Error>& cause = std::nullopt);

// The kind of the first failure down the chain, or empty.
std::string FailureKind(const Error& err);

// The code of a kind (exact, case-sensitive); unspecified for an unknown one.
ErrorCode CodeOfKind(std::string_view kind);
// The code of an error: that of its first failure, unspecified without one.
ErrorCode FailureErrorCode(const Error& err);

// The one answer to every expiry: "workdir request expired before execution".
inline constexpr std::string_view kExpiredMessage = "workdir request expired before execution";
Error ExpiredFailure();

}  // namespace korvanth::worker::workdir
