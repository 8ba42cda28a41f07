// Whether this test binary runs under AddressSanitizer (or ThreadSanitizer):
// GCC says so with a macro of its own, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KAVRO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRO_TEST_ASAN 1
#endif
#endif

// ThreadSanitizer likewise.
#if defined(__SANITIZE_THREAD__)
#define KAVRO_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVRO_TEST_TSAN 1
#endif
#endif

#include <cstddef>

namespace kavro::test {

// The length of a property test: a tenth of `normal` under AddressSanitizer,
// whose checks slow every step.
constexpr size_t sanitized_steps(size_t normal) {
#ifdef KAVRO_TEST_ASAN
  return normal / 10 > 0 ? normal / 10 : 1;
#else
  return normal;
#endif
}

}  // namespace kavro::test
