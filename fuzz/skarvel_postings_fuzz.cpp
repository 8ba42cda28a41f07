// The postings readers on damaged bytes, with a fuzzed TermInfo and max_doc.
// The first byte picks: 0 a term's postings and positions, opened and walked
// by advance, seeks, fill_buffer and positions; 1 a ".fieldnorm" file opened
// against a max_doc. Nothing may crash or read outside the input; a walk
// yields increasing doc ids below max_doc and ends, and damage shows as an
// InvalidData error.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/positions/position_reader.h"
#include "skarvel/src/postings/block_segment_postings.h"
#include "skarvel/src/postings/segment_postings.h"

namespace {

using namespace skarvel;

// Aborts whatever NDEBUG says, so a broken rule stops the run in release builds too.
void require(bool ok) {
  if (!ok) std::abort();
}

// Eats up to four bytes from the front of `in`. Short input is no error: missing bytes stay zero,
// so on a little-endian machine the bytes 05 01 alone give 0x0105 and leave `in` empty.
uint32_t take_u32(std::span<const uint8_t>& in) {
  uint32_t v = 0;
  const size_t n = std::min<size_t>(4, in.size());
  std::memcpy(&v, in.data(), n);
  in = in.subspan(n);
  return v;
}

uint8_t take_u8(std::span<const uint8_t>& in) {
  if (in.empty()) return 0;
  const uint8_t v = in[0];
  in = in.subspan(1);
  return v;
}

void check_error(const std::optional<SkarvelError>& e) {
  if (e) require(e->is_io(IoErrorKind::InvalidData));
}

// Reads positions at each doc, then moves on by one of four routes; `mode` only shifts which comes
// first. The cap on steps ends the loop even if TERMINATED never comes.
void walk(SegmentPostings& p, uint32_t max_doc, uint8_t mode) {
  std::vector<uint32_t> positions;
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buf;
  DocId prev = 0;
  bool first = true;
  for (uint32_t steps = 0; steps < 1u << 20; ++steps) {
    const DocId d = p.doc();
    if (d == TERMINATED) break;
    // `prev` starts at 0, so without `first` a list beginning with doc 0 would fail.
    require(d < max_doc && (first || d > prev));
    first = false;
    prev = d;
    p.positions(positions);
    switch ((mode + steps) % 4) {
      case 0: p.advance(); break;
      case 1: p.seek(d + 1 + steps % 300); break;
      case 2: {
        const size_t n = p.fill_buffer(buf);
        for (size_t i = 1; i < n; ++i) require(buf[i] > buf[i - 1] && buf[i] < max_doc);
        // The buffer may hold many docs, so the next doc must lie past its last one, not just past
        // `d`.
        if (n > 0) prev = buf[n - 1];
        break;
      }
      case 3: p.seek_danger(d + 2); break;
    }
  }
  // With max_doc 0 no doc is valid, so only TERMINATED passes here.
  require(p.doc() == TERMINATED || prev < max_doc);
  // The moves above hand back no error, so damage met on the way is asked for once at the end.
  if (auto st = p.status(); !st.ok()) require(st.error().is_io(IoErrorKind::InvalidData));
}

void postings(std::span<const uint8_t> in) {
  const uint32_t doc_freq = take_u32(in) % 5000;
  const uint32_t max_doc = take_u32(in);
  const auto field = static_cast<RecordOption>(take_u8(in) % 3);
  const auto requested = static_cast<RecordOption>(take_u8(in) % 3);
  const uint8_t mode = take_u8(in);
  const uint32_t split = take_u32(in) % (static_cast<uint32_t>(in.size()) + 1);
  const std::vector<uint8_t> post(in.begin(), in.begin() + split);
  const std::vector<uint8_t> pos(in.begin() + split, in.end());
  // Never asks for more than the field is said to store: field 0 with requested 2 opens as 0.
  const RecordOption effective = std::min(field, requested);
  auto block = BlockSegmentPostings::open(doc_freq, OwnedBytes(post), field, effective, max_doc);
  if (!block.ok()) {
    require(block.error().is_io(IoErrorKind::InvalidData));
    return;
  }
  // The block walk alone: load_block and shallow seeks.
  {
    // Walks a copy, so that `block` is still at its start when SegmentPostings takes it over
    // below.
    BlockSegmentPostings b = *block;
    for (int i = 0; i < 100 && b.docs()[0] != TERMINATED; ++i) {
      b.load_block();
      if (i % 3 == 0) b.seek(b.docs()[0] + 500);
      else b.advance();
    }
    check_error(b.error());
  }
  std::optional<PositionReader> reader;
  if (effective == RecordOption::WithFreqsAndPositions) {
    auto r = PositionReader::open(OwnedBytes(pos));
    if (!r.ok()) {
      require(r.error().is_io(IoErrorKind::InvalidData));
      return;
    }
    reader.emplace(std::move(*r));
    // Position data may be too short for these blocks; an error is fine, so the results are
    // dropped.
    for (uint64_t k = 0; k < 4; ++k) (void)reader->load_block(k);
  }
  SegmentPostings p(std::move(*block), std::move(reader));
  walk(p, std::min(max_doc, TERMINATED), mode);
}

// The modulo bounds the loop below to 99999 docs for each of four fields.
void fieldnorms(std::span<const uint8_t> in) {
  const uint32_t max_doc = take_u32(in) % 100000;
  auto readers = FieldNormReaders::open(FileSlice(OwnedBytes(std::vector<uint8_t>(in.begin(), in.end()))), max_doc);
  if (!readers.ok()) return;
  for (Field f = 0; f < 4; ++f) {
    auto r = (*readers)->field_reader(f);
    if (!r.ok()) {
      require(r.error().is_io(IoErrorKind::InvalidData));
      continue;
    }
    // A field without norms is an empty optional, not an error.
    if (!r->has_value()) continue;
    require((*r)->num_docs() == max_doc);
    uint64_t sum = 0;
    for (uint32_t d = 0; d < max_doc; ++d) sum += (*r)->length_of_doc(d);
    (void)sum;
  }
}

}  // namespace

// The first byte's parity picks the target: 6 runs postings, 7 fieldnorms. That byte is not passed
// on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    postings(in);
  } else {
    fieldnorms(in);
  }
  return 0;
}
