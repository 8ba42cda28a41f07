// The builder's cache of written nodes: its hash is FNV-1a over whole u64
// values, a bucket keeps the 2 most recently used nodes, a hit moves to the
// front, and a miss takes the least recently used cell.
#include "skarvel-fst/raw/registry.h"

#include <gtest/gtest.h>

#include <vector>

namespace skarvel::fst {
namespace {

// FNV-1a, 64-bit (offset basis 14695981039346656037, prime 1099511628211),
// each value XORed in whole.
uint64_t fnv1a_of_values(const std::vector<uint64_t>& values) {
  uint64_t h = 14695981039346656037ull;
  for (const uint64_t v : values) h = (h ^ v) * 1099511628211ull;
  return h;
}

BuilderNode one_transition(uint8_t input, uint64_t output) {
  BuilderNode n;
  n.trans.push_back(BuilderTransition{input, output, 300});
  return n;
}

TEST(FstRegistry, HashesWholeValuesWithFnv1a) {
  BuilderNode n;
  n.is_final = true;
  n.final_output = 0x1122334455667788;
  n.trans = {{'a', 5, 40}, {'z', 0xFFFFFFFFFFFFFFFF, 0}};
  EXPECT_EQ(Registry::hash(n), fnv1a_of_values({1, 0x1122334455667788, 'a', 5, 40, 'z', 0xFFFFFFFFFFFFFFFF, 0}));
  EXPECT_EQ(Registry::hash(BuilderNode{}), fnv1a_of_values({0, 0}));
}

TEST(FstRegistry, ABucketKeepsItsTwoMostRecentlyUsedNodes) {
  // Three nodes of one bucket.
  std::vector<BuilderNode> same;
  const uint64_t bucket = Registry::hash(one_transition('x', 0)) % Registry::kTableSize;
  for (uint64_t out = 0; same.size() < 3; ++out) {
    const BuilderNode n = one_transition('x', out);
    if (Registry::hash(n) % Registry::kTableSize == bucket) same.push_back(n);
  }
  const BuilderNode& a = same[0];
  const BuilderNode& b = same[1];
  const BuilderNode& c = same[2];
  Registry r;
  auto insert = [&r](const BuilderNode& n, uint64_t addr) {
    const Registry::Lookup l = r.find(n);
    EXPECT_FALSE(l.found);
    r.set_address(l.cell, addr);
  };
  insert(a, 100);
  insert(b, 200);  // [b, a]
  auto hit = r.find(a);  // [a, b]
  ASSERT_TRUE(hit.found);
  EXPECT_EQ(hit.address, 100u);
  insert(c, 300);  // [c, a]: b, least recently used, goes
  EXPECT_TRUE(r.find(a).found);  // [a, c]
  EXPECT_TRUE(r.find(c).found);  // [c, a]
  insert(b, 201);                // [b, c]: a goes
  EXPECT_FALSE(r.find(a).found);
}

}  // namespace
}  // namespace skarvel::fst
