/*
 * Builds classified errors and turns them back into reply codes. NewFailure attaches a kind as a
 * detail of an ordinary Error and keeps the cause in its chain; FailureErrorCode later looks for
 * that detail and maps its kind through the table in CodeOfKind. A kind absent from the table
 * raises no error and simply ends as unspecified.
 */
#include "worker/workdir/failure.h"

#include <array>
#include <utility>

namespace korvanth::worker::workdir {

Error NewFailure(std::string_view kind, std::string message, const std::optional<Error>& cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(*cause);
  return Error::WithCauses(std::move(message), std::move(causes))
      .WithDetail(FailureDetail{std::string(kind)});
}

std::string FailureKind(const Error& err) {
  const FailureDetail* detail = err.As<FailureDetail>();
  return detail == nullptr ? std::string() : detail->kind;
}

ErrorCode CodeOfKind(std::string_view kind) {
  // The length is part of the type, so a new row needs the 15 raised with it or the code does not
  // compile. kQueueFull and kJobStoreUnavailable have no row, so no kind leads to them.
  static constexpr std::array<std::pair<std::string_view, ErrorCode>, 15> kCodes = {{
      {kKindExpired, ErrorCode::kExpired},
      {kKindRecursiveRoot, ErrorCode::kRecursiveRootForbidden},
      {kKindListEntryLimit, ErrorCode::kListEntryLimit},
      {kKindListDepthLimit, ErrorCode::kListDepthLimit},
      {kKindListDeadline, ErrorCode::kListDeadline},
      {kKindInvalidPath, ErrorCode::kInvalidPath},
      {kKindNotFound, ErrorCode::kNotFound},
      {kKindSourceNotRegular, ErrorCode::kSourceNotRegular},
      {kKindDestinationExists, ErrorCode::kDestinationExists},
      {kKindCrossFilesystemTrash, ErrorCode::kCrossFilesystemTrash},
      {kKindManifestMismatch, ErrorCode::kManifestMismatch},
      {kKindRenameFailed, ErrorCode::kRenameFailed},
      {kKindDeleteFailed, ErrorCode::kDeleteFailed},
      {kKindChecksumMismatch, ErrorCode::kChecksumMismatch},
      {kKindSSHKeyRequired, ErrorCode::kSSHKeyRequired},
  }};
  for (const auto& [k, code] : kCodes) {
    if (k == kind) return code;
  }
  return ErrorCode::kUnspecified;
}

ErrorCode FailureErrorCode(const Error& err) {
  const FailureDetail* detail = err.As<FailureDetail>();
  return detail == nullptr ? ErrorCode::kUnspecified : CodeOfKind(detail->kind);
}

Error ExpiredFailure() { return NewFailure(kKindExpired, std::string(kExpiredMessage)); }

}  // namespace korvanth::worker::workdir
