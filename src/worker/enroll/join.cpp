#include "worker/enroll/join.h"

namespace korvanth::worker::enroll {

Status Join(std::string_view, std::string_view, const std::string&) {
  return Fail("worker enrolment is not available in this build");
}

bool CertsExist(const std::string&) { return false; }

Status EnsureStartMetadata(const std::string&, std::string_view) {
  return Fail("worker enrolment is not available in this build");
}

}  // namespace korvanth::worker::enroll
