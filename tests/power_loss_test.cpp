// Crashes of the machine: LMDB runs without syncing, and what survives rests
// on the last checkpoint, put back at the next opening under another boot id.
// Cases where the files beside the environments must agree with the
// checkpoint put back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "deletions/filter.h"
#include "headers/headers.h"
#include "store/store.h"
#include "support/crash_image.h"
#include "support/events.h"
#include "support/fake_host.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using test::DirImage;

constexpr uint64_t kMap = uint64_t{64} << 20;

std::string hex_of(std::string_view bytes) {
  return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

InsertOutcome insert(Store& store, const Bytes& record) {
  WriteTxn w = must(store.begin_write());
  std::vector<uint64_t> removed;
  InsertOutcome o = store.insert(w, record, nullptr, unix_now(), removed);
  must(w.commit());
  return o;
}

// After the machine went down, opening puts the checkpoint back, and the seqs
// after it are handed out again, to other events. A deletion filter file saved
// after that checkpoint vouches for those seqs all the same: once a deletion
// has taken one of them, no later opening may trust the file for it.
TEST(PowerLoss, ADeletionStoredAfterARestoreStillRefusesWhatItNamesAfterTheNextOpening) {
  ScratchDir tmp;
  const std::string dir = (tmp.path() / "db").string();
  FakeHost host("boot-A");
  auto open = [&] { return must(Store::open(dir, kMap, {}, Store::OpenMode::writable, host)); };
  Author a;
  const Bytes held = make_record(a, 1, 1'700'000'100, {}, "deleted before it comes");
  const std::string held_id(reinterpret_cast<const char*>(view_of(held).id()), 32);
  const Bytes deletion = make_record(a, 5, 1'700'000'200, {{"e", hex_of(held_id)}});
  // The store's id is in the checkpoints from here on: the filter file is
  // this database's.
  must(open()->close());
  {
    auto store = open();
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(insert(*store, make_record(a, 1, 1'700'000'000 + i, {}, "note")).code, InsertOutcome::stored);
    // As a stopping writer saves it just before its last checkpoint, which
    // the machine going down then cuts short.
    save_deletion_filter(*store->deletion_filter, dir + "/deletions.bloom", 11);
  }
  host.boot = "boot-B";
  {
    auto store = open();
    const InsertOutcome o = insert(*store, deletion);
    EXPECT_EQ(o.code, InsertOutcome::stored);
    EXPECT_EQ(o.seq, 1u) << "the checkpoint taken as the store opened was not put back";
  }  // gone without saving the filter, as when killed
  auto store = open();
  EXPECT_EQ(insert(*store, held).code, InsertOutcome::deleted);
  EXPECT_STORE_OK(store);
}

// A header slot is 72 bytes, so some straddle two pages of the headers file.
// Clearing one after a checkpoint (its event's record removed) and crashing
// may leave either page on disk; once the checkpoint is put back the event
// is there again, and its slot must read as its header or as none.
TEST(PowerLoss, AClearedHeaderAcrossTwoPagesReadsWholeOrNotAtAllAfterARestore) {
  constexpr uint64_t kSeq = 56;  // bytes 4032 to 4103 of the file
  static_assert(kSeq * kHeaderSize < test::kImagePage && (kSeq + 1) * kHeaderSize > test::kImagePage);
  ScratchDir tmp;
  const fs::path dir = tmp.path() / "db";
  FakeHost host("boot-A");
  StoreSettings one_version;
  one_version.history_max_versions = 1;
  auto open = [&] { return must(Store::open(dir.string(), kMap, one_version, Store::OpenMode::writable, host)); };
  Author a;
  const Bytes first = make_record(a, 0, 1'700'000'100, {}, "first profile");
  const Bytes second = make_record(a, 0, 1'700'000'200, {}, "second profile");
  const std::string address = *Record::replaceable_address(view_of(first));
  DirImage synced, later;
  {
    auto store = open();
    for (uint64_t i = 1; i < kSeq; ++i) insert(*store, make_record(a, 1, 1'700'000'000 + i, {}, "note"));
    ASSERT_EQ(insert(*store, first).seq, kSeq);
    must(store->close());
    synced = test::capture_dir(dir);
    // The second version trims the first; its record goes and its header is cleared.
    ASSERT_EQ(insert(*store, second).code, InsertOutcome::stored);
    EXPECT_GE(must(store->remove_records_turn()), 1u);
    later = test::capture_dir(dir);
  }
  const uint64_t page = kSeq * kHeaderSize / test::kImagePage;
  for (int mix = 0; mix < 4; ++mix) {
    SCOPED_TRACE("page " + std::to_string(page) + (mix & 1 ? " new" : " old") + ", the next" +
                 (mix & 2 ? " new" : " old"));
    DirImage image = later;
    test::FileImage& headers = image.at(std::string(kHeadersFileName));
    for (uint64_t p : {page, page + 1}) {
      const bool take_new = mix & (p == page ? 1 : 2);
      const test::FileImage& from = take_new ? later.at(std::string(kHeadersFileName))
                                             : synced.at(std::string(kHeadersFileName));
      headers.pages.erase(p);
      if (auto it = from.pages.find(p); it != from.pages.end()) headers.pages.insert(*it);
    }
    test::write_dir(image, dir);
    host.boot = "boot-B" + std::to_string(mix);
    auto store = open();
    Txn txn = must(store->begin_read());
    EXPECT_EQ(must(store->current_version_of(txn, address)), kSeq) << "the checkpoint was not put back";
    EXPECT_STORE_OK(store);
  }
}

}  // namespace
}  // namespace kavro
