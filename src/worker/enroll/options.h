// Settings shared by the exchanges with the platform.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "util/time.h"

namespace korvanth::worker::enroll {

struct ExchangeOptions {
  // Where the success lines are printed; null: standard output.
  std::ostream* out = nullptr;
  // PEM certificates trusted for the platform's enrolment endpoint and for an
  // https proxy in place of the system's roots (tests on loopback use their
  // own CA). Empty: the system's roots. Renewal always trusts only ca.crt for
  // the platform.
  std::string trusted_roots_pem = {};
  // Bound of one exchange, from connecting to the end of the body.
  Duration timeout = std::chrono::seconds(30);
};

}  // namespace korvanth::worker::enroll
