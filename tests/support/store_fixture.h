// A test with a store of its own in a scratch directory, three authors'
// pubkeys to make records with, and the store changes such tests make.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/record_reads.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"

namespace kavro {

class Store;

class StoreTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  const std::string alice = std::string(63, 'a') + "1", bob = std::string(63, 'b') + "2",
                    carol = std::string(63, 'c') + "3";

  // The seqs of the records, stored in one transaction as of `at`.
  std::vector<uint64_t> put(const std::vector<Bytes>& records, uint32_t at = unix_now()) {
    return store_records(*store, records, at);
  }
  void unlink(uint64_t seq) { unlink_event(*store, seq); }
  void hide(uint64_t seq) { hide_event(*store, seq); }
};

}  // namespace kavro
