// The seed of a randomised test: KAVRO_SEED when set, so that a failing run
// can be repeated exactly; a fresh one otherwise. And its length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>

namespace kavro::test {

inline uint64_t test_seed() {
  if (const char* s = std::getenv("KAVRO_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// The length of a model test: `normal` steps, or KAVRO_MODEL_PERCENT percent of
// them when set, so that a build whose checks slow every step (the sanitizers)
// runs each model shorter alike.
inline size_t model_steps(size_t normal) {
  if (const char* s = std::getenv("KAVRO_MODEL_PERCENT")) {
    const size_t percent = std::strtoull(s, nullptr, 10);
    if (percent > 0) return std::max<size_t>(1, normal * percent / 100);
  }
  return normal;
}

}  // namespace kavro::test
