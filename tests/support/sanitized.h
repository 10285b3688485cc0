// Whether the tests, and the executables they run, are built with the
// address and leak sanitizers, as `make test` builds them.
#pragma once

namespace korvanth::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace korvanth::testing
