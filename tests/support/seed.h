// The seed of a randomised test: KAVRO_SEED when set, so that a failing run
// can be repeated exactly; a fresh one otherwise.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>

namespace kavro::test {

inline uint64_t test_seed() {
  if (const char* s = std::getenv("KAVRO_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

}  // namespace kavro::test
