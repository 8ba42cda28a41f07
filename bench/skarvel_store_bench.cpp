// The doc store beside its floors, in the same run:
// - a cached read_block (the target: under 200 ns);
// - a missed read_block against LZ4_decompress_safe alone on the same
//   block (the target: within 1.5x), with their MB/s beside `lz4 -b`'s;
// - store_bytes of the relay's empty documents, inline and on the
//   compressor thread;
// - stacking a store against a plain copy of its file.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "skarvel/src/store/reader.h"
#include "skarvel/src/store/writer.h"

namespace skarvel_store_bench {

using skarvel::BufferedFileWriter;
using skarvel::Checkpoint;
using skarvel::StoreCompressor;
using skarvel::FileSink;
using skarvel::OwnedBytes;
using skarvel::Result;
using skarvel::StoreReader;
using skarvel::StoreWriter;

// Takes every byte and keeps none, so the benchmarks time the store alone.
class NullSink final : public FileSink {
 public:
  Result<size_t> write(std::span<const uint8_t> bytes) override { return bytes.size(); }
  Result<void> flush() override { return {}; }
  Result<void> terminate() override { return {}; }
};

// write(2) to a file, no sync: what a plain copy does.
class FdSink final : public FileSink {
 public:
  explicit FdSink(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~FdSink() override { ::close(fd_); }
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return skarvel::IoError::last_os_error();
    return static_cast<size_t>(n);
  }
  Result<void> flush() override { return {}; }
  Result<void> terminate() override { return {}; }

 private:
  int fd_;
};

class VectorSink final : public FileSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  Result<void> flush() override { return {}; }
  Result<void> terminate() override { return {}; }

 private:
  std::vector<uint8_t>& out_;
};

// Stored documents of short texts, as a search document's fields would be.
std::vector<std::string> text_docs(size_t n) {
  static const char* words[] = {"relay", "note", "event", "the", "of", "nostr", "zap", "search", "kind", "tag"};
  std::mt19937_64 rng(42);
  std::vector<std::string> docs;
  for (size_t i = 0; i < n; ++i) {
    std::string d;
    for (size_t w = 20 + rng() % 60; w > 0; --w) {
      d += words[rng() % 10];
      d += rng() % 4 == 0 ? std::to_string(rng() % 100000) + " " : " ";
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

std::vector<uint8_t> store_bytes_of(const std::vector<std::string>& docs) {
  std::vector<uint8_t> out;
  auto w = StoreWriter::open(BufferedFileWriter(std::make_unique<VectorSink>(out)), StoreCompressor::Lz4, 16384, false);
  for (const std::string& d : docs)
    (void)w->store_bytes(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  (void)w->close();
  return out;
}

// A store of about `mib` MiB of documents, made once per size.
const std::vector<uint8_t>& sample_store(size_t docs) {
  static std::map<size_t, std::vector<uint8_t>> made;
  auto& s = made[docs];
  if (s.empty()) s = store_bytes_of(text_docs(docs));
  return s;
}

StoreReader open_reader(const std::vector<uint8_t>& bytes, size_t cache) {
  return std::move(StoreReader::open(skarvel::FileSlice(OwnedBytes(bytes)), cache)).value();
}

Checkpoint first_full_block(const StoreReader& r) { return **r.block_checkpoints().next(); }

void BM_StoreReadBlockCached(benchmark::State& state) {
  const StoreReader r = open_reader(sample_store(2000), 100);
  const Checkpoint c = first_full_block(r);
  (void)r.read_block(c);
  for (auto _ : state) benchmark::DoNotOptimize(r.read_block(c)->data());
}
BENCHMARK(BM_StoreReadBlockCached);

void BM_StoreReadBlockMiss(benchmark::State& state) {
  const StoreReader r = open_reader(sample_store(2000), 0);
  const Checkpoint c = first_full_block(r);
  const size_t raw = r.read_block(c)->len();
  for (auto _ : state) benchmark::DoNotOptimize(r.read_block(c)->data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw));
}
BENCHMARK(BM_StoreReadBlockMiss);

// The floor of a miss: LZ4 alone on the same block, into a buffer made once.
void BM_StoreBareLz4Decompress(benchmark::State& state) {
  const std::vector<uint8_t>& file = sample_store(2000);
  const StoreReader r = open_reader(file, 0);
  const Checkpoint c = first_full_block(r);
  const char* src = reinterpret_cast<const char*>(file.data() + c.byte_start + 4);
  const int src_len = static_cast<int>(c.byte_end - c.byte_start - 4);
  uint32_t raw;
  std::memcpy(&raw, file.data() + c.byte_start, 4);
  std::vector<char> out(raw);
  for (auto _ : state) benchmark::DoNotOptimize(LZ4_decompress_safe(src, out.data(), src_len, static_cast<int>(raw)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw));
}
BENCHMARK(BM_StoreBareLz4Decompress);

// Every block of the store through the reader, a miss each: LZ4 MB/s.
void BM_StoreReadAllBlocks(benchmark::State& state) {
  const StoreReader r = open_reader(sample_store(static_cast<size_t>(state.range(0))), 0);
  std::vector<Checkpoint> cps;
  auto it = r.block_checkpoints();
  while (auto c = *it.next()) cps.push_back(*c);
  size_t raw = 0;
  for (const Checkpoint& c : cps) raw += r.read_block(c)->len();
  for (auto _ : state)
    for (const Checkpoint& c : cps) benchmark::DoNotOptimize(r.read_block(c)->data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw));
}
BENCHMARK(BM_StoreReadAllBlocks)->Arg(2000)->Arg(20000);

// `lz4 -b1` on the same documents' text, its own decompression MB/s as a
// counter (its blocks are its own, 4 MiB by default): run once.
void BM_StoreLz4CliDecompress(benchmark::State& state) {
  const auto docs = text_docs(static_cast<size_t>(state.range(0)));
  const std::string path = kavro::bench::scratch_dir_removed_at_exit() + "/docs.txt";
  {
    std::ofstream f(path, std::ios::binary);
    for (const std::string& d : docs) f << d;
  }
  double mbs = 0;
  for (auto _ : state) {
    FILE* p = ::popen(("lz4 -b1 -i1 '" + path + "' 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p == nullptr || ::pclose(p) != 0) {
      state.SkipWithError("lz4 -b did not run (is the lz4 tool installed?)");
      break;
    }
    const size_t comma = out.rfind(',');
    if (comma != std::string::npos) mbs = std::strtod(out.c_str() + comma + 1, nullptr);
  }
  state.counters["decompress_MB_per_s"] = mbs;
}
BENCHMARK(BM_StoreLz4CliDecompress)->Arg(20000)->Iterations(1);

// The relay stores one empty field list a document: its single byte.
void store_empty_docs(benchmark::State& state, bool thread) {
  const uint8_t empty[] = {0x80};
  auto w = StoreWriter::open(BufferedFileWriter(std::make_unique<NullSink>()), StoreCompressor::Lz4, 16384, thread);
  for (auto _ : state) benchmark::DoNotOptimize(w->store_bytes(empty).ok());
  (void)w->close();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
void BM_StoreBytesEmptyDocsInline(benchmark::State& state) { store_empty_docs(state, false); }
void BM_StoreBytesEmptyDocsOnThread(benchmark::State& state) { store_empty_docs(state, true); }
BENCHMARK(BM_StoreBytesEmptyDocsInline);
BENCHMARK(BM_StoreBytesEmptyDocsOnThread);

// A store stacked into a file, against copying its file.
void BM_StoreStack(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = sample_store(static_cast<size_t>(state.range(0)));
  const std::string stacked = kavro::bench::scratch_dir_removed_at_exit() + "/stacked.store";
  for (auto _ : state) {
    auto w = StoreWriter::open(BufferedFileWriter(std::make_unique<FdSink>(stacked)), StoreCompressor::Lz4, 16384, false);
    (void)w->stack(open_reader(bytes, 1));
    (void)w->close();
    state.PauseTiming();
    std::filesystem::remove(stacked);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StoreStack)->Arg(20000);

void BM_StorePlainFileCopy(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = sample_store(static_cast<size_t>(state.range(0)));
  const std::string dir = kavro::bench::scratch_dir_removed_at_exit();
  const std::string source = dir + "/source.store";
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
  const std::string copy = dir + "/copy.store";
  for (auto _ : state) {
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    state.PauseTiming();
    std::filesystem::remove(copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StorePlainFileCopy)->Arg(20000);

}  // namespace skarvel_store_bench
