// Opens a store in a test's directory the way the relay lays it out: "main"
// in the directory, "bodies" below it, every table, and the filed index
// changes replayed into the memtable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "record/record.h"

namespace kavro {

class Store;

inline constexpr uint64_t kTestMapSize = uint64_t{256} << 20;

// Aborts the test binary when the store can't be opened.
std::shared_ptr<Store> open_test_store(const std::filesystem::path& dir, uint64_t map_size = kTestMapSize);

// Gives a store of open_test_store the events' headers file that the
// relay's stores have, with every stored record's header filed; records
// stored later get theirs as they go in. Aborts when that fails.
void give_headers_file(Store& store, const std::filesystem::path& dir);

// Inserts the records in one transaction as of `at`, each expected to be
// stored; their seqs in order.
std::vector<uint64_t> store_records(Store& store, const std::vector<Bytes>& records, uint32_t at);

// Takes the stored event out of the indexes and lists it in unlinked, in a
// write transaction of its own, as a removal does.
void unlink_event(Store& store, uint64_t seq);

// From now on the store's readers take the event as hidden by a queued
// deletion (the only one the store's matcher then holds).
void hide_event(Store& store, uint64_t seq);

}  // namespace kavro
