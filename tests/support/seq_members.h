// A set of seqs as the list of its members, ascending, for comparing in tests.
#pragma once

#include <cstdint>
#include <vector>

#include "deletion/pending/seq_set.h"

namespace kavro {

inline std::vector<uint64_t> members(const SeqSet& set) {
  std::vector<uint64_t> out;
  set.for_each([&](uint64_t s) {
    out.push_back(s);
    return true;
  });
  return out;
}

}  // namespace kavro
