// Setting up a store in a test: what the relay fixes at open, or never sets,
// changed on a store only while no writer thread runs and no other thread uses
// it. The store names this class its friend; nothing outside the tests uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "store/store.h"

namespace kavro {

class StoreTestAccess {
 public:
  static StoreSettings& settings(Store& store) { return store.settings_; }
  static void set_dir(Store& store, std::string dir) { store.side_files_.dir_ = std::move(dir); }
  static void set_headers(Store& store, std::shared_ptr<HeadersFile> headers) { store.side_files_.headers_ = std::move(headers); }
  static void set_deletion_filter(Store& store, std::shared_ptr<DeletionFilter> filter, uint64_t from = 1) {
    store.deletions_.filter_slot().filter = std::move(filter);
    store.deletions_.filter_slot().from = from;
  }
  static void set_unlinked_pending(Store& store, bool pending) { store.writer_state_.unlinked_pending_ = pending; }
  // Batch transactions then write their records themselves.
  static void without_records_writer(Store& store) { store.side_files_.records_writer_tried_ = true; }
  static bool has_records_writer(const Store& store) { return store.side_files_.records_writer_ != nullptr; }
  static bool takes_checkpoints(const Store& store) { return store.side_files_.checkpointer_ != nullptr; }
  // The search and ranking side, and queued deletions, which the relay's
  // store runs without (deletions: open installs its own).
  static void set_derived(Store& store, std::shared_ptr<DerivedData> derived) { store.settings_.derived = std::move(derived); }
  static void set_deletion_queue(Store& store, std::shared_ptr<DeletionQueue> queue) {
    store.deletions_.set_queue(std::move(queue));
  }
  // Larger merges after batches, as for an offline import.
  static void set_large_merges(Store& store, bool on) { store.writer_state_.large_merges_ = on; }
};

}  // namespace kavro
