// Filing the headers of the events stored before the headers file existed:
// where filing starts, its turns down to the first record, and what a reopening
// resumes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/endian.h"
#include "headers/headers.h"
#include "store/old_headers.h"
#include "store/store.h"
#include "support/headers_db.h"
#include "support/store_access.h"
#include "tables/tables.h"

namespace kavro {
namespace {

using test::expected_header;
using test::record_for;

struct FilingDb : test::HeadersDb {
  std::shared_ptr<HeadersFile> file;
  // Opens a new headers file and starts filing as the store's open does.
  void start_filing() {
    auto o = open(true);
    ASSERT_TRUE(o);
    ASSERT_FALSE(o->reused);
    file = o->file;
    StoreTestAccess::set_headers(*store, file);
    ASSERT_TRUE(init_headers_below(*store, true, false).ok());
  }
  std::optional<uint64_t> headers_below() {
    auto v = meta(meta_key::headers_below);
    if (!v) return std::nullopt;
    return read_u64be(*v);
  }
  bool turn() {
    auto r = file_old_headers(*store);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() && *r;
  }
};

std::vector<std::pair<uint64_t, Bytes>> records_from(uint64_t first, uint64_t last) {
  std::vector<std::pair<uint64_t, Bytes>> out;
  for (uint64_t s = first; s <= last; ++s) out.emplace_back(s, record_for(s));
  return out;
}

TEST(FilingOldHeaders, NewFileOverAnEmptyStoreHasNothingToFile) {
  FilingDb db;
  db.store->side_files().set_headers_filed(false);
  db.start_filing();
  EXPECT_TRUE(db.store->side_files().headers_filed());
  EXPECT_FALSE(db.headers_below());
  EXPECT_FALSE(db.turn());
}

TEST(FilingOldHeaders, NoHeadersFileFilesNothing) {
  FilingDb db;
  db.put_records(records_from(1, 3));
  db.put_meta(meta_key::headers_below, u64be(4));
  EXPECT_FALSE(db.turn());
  EXPECT_EQ(db.headers_below(), 4u);
}

TEST(FilingOldHeaders, HeadersBelowAboveEveryRecordStartsAtTheLast) {
  FilingDb db;
  auto recs = records_from(1, 10);
  db.put_records(recs);
  db.start_filing();
  EXPECT_EQ(db.headers_below(), 11u);  // next_seq
  EXPECT_FALSE(db.store->side_files().headers_filed());
  db.put_meta(meta_key::headers_below, u64be(1'000'000));
  EXPECT_FALSE(db.turn());
  EXPECT_TRUE(db.store->side_files().headers_filed());
  EXPECT_FALSE(db.headers_below());
  for (const auto& [seq, rec] : recs) EXPECT_EQ(db.file->read(seq), expected_header(rec)) << seq;
}

TEST(FilingOldHeaders, TurnsOf4096DownToTheFirstRecord) {
  FilingDb db;
  auto recs = records_from(1, 5000);
  db.put_records(recs);
  db.start_filing();
  ASSERT_EQ(db.headers_below(), 5001u);

  EXPECT_TRUE(db.turn());
  EXPECT_FALSE(db.store->side_files().headers_filed());
  EXPECT_EQ(db.headers_below(), 5001u - 4096);  // 905, the lowest visited
  EXPECT_FALSE(db.file->read(904));
  EXPECT_EQ(db.file->read(905), expected_header(recs[904].second));
  EXPECT_EQ(db.file->read(5000), expected_header(recs[4999].second));

  // 904 left, fewer than a turn: the walk ends and the mark goes.
  EXPECT_FALSE(db.turn());
  EXPECT_TRUE(db.store->side_files().headers_filed());
  EXPECT_FALSE(db.headers_below());
  for (const auto& [seq, rec] : recs) ASSERT_EQ(db.file->read(seq), expected_header(rec)) << seq;
}

TEST(FilingOldHeaders, ExactlyATurnLeavesTheMarkOnItsLowestRecord) {
  FilingDb db;
  auto recs = records_from(1, 4096);
  // The lowest record has no header: too short for the expiration it claims.
  recs[0].second = Bytes(136, '\0');
  recs[0].second[0] = '\x01';
  db.put_records(recs);
  db.start_filing();

  EXPECT_TRUE(db.turn());
  EXPECT_EQ(db.headers_below(), 1u);
  EXPECT_FALSE(db.file->read(1));
  EXPECT_EQ(db.file->read(2), expected_header(recs[1].second));

  EXPECT_FALSE(db.turn());  // nothing below 1
  EXPECT_FALSE(db.headers_below());
  EXPECT_TRUE(db.store->side_files().headers_filed());
}

TEST(FilingOldHeaders, ReopeningResumesOrNotFromTheMark) {
  FilingDb db;
  db.put_records(records_from(1, 3));
  db.start_filing();
  db.file.reset();
  StoreTestAccess::set_headers(*db.store, nullptr);

  // The file is reused: filing goes on exactly while the mark is there.
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "not marked");
    if (!marked) db.del_meta(meta_key::headers_below);
    auto o = db.open(true);
    ASSERT_TRUE(o);
    ASSERT_TRUE(o->reused);
    StoreTestAccess::set_headers(*db.store, o->file);
    ASSERT_TRUE(init_headers_below(*db.store, true, true).ok());
    EXPECT_EQ(db.store->side_files().headers_filed(), !marked);
    ASSERT_TRUE(init_headers_below(*db.store, false, true).ok());
    EXPECT_EQ(db.store->side_files().headers_filed(), !marked);
    StoreTestAccess::set_headers(*db.store, nullptr);
  }
}

}  // namespace
}  // namespace kavro
