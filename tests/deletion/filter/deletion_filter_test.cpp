// The deletion filter: its bits and hashing, the keys stored deletions add and
// the checks ask about, its file (saving, loading, files that must not be
// trusted), and the catch-up over the kinds index at open.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deletion/filter/filter.h"
#include "event/event.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "record/tag_value.h"
#include "store/deletion_catch_up.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fail_at.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"
#include "support/store_access.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using namespace std::string_literals;

// ---- fixtures ----

const std::string kAuthor = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kOther = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";

std::string hex_id(uint64_t n) { return fmt::format("{:064x}", n); }

std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  hex_decode_into(out, hex);
  return out;
}

Event make_event(uint16_t kind, TagList tags, uint64_t n = 1, const std::string& pubkey = kAuthor) {
  Event e;
  e.id = hex_id(n + 0xabc000);
  e.pubkey = pubkey;
  e.sig = std::string(128, 'a');
  e.created_at = 1700000000 + n;
  e.kind = kind;
  e.tags = std::move(tags);
  return e;
}

std::vector<std::string> keys_of(const Event& e) {
  Bytes record = Record::encode(e, kNoAnalysis);
  auto view = Record::decode_header(record);
  EXPECT_TRUE(view.has_value());
  if (!view) return {};
  return deletion_filter_keys_of(*view);
}

// The words that are not zero, by index.
std::map<uint64_t, uint64_t> nonzero_words(const DeletionFilter& f) {
  std::map<uint64_t, uint64_t> out;
  for (uint64_t i = 0; i < DeletionFilter::kWords; ++i)
    if (uint64_t w = f.word(i)) out.emplace(i, w);
  return out;
}

// Which pages of the words' mapping are backed, as the kernel tells. Asked
// before anything reads the words: a read maps the zero page, which counts.
std::vector<bool> backed(const DeletionFilter& f) {
  constexpr size_t kPages = DeletionFilter::kWords * 8 / 4096;
  std::vector<unsigned char> in(kPages);
  EXPECT_EQ(::mincore(const_cast<void*>(f.mapping_for_test()), DeletionFilter::kWords * 8, in.data()), 0)
      << std::strerror(errno);
  std::vector<bool> out(kPages);
  for (size_t p = 0; p < kPages; ++p) out[p] = in[p] & 1;
  return out;
}

uint64_t backed_pages(const DeletionFilter& f) {
  const auto b = backed(f);
  return static_cast<uint64_t>(std::count(b.begin(), b.end(), true));
}

// The words that are not zero, read from the backed pages alone: the others
// are zero, and reading them would cost a fault each.
std::map<uint64_t, uint64_t> nonzero_backed_words(const DeletionFilter& f) {
  std::map<uint64_t, uint64_t> out;
  const auto b = backed(f);
  for (uint64_t p = 0; p < b.size(); ++p) {
    if (!b[p]) continue;
    for (uint64_t i = p * 512; i < (p + 1) * 512; ++i)
      if (uint64_t w = f.word(i)) out.emplace(i, w);
  }
  return out;
}

std::string read_at(const std::filesystem::path& p, uint64_t at, size_t n) {
  std::string out(n, '\0');
  int fd = ::open(p.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  ::close(fd);
  return out;
}

void write_at(const std::filesystem::path& p, uint64_t at, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint64_t le64_at(std::string_view bytes, size_t at) {
  uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

// A ready filter holding `n` distinct keys.
std::unique_ptr<DeletionFilter> filled(uint64_t n) {
  auto f = std::make_unique<DeletionFilter>();
  for (uint64_t i = 0; i < n; ++i) f->insert("key " + std::to_string(i));
  f->set_ready();
  return f;
}

// ---- the bits ----

TEST(DeletionFilterBits, LacksSaysNothingUntilReady) {
  DeletionFilter f;
  f.insert("added");
  for (const char* k : {"added", "never added", ""}) EXPECT_FALSE(f.lacks(k)) << k;
  f.set_ready();
  EXPECT_FALSE(f.lacks("added"));
  EXPECT_TRUE(f.lacks("never added"));
  EXPECT_TRUE(f.lacks(""));
}

TEST(DeletionFilterBits, EveryAdditionCounts) {
  DeletionFilter f;
  f.insert("a");
  f.insert("a");
  f.insert("b");
  EXPECT_EQ(f.keys(), 3u);
  f.mark("the database's mark");
  EXPECT_EQ(f.keys(), 3u);
  EXPECT_TRUE(f.holds("the database's mark"));
}

// The bits a key sets, worked out from its SHA-256 as the file format lays them out.
std::map<uint64_t, uint64_t> expected_bits(std::string_view key) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  uint64_t h0 = 0, h1 = 0;
  for (int i = 7; i >= 0; --i) {
    h0 = (h0 << 8) | d[i];
    h1 = (h1 << 8) | d[8 + i];
  }
  const uint64_t block = h0 % 4194304;
  std::map<uint64_t, uint64_t> words;
  for (int i = 0; i < 7; ++i) {
    const uint64_t s = (h1 >> (9 * i)) & 511;
    words[block * 8 + (s >> 6)] |= uint64_t{1} << (s & 63);
  }
  return words;
}

TEST(DeletionFilterBits, AKeySetsTheBitsOfItsDigestWithinOneBlock) {
  DeletionFilter f;
  std::map<uint64_t, uint64_t> want;
  for (std::string key : {"x"s, std::string(34, '\xff'), tags_key("e", std::string(33, '\x01'), 5)}) {
    f.insert(key);
    auto bits = expected_bits(key);
    ASSERT_EQ(bits.begin()->first / 8, bits.rbegin()->first / 8);
    for (auto [i, w] : bits) want[i] |= w;
  }
  // A scan of all 2^25 words: no bit lands anywhere else.
  EXPECT_EQ(nonzero_words(f), want);
}

// Whether all of the key's bits are among the filter's words, read word by word.
bool bits_present(const DeletionFilter& f, std::string_view key) {
  for (auto [i, w] : expected_bits(key))
    if ((f.word(i) & w) != w) return false;
  return true;
}

// The filter answers untouched pages without reading them: a key in a page no
// key wrote, one beside a stored key in its page, and every stored key, in a
// filter built by inserts and in one loaded from its file.
TEST(DeletionFilterBits, KeysAnswerFromTheirBitsWhetherTheirPageWasWrittenOrNot) {
  auto f = std::make_unique<DeletionFilter>();
  std::vector<std::string> stored;
  for (int i = 0; i < 200; ++i) stored.push_back("stored " + std::to_string(i));
  for (const auto& k : stored) f->insert(k);
  f->mark("the database's mark");
  f->set_ready();
  const auto page_of = [](std::string_view key) { return expected_bits(key).begin()->first / 512; };
  std::set<uint64_t> written;
  for (const auto& k : stored) written.insert(page_of(k));
  written.insert(page_of("the database's mark"));
  std::string untouched, beside;
  for (int i = 0; untouched.empty() || beside.empty(); ++i) {
    std::string k = "probe " + std::to_string(i);
    if (!written.contains(page_of(k))) {
      if (untouched.empty()) untouched = k;
    } else if (beside.empty()) {
      beside = k;
    }
  }
  const std::string tmp_file = ::testing::TempDir() + "deletion_filter_pages.bloom";
  save_deletion_filter(*f, tmp_file, 7);
  auto loaded = std::make_unique<DeletionFilter>();
  ASSERT_EQ(loaded->load(tmp_file), 7u);
  loaded->set_ready();
  std::filesystem::remove(tmp_file);
  for (const DeletionFilter* g : {f.get(), loaded.get()}) {
    for (const auto& k : stored) {
      EXPECT_TRUE(g->holds(k)) << k;
      EXPECT_FALSE(g->lacks(k)) << k;
    }
    EXPECT_TRUE(g->holds("the database's mark"));
    EXPECT_FALSE(g->holds(untouched));
    EXPECT_TRUE(g->lacks(untouched));
    EXPECT_EQ(g->holds(beside), bits_present(*g, beside)) << beside;
    EXPECT_EQ(g->lacks(beside), !bits_present(*g, beside)) << beside;
  }
}

// ---- keys ----

TEST(DeletionFilterKeys, WhatDeletionsAddIsWhatTheChecksAskAbout) {
  const std::string target = hex_id(77);
  const std::string address = "30023:" + kOther + ":my article";
  const std::string vanish_key = bytes_of_hex(kAuthor) + "\x00\x3e"s;
  // The checks' own keys, built from the event's id and from the addressable
  // event the address names, as the insert builds it.
  const std::string by_id = tags_key("e", "\x01"s + bytes_of_hex(target), 5);
  const Bytes article = Record::encode(make_event(30023, {{"d", "my article"}}, 2, kOther), kNoAnalysis);
  const std::string by_address = tags_key("a", *Record::address_value_key(*Record::decode_header(article)), 5);
  const std::string by_text = tags_key("e", TagValue::key_from_text("not an id"), 5);
  ASSERT_EQ(vanish_key.size(), 34u);

  struct Case {
    const char* name;
    Event event;
    std::set<std::string> keys;
  };
  const Case cases[] = {
      {"kind 5 names an id and an address",
       make_event(5, {{"e", target}, {"a", address}, {"p", kOther}, {"k", "1"}}),
       {by_id, by_address}},
      {"only tags named exactly e or a",
       make_event(5, {{"ea", target}, {"E", target}, {"p", target}, {"e"}}), {}},
      {"an e tag that is no id", make_event(5, {{"e", "not an id"}}), {by_text}},
      {"kind 62 adds its author's vanish key", make_event(62, {{"relay", "ALL_RELAYS"}, {"e", target}}),
       {vanish_key}},
      {"other kinds add nothing", make_event(1, {{"e", target}, {"a", address}}), {}},
      {"nor does a reaction", make_event(7, {{"e", target}, {"p", kOther}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = keys_of(c.event);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), c.keys);
    EXPECT_EQ(keys.size(), c.keys.size());

    DeletionFilter f;
    for (const auto& k : keys) f.insert(k);
    f.set_ready();
    for (const auto& k : c.keys) EXPECT_FALSE(f.lacks(k));
    for (const auto& k : {by_id, by_address, vanish_key}) {
      if (!c.keys.count(k)) {
        EXPECT_TRUE(f.lacks(k));
      }
    }
  }
}

TEST(DeletionFilterKeys, TheMarkIsNoKeyAnyCheckBuilds) {
  const std::string mark = deletion_filter_mark(std::string(16, '\x01'));
  EXPECT_EQ(static_cast<unsigned char>(mark[0]), 0xFF);
  EXPECT_NE(mark.size(), 34u);
  EXPECT_NE(mark, deletion_filter_mark(std::string(16, '\x02')));
}

// ---- the file ----

class DeletionFilterFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "deletions.bloom"; }
  std::filesystem::path tmp() const { return dir.path() / "deletions.tmp"; }
  ScratchDir dir;
};

TEST_F(DeletionFilterFile, SavedFileIsSparseAndLoadsBackWordForWord) {
  auto f = filled(20);
  save_deletion_filter(*f, file().string(), 42);
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(tmp()));
  EXPECT_EQ(std::filesystem::file_size(file()), 268435496u);

  const std::string header = read_at(file(), 0, 40);
  EXPECT_EQ(header.substr(0, 8), "KRRDEL02");
  EXPECT_EQ(le64_at(header, 8), 2147483648u);
  EXPECT_EQ(le64_at(header, 16), 7u);
  EXPECT_EQ(le64_at(header, 24), 42u);
  EXPECT_EQ(le64_at(header, 32), 20u);
  const auto words = nonzero_backed_words(*f);
  std::set<uint64_t> blocks = {0};  // the header's
  for (auto [i, w] : words) {
    EXPECT_EQ(le64_at(read_at(file(), 40 + 8 * i, 8), 0), w) << "word " << i;
    blocks.insert((40 + 8 * i) / 4096);
  }
  // Only the file blocks holding set bits take disk space (in the file
  // system's own blocks).
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  const uint64_t fs_block = std::max<uint64_t>(4096, uint64_t(st.st_blksize));
  EXPECT_LE(uint64_t(st.st_blocks) * 512, (blocks.size() + 8) * fs_block);

  DeletionFilter back;
  EXPECT_EQ(back.load(file().string()), 42u);
  EXPECT_TRUE(back.loaded());
  EXPECT_FALSE(back.ready());
  EXPECT_EQ(back.keys(), 20u);
  EXPECT_EQ(nonzero_backed_words(back), words);
}

TEST_F(DeletionFilterFile, AnUnreadyFilterWritesNothing) {
  write_file(file(), "the previous file");
  DeletionFilter f;
  f.insert("k");
  save_deletion_filter(f, file().string(), 5);
  EXPECT_EQ(test::read_bytes(file()), "the previous file");
  EXPECT_FALSE(std::filesystem::exists(tmp()));
}

TEST_F(DeletionFilterFile, AFailedSaveLeavesThePreviousFile) {
  write_file(file(), "the previous file");
  std::filesystem::create_directory(tmp());  // the temporary file can't be made
  save_deletion_filter(*filled(3), file().string(), 5);
  EXPECT_EQ(test::read_bytes(file()), "the previous file");
}

TEST_F(DeletionFilterFile, NoFileGivesAnEmptyFilter) {
  DeletionFilter f;
  EXPECT_EQ(f.load(file().string()), std::nullopt);
  EXPECT_FALSE(f.loaded());
  EXPECT_EQ(f.keys(), 0u);
}

// A file that is not this filter's, or can't be read whole, leaves the filter
// empty, so that the catch-up rebuilds it from 1; none keeps the store shut.
TEST_F(DeletionFilterFile, FilesThatAreNotTrustedLeaveTheFilterEmpty) {
  save_deletion_filter(*filled(20), file().string(), 42);
  const uint64_t size = DeletionFilter::kFileSize;
  // Changed in place, the file staying sparse: header fields first (each put
  // back after), then cuts from the longest to the shortest.
  struct Case {
    const char* name;
    size_t at = 0;
    std::string bytes;   // written at `at`, then put back
    uint64_t cut = 0;    // else: the length the file is cut to
  };
  auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  const Case cases[] = {
      {"another magic", 0, "KRRDEL01"},
      {"another bit count", 8, u64(uint64_t{1} << 30)},
      {"eight hashes", 16, u64(8)},
      {"one byte short", 0, "", size - 1},
      {"cut inside the words", 0, "", size / 2 + 5},
      {"the header alone", 0, "", 40},
      {"39 bytes", 0, "", 39},
      {"empty", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before;
    if (!c.bytes.empty()) {
      before = read_at(file(), c.at, c.bytes.size());
      write_at(file(), c.at, c.bytes);
    } else {
      ASSERT_EQ(::truncate(file().c_str(), static_cast<off_t>(c.cut)), 0);
    }
    DeletionFilter f;
    EXPECT_EQ(f.load(file().string()), std::nullopt);
    EXPECT_FALSE(f.loaded());
    EXPECT_EQ(f.keys(), 0u);
    // Words read before the damage showed are dropped too.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(f.holds("key " + std::to_string(i))) << i;
    if (!c.bytes.empty()) write_at(file(), c.at, before);
  }
  // The untouched file still loads: the cases above failed for their change alone.
  save_deletion_filter(*filled(20), file().string(), 42);
  DeletionFilter f;
  EXPECT_EQ(f.load(file().string()), 42u);
}

TEST_F(DeletionFilterFile, AnUnreadableFileLeavesTheFilterEmpty) {
  std::filesystem::create_directory(file());  // opens, but reads fail
  DeletionFilter f;
  EXPECT_EQ(f.load(file().string()), std::nullopt);
  EXPECT_FALSE(f.loaded());
}

// The pages of words a set of keys puts bits in.
std::set<uint64_t> pages_of(const std::vector<std::string>& keys) {
  std::set<uint64_t> pages;
  for (const auto& k : keys)
    for (auto [i, w] : expected_bits(k)) pages.insert(i / 512);
  return pages;
}

// Loading reads the same words and key count from a file whatever holds its
// zeros: holes (as saved), zeros written everywhere, or zero chunks written
// over some of the holes, the last chunk among them. Only the pages holding
// bits get backed, and a file system that can't tell holes apart (the seek
// failing, on its first or second try) is read through instead.
TEST_F(DeletionFilterFile, HolesAndWrittenZerosLoadTheSameFilterAndBackOnlyPagesWithBits) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("key " + std::to_string(i));
  auto f = filled(keys.size());
  save_deletion_filter(*f, file().string(), 99);
  const auto words = nonzero_backed_words(*f);
  const uint64_t pages = pages_of(keys).size();
  ASSERT_GT(pages, 250u);  // spread out, so a load that backed more would show
  // Saving read no page that no key wrote.
  EXPECT_EQ(backed_pages(*f), pages);

  const std::string saved = read_at(file(), 0, DeletionFilter::kFileSize);
  const std::string zeros(65536, '\0');
  struct Case {
    const char* name;
    std::function<void()> make;
    std::set<uint64_t> failed_seeks;
  };
  const Case cases[] = {
      {"holes", [] {}, {}},
      {"every zero written", [&] { write_file(file(), saved); }, {}},
      {"zero chunks over holes",
       [&] {
         for (uint64_t at = 40; at + zeros.size() <= saved.size(); at += 37 * zeros.size()) {
           if (saved.compare(at, zeros.size(), zeros) == 0) write_at(file(), at, zeros);
         }
         write_at(file(), saved.size() - zeros.size(), zeros);
       },
       {}},
      {"no holes to be told, from the start", [] {}, {1}},
      {"no hole to be told after the first data", [] {}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_deletion_filter(*f, file().string(), 99);
    c.make();
    std::optional<test::FailAt> fail;
    if (!c.failed_seeks.empty()) fail.emplace("filter.seek", c.failed_seeks);
    DeletionFilter back;
    EXPECT_EQ(back.load(file().string()), 99u);
    fail.reset();
    EXPECT_TRUE(back.loaded());
    EXPECT_EQ(back.keys(), 300u);
    EXPECT_EQ(backed_pages(back), pages);
    EXPECT_EQ(nonzero_backed_words(back), words);
  }
}

// A file of the full size ending in a hole is whole; one that ends before its
// size, even where only zeros would be, is short: refused, logged and rebuilt.
TEST_F(DeletionFilterFile, TheSizeAloneTellsAShortFile) {
  save_deletion_filter(*filled(5), file().string(), 3);
  {
    const int fd = ::open(file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const off_t data = ::lseek(fd, DeletionFilter::kFileSize - 4096, SEEK_DATA);
    const int err = errno;
    ::close(fd);
    // Where holes can be told apart, the file ends in one.
    if (data >= 0) EXPECT_LT(uint64_t(data), DeletionFilter::kFileSize);
    else EXPECT_EQ(err, ENXIO);
  }
  DeletionFilter whole;
  EXPECT_EQ(whole.load(file().string()), 3u);

  ASSERT_EQ(::truncate(file().c_str(), DeletionFilter::kFileSize - 8), 0);
  DeletionFilter cut;
  EXPECT_EQ(cut.load(file().string()), std::nullopt);
  EXPECT_FALSE(cut.loaded());
  EXPECT_EQ(cut.keys(), 0u);
  EXPECT_FALSE(cut.holds("key 0"));
  EXPECT_EQ(backed_pages(cut), 0u);

  // Cut and put back to its size with a hole: whole again.
  ASSERT_EQ(::truncate(file().c_str(), DeletionFilter::kFileSize), 0);
  DeletionFilter again;
  EXPECT_EQ(again.load(file().string()), 3u);
  EXPECT_TRUE(again.holds("key 0"));
}

// ---- the catch-up over the store ----

class DeletionCatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_test_store(dir.sub("db"));
    StoreTestAccess::set_deletion_filter(*store, std::make_shared<DeletionFilter>());
  }
  std::string path() const { return (dir.path() / "db" / "deletions.bloom").string(); }

  // Stores records and their kinds entries through the memtable in one commit.
  void store_events(const std::vector<std::pair<uint64_t, Event>>& events) {
    auto w = must(store->begin_write());
    for (const auto& [seq, e] : events) {
      must(w.txn().put(store->tables.events, key_view(native_key(seq)), Record::encode(e, kNoAnalysis)));
      store->memtable().put(2, kind_key(e.kind), IndexValue{uint32_t(e.created_at), seq}.encode(), w.commit_number());
    }
    ASSERT_TRUE(w.commit());
  }
  void put_kinds_entry(uint16_t kind, uint64_t seq, std::string_view record) {
    auto w = must(store->begin_write());
    if (!record.empty()) must(w.txn().put(store->tables.events, key_view(native_key(seq)), record));
    store->memtable().put(2, kind_key(kind), IndexValue{1700000000, seq}.encode(), w.commit_number());
    ASSERT_TRUE(w.commit());
  }
  // A fresh filter from the file, as an opening sets it up.
  void reopen_filter(std::string_view store_id, uint64_t next_seq) {
    auto filter = std::make_shared<DeletionFilter>();
    auto through = filter->load(path());
    StoreTestAccess::set_deletion_filter(*store, std::move(filter), through.value_or(1));
    settle_deletion_filter(*store, store_id, next_seq);
  }

  // As an opening sets the filter up now: the file's header read, its words
  // left for the catch-up to take.
  void keep_filter_file(std::string_view store_id, uint64_t next_seq) {
    auto filter = std::make_shared<DeletionFilter>();
    auto through = filter->open_file(path());
    StoreTestAccess::set_deletion_filter(*store, std::move(filter), through.value_or(1));
    settle_deletion_filter(*store, store_id, next_seq);
  }
  // Stores the event as the writer does, through an insert.
  void insert_event(const Event& e) {
    auto w = must(store->begin_write());
    std::vector<uint64_t> removed;
    EXPECT_EQ(store->insert(w, Record::encode(e, kNoAnalysis), nullptr, 1700000100, removed).code,
              InsertOutcome::stored);
    ASSERT_TRUE(w.commit());
  }

  ScratchDir dir;
  std::shared_ptr<Store> store;
  const std::string id_a = std::string(16, 'A');
  const std::string id_b = std::string(16, 'B');
};

TEST_F(DeletionCatchUp, SaveLoadAndCatchUpWithWhatWasStoredSince) {
  const Event del1 = make_event(5, {{"e", hex_id(1)}}, 1);
  const Event vanish = make_event(62, {{"relay", "ALL_RELAYS"}}, 2, kOther);
  const Event note = make_event(1, {{"e", hex_id(2)}}, 3);
  store_events({{1, del1}, {2, vanish}, {3, note}});

  // First start: nothing loaded, so the catch-up covers everything from 1.
  reopen_filter(id_a, 4);
  EXPECT_FALSE(store->deletions().filter()->ready());
  EXPECT_EQ(must(drain_deletion_kinds(*store)), 2u);
  ASSERT_TRUE(store->deletions().filter()->ready());
  save_deletion_filter(*store->deletions().filter(), path(), 4);

  // Stored after the save; one kind 5 dated before the others.
  const Event del2 = make_event(5, {{"a", "30023:" + kOther + ":x"}}, 0);
  const Event del3 = make_event(5, {{"e", hex_id(9)}, {"e", hex_id(10)}}, 5);
  store_events({{4, del2}, {5, del3}});

  reopen_filter(id_a, 6);
  ASSERT_TRUE(store->deletions().filter()->loaded());
  EXPECT_EQ(store->deletions().filter_from(), 4u);
  EXPECT_FALSE(store->deletions().filter()->ready());
  EXPECT_EQ(store->deletions().filter()->keys(), 2u);
  EXPECT_EQ(must(drain_deletion_kinds(*store)), 2u) << "only the deletions at or above the saved bound";
  EXPECT_EQ(store->deletions().filter()->keys(), 5u);
  for (const Event& e : {del1, vanish, del2, del3})
    for (const auto& k : keys_of(e)) EXPECT_FALSE(store->deletions().filter()->lacks(k));
  EXPECT_TRUE(store->deletions().filter()->lacks(tags_key("e", "\x01"s + bytes_of_hex(hex_id(2)), 5)));
  EXPECT_EQ(must(drain_deletion_kinds(*store)), 0u) << "a ready filter is left alone";
}

TEST_F(DeletionCatchUp, ReadyAtOpenWhenNothingWasStoredSinceTheSave) {
  store_events({{1, make_event(5, {{"e", hex_id(1)}})}});
  reopen_filter(id_a, 2);
  ASSERT_EQ(must(drain_deletion_kinds(*store)), 1u);
  save_deletion_filter(*store->deletions().filter(), path(), 2);

  reopen_filter(id_a, 2);
  EXPECT_TRUE(store->deletions().filter()->ready());
  EXPECT_EQ(store->deletions().filter()->keys(), 1u);
  EXPECT_FALSE(store->deletions().filter()->lacks(keys_of(make_event(5, {{"e", hex_id(1)}}))[0]));
}

TEST_F(DeletionCatchUp, AFileOfAnotherDatabaseIsRebuilt) {
  const Event here = make_event(5, {{"e", hex_id(1)}});
  store_events({{1, here}});
  // Another database saved a filter that lacks this one's deletion, with a
  // bound that would make it ready here at once.
  auto other = filled(10);
  other->mark(deletion_filter_mark(id_b));
  save_deletion_filter(*other, path(), 100);

  reopen_filter(id_a, 2);
  EXPECT_FALSE(store->deletions().filter()->loaded());
  EXPECT_EQ(store->deletions().filter_from(), 1u);
  EXPECT_FALSE(store->deletions().filter()->ready());
  EXPECT_EQ(must(drain_deletion_kinds(*store)), 1u);
  EXPECT_FALSE(store->deletions().filter()->lacks(keys_of(here)[0]));
  EXPECT_TRUE(store->deletions().filter()->lacks("key 3")) << "the other database's keys are gone";
  EXPECT_TRUE(store->deletions().filter()->holds(deletion_filter_mark(id_a)));

  // Saved here, it is taken back.
  save_deletion_filter(*store->deletions().filter(), path(), 2);
  reopen_filter(id_a, 2);
  EXPECT_TRUE(store->deletions().filter()->loaded());
  EXPECT_TRUE(store->deletions().filter()->ready());
}

TEST_F(DeletionCatchUp, MissingAndDamagedRecordsArePassedOver) {
  put_kinds_entry(5, 1, "");                  // no record
  put_kinds_entry(5, 2, "not a record");      // doesn't decode
  store_events({{3, make_event(5, {{"e", hex_id(1)}})}});
  reopen_filter(id_a, 4);
  EXPECT_EQ(must(drain_deletion_kinds(*store)), 1u);
  EXPECT_TRUE(store->deletions().filter()->ready());
}

// More than one batch, with values both in LMDB and in the memtable,
// interleaved: each deletion is added exactly once.
TEST_F(DeletionCatchUp, BatchesResumeAfterTheLastValue) {
  std::vector<std::pair<uint64_t, Event>> merged, kept;
  uint64_t seq = 1;
  for (uint64_t i = 0; i < 6000; ++i, ++seq) merged.emplace_back(seq, make_event(5, {{"e", hex_id(seq)}}, 2 * i));
  for (uint64_t i = 0; i < 4500; ++i, ++seq) kept.emplace_back(seq, make_event(5, {{"e", hex_id(seq)}}, 2 * i + 1));
  kept.emplace_back(seq++, make_event(62, {}, 1));
  store_events(merged);
  must(store->memtable().merge_all(*store->envs, store->tables));
  store_events(kept);

  reopen_filter(id_a, seq);
  EXPECT_EQ(must(drain_deletion_kinds(*store)), 10501u);
  EXPECT_EQ(store->deletions().filter()->keys(), 10501u);
  for (const auto& list : {merged, kept})
    for (const auto& [s, e] : list)
      for (const auto& k : keys_of(e)) ASSERT_FALSE(store->deletions().filter()->lacks(k)) << "seq " << s;
}

// Each batch starts after the last value of the one before (not from the
// start, skipping what it handled), and until the walk is over no key is
// answered absent.
TEST_F(DeletionCatchUp, OverManyBatchesEachValueIsVisitedOnceAndNothingIsAbsentBeforeTheEnd) {
  std::vector<std::pair<uint64_t, Event>> merged, kept;
  uint64_t seq = 1;
  for (uint64_t i = 0; i < 30'000; ++i, ++seq) merged.emplace_back(seq, make_event(5, {{"e", hex_id(seq)}}, i % 7000));
  for (uint64_t i = 0; i < 20'000; ++i, ++seq) kept.emplace_back(seq, make_event(5, {{"e", hex_id(seq)}}, i % 9000));
  for (uint64_t i = 0; i < 1500; ++i, ++seq) kept.emplace_back(seq, make_event(62, {}, i));
  store_events(merged);
  must(store->memtable().merge_all(*store->envs, store->tables));
  store_events(kept);

  reopen_filter(id_a, seq);
  const std::string never = tags_key("e", "\x01"s + bytes_of_hex(hex_id(999'999'999)), 5);
  std::vector<std::string> visited;
  uint64_t absent_before_ready = 0;
  const uint64_t added = must(drain_deletion_kinds(*store, [&](std::string_view v) {
    visited.emplace_back(v);
    if (store->deletions().filter()->ready() || store->deletions().filter()->lacks(never)) ++absent_before_ready;
  }));
  EXPECT_EQ(added, 51'500u);
  EXPECT_EQ(absent_before_ready, 0u);
  ASSERT_EQ(visited.size(), 51'500u);
  // In order within each kind, so no value comes twice.
  EXPECT_TRUE(std::is_sorted(visited.begin(), visited.begin() + 50'000));
  EXPECT_TRUE(std::is_sorted(visited.begin() + 50'000, visited.end()));
  std::set<std::string> distinct(visited.begin(), visited.end());
  EXPECT_EQ(distinct.size(), visited.size());
  EXPECT_TRUE(store->deletions().filter()->ready());
  EXPECT_TRUE(store->deletions().filter()->lacks(never));
}

// The writer stores a deletion while the catch-up thread is taking the
// file's words: the filter ends up with both, counts both, and is ready only
// once the take is over. The file covers every seq stored before the
// opening, so no walk of the kinds index is needed.
TEST_F(DeletionCatchUp, ADeletionStoredWhileTheFileIsTakenIsKeptAndReadinessWaitsForTheTake) {
  const Event saved = make_event(5, {{"e", hex_id(1)}}, 1);
  insert_event(saved);
  reopen_filter(id_a, 2);
  ASSERT_EQ(must(drain_deletion_kinds(*store)), 1u);
  save_deletion_filter(*store->deletions().filter(), path(), 2);

  keep_filter_file(id_a, 2);
  auto filter = store->deletions().filter();
  EXPECT_TRUE(filter->has_file());
  EXPECT_EQ(store->deletions().filter_from(), 2u);
  EXPECT_FALSE(filter->ready());
  EXPECT_EQ(filter->keys(), 0u) << "only the header is read at open";

  const Event during = make_event(5, {{"e", hex_id(2)}}, 2);
  const std::string never = tags_key("e", "\x01"s + bytes_of_hex(hex_id(3)), 5);
  test::HeldAt held("filter.take");
  std::optional<LmdbResult<uint64_t>> drained;
  std::thread catch_up([&] { drained.emplace(drain_deletion_kinds(*store)); });
  EXPECT_TRUE(held.arrived());
  insert_event(during);
  EXPECT_FALSE(filter->ready()) << "ready while the file's words are still to come";
  EXPECT_FALSE(filter->lacks(never));
  held.release();
  catch_up.join();
  ASSERT_TRUE(drained && *drained) << (drained ? drained->error().message() : "");
  EXPECT_EQ(**drained, 0u) << "nothing to walk: the writer added what came after the bound";

  EXPECT_TRUE(filter->ready());
  EXPECT_TRUE(filter->loaded());
  EXPECT_FALSE(filter->has_file());
  EXPECT_EQ(filter->keys(), 2u) << "the file's count added to the writer's";
  for (const Event& e : {saved, during})
    for (const auto& k : keys_of(e)) EXPECT_FALSE(filter->lacks(k)) << k;
  EXPECT_TRUE(filter->lacks(never));
  EXPECT_EQ(store->deletions().filter()->take_file(deletion_filter_mark(id_a)), DeletionFilter::Taken::taken)
      << "a second take gets the first's answer";
}

// A kept file whose words can't be used, found only as the catch-up takes it:
// the catch-up starts from 1, the deletions stored since the opening stay in,
// and whatever the file held of another database is not taken.
TEST_F(DeletionCatchUp, AKeptFileThatProvesUnusableIsRebuiltFromOneKeepingWhatWasStoredMeanwhile) {
  struct Case {
    const char* name;
    std::string saved_by;
    bool cut_after_opening = false;
    DeletionFilter::Taken taken;
  };
  const Case cases[] = {
      {"another database's", id_b, false, DeletionFilter::Taken::foreign},
      {"cut after the opening read its size", id_a, true, DeletionFilter::Taken::unreadable},
  };
  const Event stored = make_event(5, {{"e", hex_id(1)}}, 1);
  store_events({{1, stored}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = filled(10);
    other->mark(deletion_filter_mark(c.saved_by));
    save_deletion_filter(*other, path(), 100);
    keep_filter_file(id_a, 2);
    auto filter = store->deletions().filter();
    ASSERT_TRUE(filter->has_file());
    EXPECT_EQ(store->deletions().filter_from(), 100u);
    if (c.cut_after_opening) {
      ASSERT_EQ(::truncate(path().c_str(), DeletionFilter::kFileSize / 2), 0);
    }

    const Event during = make_event(5, {{"e", hex_id(2)}}, 2);
    filter->insert(keys_of(during)[0]);
    const uint64_t added = must(drain_deletion_kinds(*store));
    EXPECT_EQ(filter->take_file(deletion_filter_mark(id_a)), c.taken);
    EXPECT_EQ(store->deletions().filter_from(), 1u);
    EXPECT_EQ(added, 1u) << "the walk from 1 adds what was stored before the opening";
    EXPECT_TRUE(filter->ready());
    EXPECT_FALSE(filter->loaded());
    EXPECT_EQ(filter->keys(), 2u) << "the file's count is not taken";
    for (const Event& e : {stored, during})
      for (const auto& k : keys_of(e)) EXPECT_FALSE(filter->lacks(k)) << k;
    if (c.taken == DeletionFilter::Taken::foreign) {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(filter->lacks("key " + std::to_string(i))) << i;
    }
    EXPECT_TRUE(filter->holds(deletion_filter_mark(id_a)));
  }
}

TEST_F(DeletionCatchUp, TheThreadLetsGoOfTheStore) {
  store_events({{1, make_event(62, {})}});
  reopen_filter(id_a, 2);
  std::weak_ptr<Store> weak = store;
  auto filter = store->deletions().filter();
  std::thread t(catch_up_deletion_filter, std::move(store));
  t.join();
  EXPECT_TRUE(filter->ready());
  EXPECT_EQ(filter->keys(), 1u);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kavro
