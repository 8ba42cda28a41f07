// The builder's bounded cache of recently written nodes, through which
// identical suffixes are written once: 10,000 buckets of 2 cells, the most
// recently used cell of a bucket first.
#pragma once

#include <cstdint>
#include <vector>

#include "skarvel-fst/raw/node.h"

namespace skarvel::fst {

class Registry {
 public:
  static constexpr size_t kTableSize = 10'000;
  static constexpr size_t kMruSize = 2;

  Registry();

  struct Lookup {
    bool found = false;
    uint64_t address = kNoAddress;  // when found
    size_t cell = 0;                // when not: the cell to fill once the node is written
  };
  // Finds a cached copy of `node`; on a miss the node takes its bucket's
  // least recently used cell, now first, whose address set_address fills.
  Lookup find(const BuilderNode& node);
  void set_address(size_t cell, uint64_t address) { cells_[cell].address = address; }

  // The hash of a node: FNV-1a over whole u64 values.
  static uint64_t hash(const BuilderNode& node);

 private:
  struct Cell {
    BuilderNode node;
    uint64_t address = kNoAddress;
  };
  std::vector<Cell> cells_;
};

}  // namespace skarvel::fst
