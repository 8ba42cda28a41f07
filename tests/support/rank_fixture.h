// Ranking data written straight into a test store's tables, as the ranking
// side would leave it: `ranked` entries, 87-byte score records and web-of-trust
// nodes; and a store of events of several kinds and authors, some gone,
// expired or hidden, to walk and rank.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/record.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace kavro {

class Store;

struct RankedRow {
  uint8_t rank_kind = 0;
  uint16_t kind = 0;
  uint64_t key = 0;
  uint64_t seq = 0;
};

// Puts the entries into `ranked` in one write transaction.
void put_ranked(Store& store, const std::vector<RankedRow>& rows);

// An 87-byte score record with these weighted counters and zap amount.
std::string score_record(int64_t engaged, int64_t replied = 0, int64_t reacted = 0, __int128 zapped = 0);

// Puts the values under the 32-byte keys into `scores` in one write transaction.
void put_scores(Store& store, const std::vector<std::pair<std::array<uint8_t, 32>, std::string>>& values);

// Puts a web-of-trust node with this estimate under the pubkey.
void put_trust(Store& store, const std::array<uint8_t, 32>& pubkey, int64_t estimate);

// From now on the store's readers take these events as hidden by queued deletions.
void hide_events(Store& store, const std::vector<uint64_t>& seqs);

// One stored event of a ranked store, with what became of it.
struct RankedEvent {
  uint64_t seq = 0;
  uint16_t kind = 0;
  uint32_t created_at = 0;
  std::array<uint8_t, 32> id{};
  std::array<uint8_t, 32> pubkey{};
  bool tagged = false;  // carries ["t", "x"]
  // Gone (unlinked), expired or hidden: never a hit.
  bool dead = false;
  int64_t engaged = 0;
  int64_t replied = 0;
  int64_t reacted = 0;
  Bytes record;
};

// Events of kinds 1, 6 and 7 (more of kind 1 than a page of `ranked` holds)
// by a few authors over the two weeks before `now`, a few after it; engagement
// from a small set of counts, so that many share a score; their score records
// and top, hot and controversial entries (hot with `hot_half_life` 86400).
struct RankedStore {
  std::shared_ptr<Store> store;
  std::vector<std::string> authors;  // 64 hex digits each
  std::vector<RankedEvent> events;
  uint32_t now = 0;
};
RankedStore build_ranked_store(const std::filesystem::path& dir, uint64_t seed, size_t notes = 800);

// A test suite sharing one ranked store, built from the test seed.
class RankedStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seed_ = test::test_seed();
    dir_ = new ScratchDir;
    rs_ = new RankedStore(build_ranked_store(dir_->path(), seed_));
  }
  static void TearDownTestSuite() {
    delete rs_;
    delete dir_;
  }

  static inline uint64_t seed_ = 0;
  static inline ScratchDir* dir_ = nullptr;
  static inline RankedStore* rs_ = nullptr;
};

}  // namespace kavro
