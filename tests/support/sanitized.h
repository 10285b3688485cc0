// Whether the tests, and the executables they run, are built with the
// address and leak sanitizers, as `make test` builds them.
#pragma once

namespace korvanth::testing {

// The tests' own sources compile without the sanitizers' checks (see the
// top-level CMakeLists.txt); the build says so for them.
#if defined(__SANITIZE_ADDRESS__) || defined(KV_SANITIZED_BUILD)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace korvanth::testing
