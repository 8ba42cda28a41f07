// Term infos as a postings writer makes them: each term's postings and
// positions follow the previous term's, with random lengths, and stores
// built from them in memory.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "skarvel-fst/raw/build.h"
#include "skarvel/src/termdict/term_info.h"

namespace skarvel::test {

inline std::vector<TermInfo> adjacent_term_infos(size_t n, std::mt19937_64& rng, bool with_positions = true) {
  std::vector<TermInfo> out;
  uint64_t post = rng() % 1000;
  uint64_t pos = rng() % 1000;
  for (size_t i = 0; i < n; ++i) {
    TermInfo t;
    // Mostly small, sometimes large, sometimes empty.
    const uint64_t shape = rng() % 10;
    t.doc_freq = shape == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 100);
    const uint64_t post_len = shape == 1 ? rng() % 5'000'000 : (shape == 2 ? 0 : rng() % 300);
    const uint64_t pos_len = with_positions ? (shape == 3 ? rng() % 5'000'000 : rng() % 500) : 0;
    t.postings_range = {post, post + post_len};
    t.positions_range = {pos, pos + pos_len};
    post += post_len;
    pos += pos_len;
    out.push_back(t);
  }
  return out;
}

}  // namespace skarvel::test
