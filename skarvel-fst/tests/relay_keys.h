// Keys shaped as the relay's terms are, for the FST's volume tests and
// benchmarks: words, 8-byte big-endian sequence numbers and 32-byte keys.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace skarvel::fst::test {

// A key of the given shape (kind % 3: word, sequence number, 32-byte key).
inline std::string relay_shaped_key(std::mt19937_64& rng, uint64_t kind) {
  std::string k;
  switch (kind % 3) {
    case 0:
      for (size_t len = 2 + rng() % 10; k.size() < len;) k.push_back(static_cast<char>('a' + rng() % 26));
      break;
    case 1: {
      const uint64_t seq = rng() % (uint64_t{1} << 40);
      for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>(seq >> (8 * i)));
      break;
    }
    default:
      for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(rng()));
      break;
  }
  return k;
}

}  // namespace skarvel::fst::test
