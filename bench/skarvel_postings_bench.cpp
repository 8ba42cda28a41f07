// The 4-lane block unpack per width (SSE2, scalar, and the floor: a memcpy of
// its 16 x b bytes), the delta decode after it, and postings walks: advance,
// fill_buffer, and seeks 1,000 docs ahead, over one term written by the
// real serializer; beside them Xapian's postlist walk over the same postings
// in an on-disk database. SKARVEL_BENCH_DOCS sets the term's size (1,000,000).
#include <benchmark/benchmark.h>
#include <xapian.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "skarvel-bitpacker/block_packer.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel/src/postings/block_segment_postings.h"
#include "skarvel/src/postings/segment_postings.h"
#include "skarvel/src/postings/serializer.h"
#include "support/scratch_dir.h"

namespace {

using namespace skarvel;

std::vector<uint8_t> packed_block(uint8_t width) {
  std::mt19937_64 rng(7);
  uint32_t vals[kBlockLen];
  const uint64_t limit = uint64_t{1} << width;
  for (auto& v : vals) v = static_cast<uint32_t>(rng() % limit);
  std::vector<uint8_t> out(packed_block_len(width) + 16);
  pack_block(vals, width, out.data());
  return out;
}

template <void (*Unpack)(const uint8_t*, uint8_t, uint32_t*)>
void unpack(benchmark::State& state) {
  const auto width = static_cast<uint8_t>(state.range(0));
  const auto bytes = packed_block(width);
  alignas(16) uint32_t out[kBlockLen];
  for (auto _ : state) {
    Unpack(bytes.data(), width, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlockLen));
}

void BM_UnpackSse2(benchmark::State& state) { unpack<unpack_block_sse2>(state); }
void BM_UnpackScalar(benchmark::State& state) { unpack<unpack_block_scalar>(state); }
BENCHMARK(BM_UnpackSse2)->DenseRange(0, 32);
BENCHMARK(BM_UnpackScalar)->DenseRange(0, 32);

void BM_UnpackFloorMemcpy(benchmark::State& state) {
  const auto width = static_cast<uint8_t>(state.range(0));
  const auto bytes = packed_block(width);
  alignas(16) uint8_t out[16 * 32];
  for (auto _ : state) {
    std::memcpy(out, bytes.data(), packed_block_len(width));
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlockLen));
}
BENCHMARK(BM_UnpackFloorMemcpy)->DenseRange(0, 32);

// Strict deltas to doc ids, as a block load does after the unpack.
template <void (*Sum)(uint32_t*, uint32_t, uint32_t)>
void delta_decode(benchmark::State& state) {
  std::array<uint32_t, kBlockLen> vals;
  for (size_t i = 0; i < kBlockLen; ++i) vals[i] = static_cast<uint32_t>(i % 7);
  for (auto _ : state) {
    Sum(vals.data(), 1000, 1);
    benchmark::DoNotOptimize(vals);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlockLen));
}
void BM_DeltaDecodeSse2(benchmark::State& state) { delta_decode<prefix_sum_block>(state); }
void BM_DeltaDecodeScalar(benchmark::State& state) { delta_decode<prefix_sum_block_scalar>(state); }
BENCHMARK(BM_DeltaDecodeSse2);
BENCHMARK(BM_DeltaDecodeScalar);

struct Term {
  std::vector<uint8_t> postings;
  uint32_t doc_freq = 0;
  uint32_t max_doc = 0;
  std::vector<std::pair<DocId, uint32_t>> docs;  // (doc, tf), for the Xapian side
};

const Term& term() {
  static const Term t = [] {
    const char* env = std::getenv("SKARVEL_BENCH_DOCS");
    const uint32_t n = env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 1000000;
    std::mt19937_64 rng(3);
    fst::VecSink postings, positions, terms;
    auto s = FieldSerializer::open(RecordOption::WithFreqs, std::nullopt, 0, postings, &positions, terms);
    if (!s.ok() || !(*s)->new_term("t", n, true).ok()) std::abort();
    std::vector<std::pair<DocId, uint32_t>> docs;
    uint32_t doc = 0;
    for (uint32_t i = 0; i < n; ++i) {
      doc += 1 + static_cast<uint32_t>(rng() % 4);
      const auto tf = 1 + static_cast<uint32_t>(rng() % 3);
      (*s)->write_doc(doc, tf, {});
      docs.emplace_back(doc, tf);
    }
    if (!(*s)->close().ok()) std::abort();
    return Term{postings.bytes, n, doc + 1, std::move(docs)};
  }();
  return t;
}

SegmentPostings open_term() {
  const Term& t = term();
  auto b = BlockSegmentPostings::open(t.doc_freq, OwnedBytes(t.postings), RecordOption::WithFreqs,
                                      RecordOption::WithFreqs, t.max_doc);
  if (!b.ok()) std::abort();
  return SegmentPostings(std::move(*b), std::nullopt);
}

void BM_PostingsWalkAdvance(benchmark::State& state) {
  for (auto _ : state) {
    SegmentPostings p = open_term();
    uint64_t sum = 0;
    for (DocId d = p.doc(); d != TERMINATED; d = p.advance()) sum += d;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * term().doc_freq));
}
BENCHMARK(BM_PostingsWalkAdvance);

void BM_PostingsWalkFillBuffer(benchmark::State& state) {
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buf;
  for (auto _ : state) {
    SegmentPostings p = open_term();
    uint64_t sum = 0;
    size_t n;
    while ((n = p.fill_buffer(buf)) > 0) sum += buf[n - 1];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * term().doc_freq));
}
BENCHMARK(BM_PostingsWalkFillBuffer);

void BM_PostingsSeek1000Ahead(benchmark::State& state) {
  int64_t seeks = 0;
  for (auto _ : state) {
    SegmentPostings p = open_term();
    uint64_t sum = 0;
    for (DocId d = p.doc(); d != TERMINATED; d = p.seek(d + 1000), ++seeks) sum += d;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(seeks);
}
BENCHMARK(BM_PostingsSeek1000Ahead);

// The term's postings as a Xapian database on disk (its default backend),
// one document per posting with the term at its tf as wdf. Documents without
// the term are left out: they hold nothing and are not in the walk. Removed
// at exit.
class XapianTerm {
 public:
  XapianTerm() {
    try {
      Xapian::WritableDatabase db(path(), Xapian::DB_CREATE);
      for (const auto& [doc, tf] : term().docs) {
        Xapian::Document d;
        d.add_term("t", tf);
        // Xapian numbers documents from 1.
        db.replace_document(doc + 1, d);
      }
      db.commit();
      db_ = Xapian::Database(path());
    } catch (const Xapian::Error& e) {
      std::fprintf(stderr, "xapian: %s\n", e.get_description().c_str());
      std::abort();
    }
  }

  const Xapian::Database& db() const { return db_; }

 private:
  std::string path() const { return (dir_.path() / "db").string(); }

  kavro::ScratchDir dir_;  // outlives db_
  Xapian::Database db_;
};

const XapianTerm& xapian_term() {
  static const XapianTerm t;
  return t;
}

// Xapian's postlist walk: each document id, as our advance walk reads each doc.
void BM_XapianPostlistWalk(benchmark::State& state) {
  const Xapian::Database& db = xapian_term().db();
  uint64_t walked = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (auto it = db.postlist_begin("t"), end = db.postlist_end("t"); it != end; ++it) sum += *it;
    benchmark::DoNotOptimize(sum);
    walked += term().doc_freq;
  }
  state.SetItemsProcessed(static_cast<int64_t>(walked));
}
BENCHMARK(BM_XapianPostlistWalk);

}  // namespace
