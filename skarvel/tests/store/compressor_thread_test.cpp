// The compressor's own thread: its name, and that it is joined on every
// path: close, a write error, a writer dropped before close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "skarvel/tests/store/store_fixture.h"
#include "support/eventually.h"
#include "support/file_bytes.h"

namespace skarvel::test {
namespace {

constexpr const char* kThreadName = "docstore-compre";

size_t compressor_threads() {
  const auto names = kavro::test::thread_names();
  return static_cast<size_t>(std::count(names.begin(), names.end(), kThreadName));
}

// Whether the count of compressor threads falls back to `n`. A joined thread
// can stay listed in /proc/self/task for a moment after pthread_join returns
// (the joiner wakes before the kernel has released the task), so the count
// is polled; a thread left running, not joined, never leaves the list.
bool compressor_threads_back_to(size_t n) {
  return kavro::test::eventually([n] { return compressor_threads() == n; }, std::chrono::seconds(10));
}

// A sink that takes `room` bytes, then fails every write.
BufferedFileWriter filling(const std::shared_ptr<MemorySinkState>& sink, size_t room) {
  sink->room = room;
  return BufferedFileWriter(std::make_unique<MemorySink>(sink));
}

std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(seed >> 56);
  }
  return s;
}

TEST(StoreCompressorThread, IsNamedForItsRoleAndEndsAtClose) {
  // No compressor thread of an earlier test is still listed.
  ASSERT_TRUE(compressor_threads_back_to(0));
  const size_t before = 0;
  auto sink = std::make_shared<MemorySinkState>();
  StoreWriter w = writer_into(sink, StoreCompressor::Lz4, 16384, true);
  ASSERT_TRUE(w.store_bytes(as_bytes("one")).ok());
  // The thread names itself when it starts.
  for (int i = 0; i < 2000 && compressor_threads() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(compressor_threads(), before + 1);
  ASSERT_TRUE(w.close().ok());
  EXPECT_TRUE(compressor_threads_back_to(before));
  EXPECT_TRUE(sink->terminated);
}

TEST(StoreCompressorThread, ADroppedWriterStopsAndJoinsItsThreadAndLeavesTheFileUnfinished) {
  // No compressor thread of an earlier test is still listed.
  ASSERT_TRUE(compressor_threads_back_to(0));
  const size_t before = 0;
  auto sink = std::make_shared<MemorySinkState>();
  {
    StoreWriter w = writer_into(sink, StoreCompressor::Lz4, 0, true);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.store_bytes(as_bytes(noise(3000, i))).ok());
  }
  EXPECT_TRUE(compressor_threads_back_to(before));
  EXPECT_FALSE(sink->terminated);
}

TEST(StoreCompressorThread, AWriteErrorOnTheThreadIsReturnedAndTheThreadJoined) {
  // No compressor thread of an earlier test is still listed.
  ASSERT_TRUE(compressor_threads_back_to(0));
  const size_t before = 0;
  for (const size_t budget : {0, 5000, 100000}) {
    auto sink = std::make_shared<MemorySinkState>();
    auto w = StoreWriter::open(filling(sink, budget), StoreCompressor::Lz4, 1000, true);
    ASSERT_TRUE(w.ok());
    std::optional<SkarvelError> failed;
    for (int i = 0; i < 400 && !failed; ++i) {
      auto r = w->store_bytes(as_bytes(noise(900, i)));
      if (!r.ok()) failed = std::move(r).error();
    }
    if (!failed) {
      auto r = w->close();
      ASSERT_FALSE(r.ok()) << "budget " << budget;
      failed = std::move(r).error();
    } else {
      // The thread is gone: later calls say so.
      const auto again = w->store_bytes(as_bytes(std::string(2000, 'x')));
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().message(), "Thread already joined.");
      const auto closing = w->close();
      ASSERT_FALSE(closing.ok());
    }
    EXPECT_TRUE(failed->is_io(IoErrorKind::StorageFull)) << "budget " << budget << ": " << failed->debug();
    EXPECT_TRUE(compressor_threads_back_to(before)) << "budget " << budget;
    EXPECT_FALSE(sink->terminated);
  }
}

TEST(StoreCompressorThread, AFailingCloseOnTheThreadReturnsItsError) {
  // Enough room for the blocks, none for the skip index and footer.
  std::vector<std::string> docs(10, std::string(100, 'z'));
  const Bytes whole = store_of(docs, StoreCompressor::Lz4, 16384, true);
  uint64_t blocks_len;
  std::memcpy(&blocks_len, whole.data() + whole.size() - 28 + 4, 8);
  auto sink = std::make_shared<MemorySinkState>();
  auto w = StoreWriter::open(filling(sink, blocks_len), StoreCompressor::Lz4, 16384, true);
  ASSERT_TRUE(w.ok());
  for (const std::string& d : docs) ASSERT_TRUE(w->store_bytes(as_bytes(d)).ok());
  const auto r = w->close();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_io(IoErrorKind::StorageFull)) << r.error().debug();
}

// A sink that throws, as a library below it might.
class ThrowingSink final : public FileSink {
 public:
  Result<size_t> write(std::span<const uint8_t>) override { throw std::runtime_error("sink exploded"); }
  Result<void> flush() override { return {}; }
  Result<void> terminate() override { return {}; }
};

TEST(StoreCompressorThread, AThreadThatThrowsIsJoinedAndReportedAsPanicked) {
  // No compressor thread of an earlier test is still listed.
  ASSERT_TRUE(compressor_threads_back_to(0));
  const size_t before = 0;
  auto w = StoreWriter::open(BufferedFileWriter(std::make_unique<ThrowingSink>()), StoreCompressor::Lz4, 0, true);
  ASSERT_TRUE(w.ok());
  // A block past the 8 KiB buffer reaches the sink at once.
  ASSERT_TRUE(w->store_bytes(as_bytes(noise(20000, 1))).ok());
  const auto r = w->close();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Compressing thread panicked.");
  EXPECT_TRUE(compressor_threads_back_to(before));
}

TEST(StoreCompressorThread, StacksOnTheThreadInTheOrderSent) {
  std::vector<std::string> a, b;
  for (int i = 0; i < 300; ++i) a.push_back(noise(i % 97, i));
  for (int i = 0; i < 300; ++i) b.push_back("b" + std::to_string(i));
  const Bytes store_a = store_of(a, StoreCompressor::Lz4, 1000, true);
  auto sink = std::make_shared<MemorySinkState>();
  StoreWriter w = writer_into(sink, StoreCompressor::Lz4, 1000, true);
  std::vector<std::string> want;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& d : b) ASSERT_TRUE(w.store_bytes(as_bytes(d)).ok());
    want.insert(want.end(), b.begin(), b.end());
    auto r = open_store(store_a, 1);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(w.stack(std::move(*r)).ok());
    want.insert(want.end(), a.begin(), a.end());
  }
  ASSERT_TRUE(w.close().ok());
  const auto r = open_store(sink->bytes, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(all_docs(*r), want);
}

// A reader shared by threads: its cache under concurrent hits and misses.
TEST(StoreCompressorThread, ReadersOnSeveralThreadsShareOneCache) {
  std::vector<std::string> docs;
  for (int i = 0; i < 400; ++i) docs.push_back(noise(200 + i % 50, i));
  const Bytes file = store_of(docs, StoreCompressor::Lz4, 2000, true);
  const auto r = open_store(file, 3);
  ASSERT_TRUE(r.has_value());
  const auto cps = checkpoints_of(*r);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const uint32_t d = static_cast<uint32_t>((i * 7 + t * 13) % docs.size());
        if (doc_by_id(*r, cps, d) != docs[d]) wrong.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(r->cache_stats().hits + r->cache_stats().misses, 1200u);
}

}  // namespace
}  // namespace skarvel::test
