/*
 * Text normalisation and the typed error's way through the generic Error: NewSchedulerError builds
 * a record, ToError attaches it as the detail, and AsSchedulerError reads it back, so callers can
 * act on the kind instead of the wording.
 */
#include "hpc/types.h"

#include "util/text.h"

namespace korvanth::hpc {

SchedulerType NormalizeSchedulerType(std::string_view text) {
  constexpr std::string_view kEdge = " \t\n";
  size_t begin = text.find_first_not_of(kEdge);
  // Empty or all-blank text leaves here, so the search from the end must succeed: " a " gives
  // begin 1, end 1 and length 1.
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(kEdge);
  return LowerASCII(text.substr(begin, end - begin + 1));
}

bool IsCanonicalTerminal(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusCancelled;
}

std::string SchedulerError::Text() const { return message.empty() ? kind : message; }

Error SchedulerError::ToError() const { return Error(Text()).WithDetail(*this); }

std::string SchedulerErrorText(const SchedulerError* err) {
  return err == nullptr ? "<nil>" : err->Text();
}

Error NewSchedulerError(std::string_view kind, bool retryable, std::string message) {
  return SchedulerError{std::string(kind), retryable, std::move(message)}.ToError();
}

const SchedulerError* AsSchedulerError(const Error& err) { return err.As<SchedulerError>(); }

}  // namespace korvanth::hpc
