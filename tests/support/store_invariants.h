// The store's invariants, checked over one read snapshot: every index entry
// names a live record that owns it, every live record holds exactly the
// entries it owns, versions and history agree, and headers match records.
// Tests of the store call EXPECT_STORE_OK after whatever they did to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/record_reads.h"

namespace kavro {

class SeqSet;
class Store;

// One line per problem found, empty when every invariant holds. Index tables
// are read as a reader would see them (LMDB merged with the memtable layers).
// `now` decides which kept versions count as live when checking that the
// current version of an address is its best one.
std::vector<std::string> check_store_invariants(Store& store, uint32_t now = unix_now());
std::vector<std::string> check_store_invariants(const std::shared_ptr<Store>& store, uint32_t now = unix_now());
// The same while a sweep of `sweeping` (null: none) is under way: its linked
// records may have lost some of their entries, which are the sweep's to take.
std::vector<std::string> check_store_invariants_mid_sweep(Store& store, const SeqSet* sweeping,
                                                          uint32_t now = unix_now());

// The problems (the checker's, or a test's own checks of a store) as a gtest
// message: a count, then the first 50, one a line.
std::string describe_store_problems(const std::vector<std::string>& problems);

}  // namespace kavro

// `store`: a Store& or a std::shared_ptr<Store>.
#define EXPECT_STORE_OK(store)                                                                   \
  do {                                                                                           \
    const auto kavro_store_problems_ = ::kavro::check_store_invariants(store);                  \
    EXPECT_TRUE(kavro_store_problems_.empty()) << ::kavro::describe_store_problems(kavro_store_problems_); \
  } while (0)

#define ASSERT_STORE_OK(store)                                                                   \
  do {                                                                                           \
    const auto kavro_store_problems_ = ::kavro::check_store_invariants(store);                  \
    ASSERT_TRUE(kavro_store_problems_.empty()) << ::kavro::describe_store_problems(kavro_store_problems_); \
  } while (0)
