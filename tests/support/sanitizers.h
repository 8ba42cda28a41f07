// Whether this test binary runs under AddressSanitizer: GCC says so with a
// macro of its own, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KAVRO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRO_TEST_ASAN 1
#endif
#endif
