// The 4-lane block unpack per width (SSE2, scalar, and the floor: a memcpy of
// its 16 x b bytes), the delta decode after it, and postings walks: advance,
// fill_buffer, and seeks 1,000 docs ahead, over one term written by the
// real serializer; beside them Xapian's postlist walk over the same postings
// in an on-disk database. The seek has two floors in the same run: the same
// docs as a plain sorted array searched with lower_bound, and the bare work
// no block format avoids, one block decoded and searched per seek.
// SKARVEL_BENCH_DOCS sets the term's size (1,000,000).
#include <benchmark/benchmark.h>
#include <xapian.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "skarvel-bitpacker/block_packer.h"
#include "skarvel-common/byte_reader.h"
#include "skarvel-common/vint.h"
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

// Strict deltas to doc ids, as a block load does after the unpack (alone, and
// fused with the unpack of a width-4 block).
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

template <void (*Decode)(const uint8_t*, uint8_t, uint32_t*, uint32_t, uint32_t)>
void unpack_delta_decode(benchmark::State& state) {
  const auto bytes = packed_block(4);
  alignas(16) uint32_t out[kBlockLen];
  for (auto _ : state) {
    Decode(bytes.data(), 4, out, 1000, 1);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlockLen));
}
void BM_UnpackDeltaDecodeSse2(benchmark::State& state) { unpack_delta_decode<unpack_block_prefix_sum_sse2>(state); }
void BM_UnpackDeltaDecodeScalar(benchmark::State& state) { unpack_delta_decode<unpack_block_prefix_sum_scalar>(state); }
BENCHMARK(BM_UnpackDeltaDecodeSse2);
BENCHMARK(BM_UnpackDeltaDecodeScalar);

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
    VecSink postings, positions, terms;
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

// One view of the term's bytes, shared by every open as a segment's mapped
// file is: an open copies no bytes.
const OwnedBytes& term_bytes() {
  static const OwnedBytes bytes(term().postings);
  return bytes;
}

SegmentPostings open_term() {
  const Term& t = term();
  auto b = BlockSegmentPostings::open(t.doc_freq, term_bytes(), RecordOption::WithFreqs, RecordOption::WithFreqs,
                                      t.max_doc);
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

// Floor: the same docs uncompressed, each seek a lower_bound over the rest.
void BM_PostingsSeek1000AheadFloorSortedArray(benchmark::State& state) {
  std::vector<DocId> docs;
  for (const auto& [doc, tf] : term().docs) docs.push_back(doc);
  int64_t seeks = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (auto it = docs.begin(); it != docs.end(); it = std::lower_bound(it, docs.end(), *it + 1000), ++seeks) {
      sum += *it;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(seeks);
}
BENCHMARK(BM_PostingsSeek1000AheadFloorSortedArray);

// Floor: per seek of the walk above, only the block it lands in decoded
// (fused unpack and running sum) and searched; no skip walk, no checks.
void BM_PostingsSeek1000AheadFloorBlockDecode(benchmark::State& state) {
  struct Landing {
    size_t offset;
    uint8_t width;
    uint32_t base;
    DocId target;
  };
  // The blocks start after VInt(skip length) and the skip data.
  ByteReader r(term_bytes().as_slice());
  const auto skip_len = VInt::deserialize(r);
  if (!skip_len.ok()) std::abort();
  const size_t blocks_start = term_bytes().len() - r.remaining() + *skip_len;
  std::vector<Landing> landings;
  {
    SegmentPostings p = open_term();
    for (DocId d = p.doc(); d != TERMINATED; d = p.seek(d + 1000)) {
      const BlockSegmentPostings& b = p.block_postings();
      const SkipReader& skip = b.skip_reader();
      if (skip.block_info().kind != SkipBlockInfo::Kind::Packed) continue;
      const uint32_t prev = skip.last_doc_in_previous_block();
      landings.push_back({blocks_start + skip.byte_offset(), skip.block_info().doc_num_bits,
                          prev == 0 ? UINT32_MAX : prev, d + 1000});
    }
  }
  const uint8_t* bytes = term_bytes().data();
  alignas(16) std::array<DocId, kBlockLen> docs;
  int64_t seeks = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Landing& l : landings) {
      unpack_block_prefix_sum(bytes + l.offset, l.width, docs.data(), l.base, 1);
      size_t start = 0;
      for (size_t half = 64; half >= 1; half /= 2) start = docs[start + half - 1] < l.target ? start + half : start;
      sum += docs[start];
    }
    benchmark::DoNotOptimize(sum);
    seeks += static_cast<int64_t>(landings.size());
  }
  state.SetItemsProcessed(seeks);
}
BENCHMARK(BM_PostingsSeek1000AheadFloorBlockDecode);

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
