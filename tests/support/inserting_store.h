// A test with a store of its own in a scratch directory and two authors, which
// stores events one insert and one transaction at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/unix_now.h"
#include "store/store.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"

namespace kavro {

class InsertingStoreTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  Author alice, bob;

  // Inserts `rec` as of `now` and commits; its seq. It must be stored.
  uint64_t stored(const Bytes& rec, uint32_t now = unix_now()) {
    auto w = must(store->begin_write());
    std::vector<uint64_t> removed;
    InsertOutcome out = store->insert(w, rec, nullptr, now, removed);
    EXPECT_TRUE(out.code == InsertOutcome::stored || out.code == InsertOutcome::stored_older) << out.code;
    must(w.commit());
    return out.seq;
  }
};

}  // namespace kavro
