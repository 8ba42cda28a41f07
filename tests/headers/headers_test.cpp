/*
 * Tests which records have a header, the 72-byte slot a header is encoded into, and the sparse
 * file that keeps one slot per sequence number. Records go through Header::of_record and are
 * compared with helpers that work from the same bytes; file tests also look at the disk with stat,
 * pread and truncate, going around HeadersFile. The id in the database's metadata must match the
 * one in slot 0, and that match decides whether an open reuses the file, recreates it or gives
 * none. The last test runs readers against a live writer on a single slot.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/endian.h"
#include "headers/headers.h"
#include "record/record.h"
#include "support/headers_db.h"
#include "tables/tables.h"

namespace kavro {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// ---- fixtures ----

using test::expected_header;
using test::record_for;
using Db = test::HeadersDb;

// A header with every word nonzero and distinct from `other_fill`'s.
Header filled_header(uint8_t fill) {
  Header h;
  h.id.fill(fill);
  h.pubkey.fill(static_cast<uint8_t>(fill + 1));
  h.created_at = 0x01010101u * fill;
  h.expiration = 0x01010101u * static_cast<uint8_t>(fill + 2);
  return h;
}

struct FileStat {
  uint64_t size = 0;
  uint64_t allocated = 0;
};
FileStat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512};
}

// Reads slot 0 straight from disk. The checks are EXPECTs because ASSERT needs a void function; if
// the file is short, the unread bytes stay zero.
std::string first_slot(const std::string& path) {
  std::string b(kHeaderSize, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  ::close(fd);
  return b;
}

std::string file_header_for(uint64_t id) {
  std::string b(kHeaderSize, '\0');
  std::memcpy(b.data(), "kavrohdr", 8);
  // Little-endian, while the metadata holds the same id big-endian: 0x0102030405060708 is stored
  // as 08 07 06 05 04 03 02 01. The bytes after it stay zero.
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<char>(id >> (8 * i));
  return b;
}

// ---- which records have a header ----

TEST(HeaderRule, EncodedRecordsGiveTheDecodersFields) {
  struct Case {
    const char* what;
    TagList tags;
    uint32_t expiration;
  };
  // An expiration word of 0 means the record has none, so a tag that says 0 must become 1 to stay
  // distinguishable.
  const std::vector<Case> cases = {
      {"no expiration", {}, 0},
      {"expiration 0 is kept as 1, already expired", {{"expiration", "0"}}, 1},
      {"an expiration", {{"expiration", "1700000500"}}, 1700000500},
      {"with other tags", {{"p", std::string(64, 'a')}, {"expiration", "4294967295"}}, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes rec = record_for(42, c.tags);
    auto h = Header::of_record(rec);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, expected_header(rec));
    EXPECT_EQ(h->expiration, c.expiration);
    EXPECT_EQ(Header::decode(h->encode().data()), *h);
  }
}

TEST(HeaderRule, ShortRecords) {
  struct Case {
    size_t size;
    uint8_t flags;
    bool has_header;
  };
  // Without flags 135 bytes are enough. Flag 1 adds a four-byte expiration, 135 + 4 = 139, so 136
  // to 138 are cut inside that field and must give no header.
  const std::vector<Case> cases = {
      {134, 0, false}, {135, 0, true}, {135, 1, false}, {136, 1, false},
      {137, 1, false}, {138, 1, false}, {139, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, flags {}", c.size, c.flags));
    Bytes rec(c.size, '\x07');
    rec[0] = static_cast<char>(c.flags);
    auto h = Header::of_record(rec);
    ASSERT_EQ(h.has_value(), c.has_header);
    if (h && c.flags) {
      EXPECT_EQ(h->expiration, 0x07070707u);
    }
  }
}

TEST(HeaderRule, SlotLayout) {
  Header h = filled_header(3);
  h.created_at = 0x11223344;
  h.expiration = 0x55667788;
  auto b = h.encode();
  EXPECT_EQ(std::memcmp(b.data(), h.id.data(), 32), 0);
  EXPECT_EQ(std::string(b.data() + 32, 8), std::string("\x44\x33\x22\x11\x88\x77\x66\x55", 8));
  EXPECT_EQ(std::memcmp(b.data() + 40, h.pubkey.data(), 32), 0);
}

// ---- the file ----

TEST(HeadersFile, GrowsIn64MiBStepsSparsely) {
  Db db;
  auto f = db.open_writable();
  ASSERT_TRUE(f);
  const Header h = filled_header(9);
  struct Step {
    uint64_t seq;
    uint64_t size_after;
  };
  // The steps share one file, so its size never shrinks. Slot n starts at byte 72n: slot 932,067
  // starts at 67,108,824 and ends at 67,108,896, past 67,108,864 (64 MiB), so it needs a second
  // step. Slot 2,000,000 ends at 144,000,072, past 128 MiB, which takes a third.
  const std::vector<Step> steps = {
      {1, 64 * kMiB},
      {932'066, 64 * kMiB},   // ends at 67,108,824
      {932'067, 128 * kMiB},  // ends past 64 MiB
      {2'000'000, 192 * kMiB},
      {kLastHeaderSeq, kHeadersMaxSize},
      {kLastHeaderSeq + 1, kHeadersMaxSize},  // no room: skipped
      {0, kHeadersMaxSize},                    // slot 0 is the file header
  };
  EXPECT_EQ(f->size(), 64 * kMiB);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seq);
    // A sequence number without a slot is skipped with an ok status, so ok() alone doesn't prove
    // that a header was stored; the reads below do.
    ASSERT_TRUE(f->write(s.seq, h).ok());
    EXPECT_EQ(f->size(), s.size_after);
    EXPECT_EQ(stat_of(db.path()).size, s.size_after);
  }
  EXPECT_EQ(kLastHeaderSeq, 954'437'175u);
  // Only blocks that were written take up space, which needs a file system that supports holes.
  EXPECT_LT(stat_of(db.path()).allocated, 64 * kMiB);
  for (uint64_t seq : {uint64_t{1}, uint64_t{932'066}, uint64_t{932'067}, uint64_t{2'000'000}, kLastHeaderSeq}) {
    EXPECT_EQ(f->read(seq), h) << seq;
  }
  EXPECT_FALSE(f->read(kLastHeaderSeq + 1));
  EXPECT_FALSE(f->read(0));
  // The product wraps round to 56, a byte inside slot 0, so a bounds check on the product alone
  // would let this through.
  EXPECT_FALSE(f->read(UINT64_MAX / 72 + 1));  // seq * 72 overflows
  EXPECT_TRUE(f->write(UINT64_MAX, h).ok());
  EXPECT_EQ(first_slot(db.path()).substr(0, 8), "kavrohdr");
}

TEST(HeadersFile, EmptyAndClearedSlotsReadNone) {
  Db db;
  auto f = db.open_writable();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->read(5));  // within the file, never written
  EXPECT_FALSE(f->read(932'067));  // beyond it
  const Header h = filled_header(1);
  ASSERT_TRUE(f->write(5, h).ok());
  ASSERT_TRUE(f->write(6, h).ok());
  EXPECT_EQ(f->read(5), h);
  f->clear(5);
  EXPECT_FALSE(f->read(5));
  EXPECT_EQ(f->read(6), h);  // the neighbour stays
  // Clearing beyond the file or slot 0 changes nothing.
  f->clear(3'000'000);
  f->clear(0);
  f->clear(kLastHeaderSeq + 1);
  EXPECT_EQ(f->size(), 64 * kMiB);
  EXPECT_EQ(stat_of(db.path()).size, 64 * kMiB);
  EXPECT_EQ(first_slot(db.path()).substr(0, 8), "kavrohdr");
  ASSERT_TRUE(f->flush().ok());
}

TEST(HeadersFile, FreshOpenTiesTheFileToTheDatabase) {
  Db db;
  auto o = db.open(true);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->reused);
  auto id = db.meta(meta_key::headers_id);
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 8u);
  EXPECT_EQ(first_slot(db.path()), file_header_for(load_u64be(id->data())));
  EXPECT_EQ(stat_of(db.path()).size, 64 * kMiB);
  o.reset();
  auto again = db.open(true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(db.meta(meta_key::headers_id), id);
}

// Tries both missing parts in turn: first no id, then an id without a file. Neither open may
// create the file, and the first may not store an id either.
TEST(HeadersFile, ReadOnlyOpenWithoutIdOrFileGivesNone) {
  Db db;
  auto o = db.open(false);
  EXPECT_FALSE(o);
  EXPECT_FALSE(db.meta(meta_key::headers_id));
  EXPECT_FALSE(std::filesystem::exists(db.path()));
  db.put_meta(meta_key::headers_id, u64be(77));
  EXPECT_FALSE(db.open(false));
  EXPECT_FALSE(std::filesystem::exists(db.path()));
}

TEST(HeadersFile, AnotherIdRecreatesOnlyWhenWritable) {
  Db db;
  const Header h = filled_header(4);
  {
    auto f = db.open_writable();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(1'000'000, h).ok());  // grows to 128 MiB
  }
  const std::string old_first = first_slot(db.path());
  db.put_meta(meta_key::headers_id, u64be(0x0102030405060708));

  EXPECT_FALSE(db.open(false));
  EXPECT_EQ(first_slot(db.path()), old_first);
  EXPECT_EQ(stat_of(db.path()).size, 128 * kMiB);

  auto o = db.open(true);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->reused);
  EXPECT_EQ(first_slot(db.path()), file_header_for(0x0102030405060708));
  // Recreating drops the old length too: slot 1,000,000 starts at byte 72,000,000, now beyond the
  // end, so its old header can't come back.
  EXPECT_EQ(stat_of(db.path()).size, 64 * kMiB);
  EXPECT_FALSE(o->file->read(1'000'000));
}

TEST(HeadersFile, DamagedFileHeadersAreRecreated) {
  struct Case {
    const char* what;
    std::string contents;
  };
  // The id is in the metadata before the open, so each refusal comes from the contents: no bytes
  // at all, a right magic cut off after 8 bytes, or a full slot with the wrong magic.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"shorter than a slot", std::string("kavrohdr", 8)},
      {"wrong magic", std::string(kHeaderSize, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Db db;
    db.put_meta(meta_key::headers_id, u64be(5));
    {
      int fd = ::open(db.path().c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.contents.data(), c.contents.size()), static_cast<ssize_t>(c.contents.size()));
      ::close(fd);
    }
    EXPECT_FALSE(db.open(false));
    auto o = db.open(true);
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->reused);
    EXPECT_EQ(first_slot(db.path()), file_header_for(5));
  }
}

TEST(HeadersFile, SlotsMatchTheirRecordsAfterAReopen) {
  Db db;
  std::vector<std::pair<uint64_t, Bytes>> recs;
  // Odd numbers get an expiration and even ones none, so both kinds of record pass through the
  // file. Slot 932,067 makes the file grow, so the larger size must survive the reopen as well.
  for (uint64_t seq : {1, 2, 3, 500, 932'067})
    recs.emplace_back(seq, record_for(seq, seq % 2 ? TagList{{"expiration", std::to_string(seq)}} : TagList{}));
  {
    auto f = db.open_writable();
    ASSERT_TRUE(f);
    for (const auto& [seq, rec] : recs) ASSERT_TRUE(f->write(seq, *Header::of_record(rec)).ok());
    ASSERT_TRUE(f->flush().ok());
  }
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    auto o = db.open(writable);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->reused);
    EXPECT_EQ(o->file->size(), 128 * kMiB);
    for (const auto& [seq, rec] : recs) EXPECT_EQ(o->file->read(seq), expected_header(rec)) << seq;
    EXPECT_FALSE(o->file->read(4));
  }
}

// The reader is opened while the file is 64 MiB long and is never reopened. Slot 2,000,000 is
// beyond the end at first and readable once the writer has grown the file to 192 MiB, so the
// reader must pick up the new length by itself.
TEST(HeadersFile, ReadOnlyReaderSeesLaterAppends) {
  Db db;
  auto w = db.open_writable();
  ASSERT_TRUE(w);
  auto r = db.open(false);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->file->writable());
  const Header a = filled_header(1), b = filled_header(2);
  EXPECT_FALSE(r->file->read(7));
  ASSERT_TRUE(w->write(7, a).ok());
  EXPECT_EQ(r->file->read(7), a);
  EXPECT_FALSE(r->file->read(2'000'000));
  ASSERT_TRUE(w->write(2'000'000, b).ok());
  EXPECT_EQ(r->file->read(2'000'000), b);
  EXPECT_EQ(r->file->size(), 192 * kMiB);
  w->clear(7);
  EXPECT_FALSE(r->file->read(7));
}

// A writable open elsewhere truncates the file before recreating it; a reader
// that had it open must answer none, not die of SIGBUS.
TEST(HeadersFile, ReadOnlyReaderSurvivesTheFileShrinking) {
  Db db;
  auto w = db.open_writable();
  ASSERT_TRUE(w);
  auto r = db.open(false);
  ASSERT_TRUE(r);
  const Header a = filled_header(5);
  ASSERT_TRUE(w->write(3, a).ok());
  ASSERT_TRUE(w->write(2'000'000, a).ok());
  ASSERT_EQ(r->file->read(2'000'000), a);
  w.reset();  // the writer's mapping goes; only the reader remains

  ASSERT_EQ(::truncate(db.path().c_str(), 0), 0);
  EXPECT_FALSE(r->file->read(3));
  EXPECT_FALSE(r->file->read(2'000'000));
  // Extending the file fills it with zeros, so slot 3 is within the file but empty, while slot
  // 2,000,000 is still beyond the end.
  ASSERT_EQ(::truncate(db.path().c_str(), 64 * kMiB), 0);
  EXPECT_FALSE(r->file->read(3));
  EXPECT_FALSE(r->file->read(2'000'000));
}

// Header number n: every word of it says n, so a mix of two is seen at once.
Header numbered_header(uint64_t n) {
  Header h;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(h.id.data() + 8 * i, &n, 8);
    const uint64_t inv = ~n;
    std::memcpy(h.pubkey.data() + 8 * i, &inv, 8);
  }
  // The low and high halves of n go into the two 32-bit fields; the XOR keeps a high half of zero
  // from giving an expiration of 0.
  h.created_at = static_cast<uint32_t>(n);
  h.expiration = static_cast<uint32_t>(n >> 32) ^ 0x5a5a5a5au;
  return h;
}

// Readers on other threads and in other processes meet slots while they are
// written and cleared (filing turns write slots of visible events): they must
// see a whole header or none, never a mix.
TEST(HeadersFile, ReadersNeverSeeAPartlyWrittenSlot) {
  Db db;
  auto w = db.open_writable();
  ASSERT_TRUE(w);
  auto r = db.open(false);
  ASSERT_TRUE(r);
  constexpr uint64_t kSeq = 10;
  std::atomic<bool> done{false};
  struct Count {
    std::atomic<uint64_t> bad{0}, seen{0};
  } mapped, file;
  auto reader = [&](const HeadersFile& f, Count& c) {
    while (!done.load(std::memory_order_relaxed)) {
      auto h = f.read(kSeq);
      if (!h) continue;
      // The first 8 id bytes name the header, and rebuilding it from that number gives what all
      // its other bytes must be. Empty reads were skipped above, since none is a right answer for
      // a cleared slot.
      uint64_t n;
      std::memcpy(&n, h->id.data(), 8);
      if (*h != numbered_header(n)) c.bad.fetch_add(1);
      c.seen.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  readers.emplace_back(reader, std::cref(*w), std::ref(mapped));
  readers.emplace_back(reader, std::cref(*w), std::ref(mapped));
  readers.emplace_back(reader, std::cref(*r->file), std::ref(file));
  // On a busy machine the readers may start late: write on until both kinds
  // have read a fair number of headers, within a time bound.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A failed write ends the loop through this flag, not an ASSERT: returning early would destroy
  // joinable threads, which terminates the process.
  bool ok = true;
  for (uint64_t n = 1; ok; ++n) {
    // The shift binds first and puts n into the upper half too, so both 32-bit fields change with
    // each write: n = 1 gives 0x0000010000000001, halves 1 and 0x100.
    ok = w->write(kSeq, numbered_header(n | n << 40)).ok();
    if (n % 3 == 0) w->clear(kSeq);
    // The first chance to stop is n = 300,032 (293 * 1024), so the time bound can't cut the run
    // below 300,000 writes.
    if (n % 1024 == 0 && n >= 300'000 &&
        ((mapped.seen.load() >= 1000 && file.seen.load() >= 1000) || std::chrono::steady_clock::now() > give_up))
      break;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(mapped.bad.load(), 0u) << "of " << mapped.seen.load();
  EXPECT_EQ(file.bad.load(), 0u) << "of " << file.seen.load();
  // Without these two checks, a run in which no reader ever met a header would pass with zero bad
  // ones.
  EXPECT_GT(mapped.seen.load(), 0u);
  EXPECT_GT(file.seen.load(), 0u);
}

}  // namespace
}  // namespace kavro
