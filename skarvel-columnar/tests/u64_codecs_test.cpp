/*
 * Checks the u64 column codecs, Line, DividerU64 and cast_values through round trips, fixed byte
 * strings and comparison with simpler code. The codec tests gather ValueStats over a list, write
 * the list with them, open the bytes and compare rows, runs, batches and range searches with the
 * list. encode and open use the entry points that keep a codec byte in front of the body, while
 * write_codec_body and open_codec_body take the codec as an argument and handle the body alone.
 * The random tests seed from test_seed(), and the helpers draw from the caller's generator by
 * reference, so one seed fixes the whole sequence of inputs.
 */
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "skarvel-bitpacker/bitpacker.h"
#include "skarvel-columnar/column_type.h"
#include "skarvel-columnar/column_values/cast_values.h"
#include "skarvel-columnar/column_values/u64_based/codecs_internal.h"
#include "skarvel-columnar/column_values/u64_based/divider.h"
#include "skarvel-columnar/column_values/u64_based/line.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel::columnar {
namespace {

using Bytes = std::vector<uint8_t>;
using U64s = std::vector<uint64_t>;

// The list of codecs is the choice offered to the writer. Byte 0 of the result tells which one it
// took, and several tests read it for that.
Bytes encode(const U64s& values, std::span<const U64Codec> codecs) {
  Bytes out;
  const Result<U64Codec> r = write_u64_values(values, codecs, out);
  EXPECT_TRUE(r.ok());
  return out;
}

// A refused input is reported here and gives a null pointer. The failure is not fatal to the test,
// so callers that dereference the result at once pass only bytes that encode has just made.
std::shared_ptr<const ColumnValuesU64> open(const Bytes& bytes) {
  auto r = open_u64_values(OwnedBytes(bytes));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : nullptr;
}

U64s read_all(const ColumnValuesU64& v) {
  U64s out;
  for (uint32_t r = 0; r < v.row_count(); ++r) out.push_back(v.get_val(r));
  return out;
}

// get_run over random windows (across block edges too) and get_batch over
// random rows give what the rows hold.
void expect_batch_reads_agree(const ColumnValuesU64& v, const U64s& values, std::mt19937_64& rng) {
  // The n > 0 in both helpers' loop conditions keeps rng() % n from dividing by zero, so an empty
  // sequence does no window reads at all.
  const uint32_t n = static_cast<uint32_t>(values.size());
  for (int k = 0; k < 4 && n > 0; ++k) {
    const uint32_t first = static_cast<uint32_t>(rng() % n);
    // The length runs from 0 to n - first inclusive, so empty runs and runs up to the last row
    // both occur. With n = 10 and first = 7 it is 0 to 3.
    U64s run(rng() % (n - first + 1));
    v.get_run(first, run);
    EXPECT_TRUE(std::equal(run.begin(), run.end(), values.begin() + first)) << "run at " << first;
    // Up to 39 rows in no order, with repeats, and at times none: get_batch may not count on
    // sorted or distinct rows.
    std::vector<uint32_t> rows(rng() % 40);
    for (uint32_t& r : rows) r = static_cast<uint32_t>(rng() % n);
    U64s got(rows.size());
    v.get_batch(rows, got);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], values[rows[i]]) << "row " << rows[i];
  }
}

// Range searches between two of the values, the whole range and an empty
// edge, over random row spans (past the end too), against a scan.
void expect_range_searches_agree(const ColumnValuesU64& v, const U64s& values, std::mt19937_64& rng) {
  const uint32_t n = static_cast<uint32_t>(values.size());
  for (int k = 0; k < 6 && n > 0; ++k) {
    uint64_t lo = values[rng() % n], hi = values[rng() % n];
    if (lo > hi) std::swap(lo, hi);
    // Rounds 4 and 5 replace the random bounds: first with every possible u64, then with the
    // single value at the top of the column.
    if (k == 4) lo = 0, hi = std::numeric_limits<uint64_t>::max();
    if (k == 5) lo = hi = v.max_val();
    const uint32_t start = static_cast<uint32_t>(rng() % n);
    const uint32_t end = start + static_cast<uint32_t>(rng() % (n + 600));
    std::vector<uint32_t> want;
    // The scan stops at n although end may lie up to 599 rows or more beyond it, so the search has
    // to clip the span itself. Rows come out ascending, and the comparison below checks that order
    // too.
    for (uint32_t r = start; r < std::min(end, n); ++r) {
      if (lo <= values[r] && values[r] <= hi) want.push_back(r);
    }
    std::vector<uint32_t> got;
    v.rows_in_value_range(lo, hi, start, end, got);
    EXPECT_EQ(got, want) << "[" << lo << ", " << hi << "] over rows " << start << ".." << end;
  }
}

TEST(U64Codecs, WritesTheGoldenBytesOfSmallSequences) {
  struct Row {
    U64s values;
    std::span<const U64Codec> codecs;
    Bytes want;
  };
  // After the codec byte come the minimum, the gcd, (max - min) / gcd and the row count, each a
  // VInt whose last byte has its high bit set. For 10, 20, 40 that is 10, 10, 3, 3. The steps 0,
  // 1, 3 then take 2 bits each from the low end: 0 + (1 << 2) + (3 << 4) = 0x34. Five equal values
  // need width 0 and so have no data bytes.
  const Row rows[] = {
      // The empty sequence's gcd is written as the 1 it is: a 0 would be
      // refused by every reader.
      {{}, kValueCodecs, {0x00, 0x80, 0x81, 0x80, 0x80}},
      {{}, kStartOffsetCodecs, {0x00, 0x80, 0x81, 0x80, 0x80}},
      {{10, 20, 40}, kValueCodecs, {0x00, 0x8A, 0x8A, 0x83, 0x83, 0x34}},
      {{7, 7, 7, 7, 7}, kValueCodecs, {0x00, 0x87, 0x81, 0x80, 0x85}},
  };
  for (const Row& r : rows) EXPECT_EQ(encode(r.values, r.codecs), r.want);
}

TEST(U64Codecs, EstimatesOfSmallSequencesAreTheDocumentedOnes) {
  const ValueStats empty{};
  const U64s none;
  // Four bytes are the stats alone, one VInt byte for each of four small numbers. BlockwiseLinear
  // adds the 4 bytes of its metadata length, and Linear gives no estimate for so few values.
  EXPECT_EQ(estimate_codec_size(U64Codec::Bitpacked, U64SpanSource(none), empty), 4u);
  EXPECT_EQ(estimate_codec_size(U64Codec::BlockwiseLinear, U64SpanSource(none), empty), 8u);
  EXPECT_EQ(estimate_codec_size(U64Codec::Linear, U64SpanSource(none), empty), std::nullopt);
  const U64s three = {10, 20, 40};
  const ValueStats stats{10, 40, 10, 3};
  // 4 bytes of stats and one data byte for three 2-bit steps. The codec byte is not part of an
  // estimate.
  EXPECT_EQ(estimate_codec_size(U64Codec::Bitpacked, U64SpanSource(three), stats), 5u);
  EXPECT_EQ(estimate_codec_size(U64Codec::BlockwiseLinear, U64SpanSource(three), stats), 17u);
}

TEST(Line, FitsTheDocumentedLines) {
  const U64s up = {10, 20, 40};
  // The slope is fixed point with 32 fraction bits: (40 - 10) / 2 = 15. Taking 15 * i off the
  // values leaves 10, 5 and 10, and the smallest of these, 5, is the intercept.
  EXPECT_EQ(Line::fit(up), (Line{15ull << 32, 5}));
  const U64s down = {40, 20, 10};
  const Line d = Line::fit(down);
  // The falling slope is a wrapped negative, and ~(15 << 32) lies one last place below -15.
  // Rounding down therefore costs one more at rows 1 and 2: the line gives 36, 36 - 16 = 20 and 36
  // - 31 = 5, which leaves the residuals 4, 0 and 5.
  EXPECT_EQ(d, (Line{~(15ull << 32), 36}));
  EXPECT_EQ(down[0] - d.at(0), 4u);
  EXPECT_EQ(down[1] - d.at(1), 0u);
  EXPECT_EQ(down[2] - d.at(2), 5u);
  const U64s one = {12345};
  EXPECT_EQ(Line::fit(one), (Line{0, 0}));
}

TEST(Line, ResidualsAreNeverNegativeAndTheSmallestIsZero) {
  std::mt19937_64 rng(kavro::test::test_seed());
  for (int round = 0; round < 200; ++round) {
    U64s ys(2 + rng() % 511);  // one value keeps the line 0, 0
    const uint64_t base = rng();
    // All of this is arithmetic modulo 2^64. Odd rounds rise by 1000 a row and even ones fall by
    // 7, and a random base may carry the values across the wrap, which the fit has to bear.
    for (size_t i = 0; i < ys.size(); ++i) ys[i] = base + (round % 2 ? i * 1000 : -i * 7) + rng() % 100;
    const Line line = Line::fit(ys);
    uint64_t smallest = UINT64_MAX;
    for (size_t i = 0; i < ys.size(); ++i) {
      // The subtraction wraps, so a line lying above its value would give a residual near 2^64.
      // The bound of 2^40 below turns that into a failure.
      const uint64_t r = ys[i] - line.at(static_cast<uint32_t>(i));
      smallest = std::min(smallest, r);
      EXPECT_LT(r, uint64_t{1} << 40) << i;
    }
    EXPECT_EQ(smallest, 0u);
  }
}

TEST(U64Codecs, LinearAppliesFrom512Values) {
  // The three lengths sit on both sides of the limit: 511 must give no estimate, 512 and 513 must
  // give one.
  for (const size_t n : {511u, 512u, 513u}) {
    U64s values(n);
    for (size_t i = 0; i < n; ++i) values[i] = 1000 + 3 * i + (i % 5);
    ValueStatsCollector c;
    for (const uint64_t v : values) c.observe(v);
    const auto est = estimate_codec_size(U64Codec::Linear, U64SpanSource(values), c.finish());
    EXPECT_EQ(est.has_value(), n >= 512) << n;
  }
}

// For Bitpacked and Linear the estimate is the size written; every codec
// reads back what it wrote, whatever the list chose.
TEST(U64Codecs, EveryCodecReadsBackItsValuesAndExactEstimatesMatchTheBytes) {
  std::mt19937_64 rng(kavro::test::test_seed());
  SCOPED_TRACE("KAVRO_SEED");
  const size_t rounds = kavro::test::sanitized_steps(300);
  for (size_t round = 0; round < rounds; ++round) {
    // A third of the rounds may reach past 512 values, so that Linear applies and BlockwiseLinear
    // gets several blocks. The others stay below 40, where the empty and one-value sequences turn
    // up often.
    const size_t n = rng() % 3 == 0 ? rng() % 2000 : rng() % 40;
    U64s values(n);
    const int shape = static_cast<int>(rng() % 7);
    const uint64_t base = rng() % 4 == 0 ? rng() : rng() % 1000;
    for (size_t i = 0; i < n; ++i) {
      switch (shape) {
        case 0: values[i] = rng(); break;                           // full width
        case 1: values[i] = base + (rng() % 50) * 1000; break;      // a gcd
        case 2: values[i] = base + 17 * i + rng() % 8; break;       // a line
        case 3: values[i] = base - 9 * i + rng() % 3; break;        // a falling line
        case 4: values[i] = (rng() % 2) ? 0 : (uint64_t{1} << 56); break;  // width 64
        case 5: values[i] = base + i * (uint64_t{1} << 52) + rng() % 1000; break;  // a line too steep to bound
        default: values[i] = base; break;                           // constant
      }
    }
    ValueStatsCollector c;
    for (const uint64_t v : values) c.observe(v);
    const ValueStats stats = c.finish();
    for (const U64Codec codec : {U64Codec::Bitpacked, U64Codec::Linear, U64Codec::BlockwiseLinear}) {
      const std::optional<uint64_t> est = estimate_codec_size(codec, U64SpanSource(values), stats);
      // Linear is the one codec that may decline, and a missing estimate from another is a
      // failure. Nothing is written for a codec that has declined.
      if (!est) {
        EXPECT_EQ(codec, U64Codec::Linear);
        continue;
      }
      Bytes body;
      write_codec_body(codec, U64SpanSource(values), stats, body);
      // BlockwiseLinear is left out because its estimate need not equal the size written. For the
      // other two, a difference of one byte fails.
      if (codec != U64Codec::BlockwiseLinear) {
        EXPECT_EQ(*est, body.size()) << int(codec) << " n=" << n;
      }
      auto reader = open_codec_body(codec, OwnedBytes(body));
      ASSERT_TRUE(reader.ok()) << reader.error().to_string();
      EXPECT_EQ(read_all(**reader), values) << int(codec) << " shape " << shape;
      expect_batch_reads_agree(**reader, values, rng);
      expect_range_searches_agree(**reader, values, rng);
      EXPECT_EQ((*reader)->min_val(), stats.min);
      EXPECT_EQ((*reader)->max_val(), stats.max);
    }
  }
}

// The blockwise body as its layout reads, written the plain way: each block
// of (value - min) / gcd fit on its own and packed at its widest residual.
Bytes model_blockwise_body(const U64s& values, const ValueStats& stats) {
  Bytes out;
  stats.serialize(out);
  Bytes metas;
  // One packer serves all blocks and is flushed once at the end. A full block of 512 values at
  // width w fills exactly 64 * w bytes, so the next block starts on a byte edge, and only the last
  // block can leave a partial byte.
  BitPacker packer;
  for (size_t first = 0; first < values.size(); first += 512) {
    U64s ys(values.begin() + first, values.begin() + std::min(values.size(), first + 512));
    // The line is fit on the reduced values, so a reader has to add the line first, then multiply
    // by the gcd and add the minimum.
    for (uint64_t& y : ys) y = (y - stats.min) / stats.gcd;
    const Line line = Line::fit(ys);
    uint64_t widest = 0;
    for (size_t i = 0; i < ys.size(); ++i) widest = std::max(widest, ys[i] - line.at(static_cast<uint32_t>(i)));
    const uint8_t w = packed_bit_width(widest);
    for (size_t i = 0; i < ys.size(); ++i) packer.write(ys[i] - line.at(static_cast<uint32_t>(i)), w, out);
    // The lines and widths are gathered apart, since they go after the data of all blocks in block
    // order.
    line.serialize(metas);
    metas.push_back(w);
  }
  packer.flush(out);
  out.insert(out.end(), metas.begin(), metas.end());
  const uint32_t len = static_cast<uint32_t>(metas.size());
  // The metadata length closes the body as 4 bytes, low byte first. A reader starts from the end:
  // it takes the length and steps back that far to find where the metadata begins.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  return out;
}

TEST(U64Codecs, BlockwiseLinearBodiesAreThoseOfThePlainBlockByBlockWrite) {
  std::mt19937_64 rng(kavro::test::test_seed());
  SCOPED_TRACE("KAVRO_SEED");
  const size_t rounds = kavro::test::sanitized_steps(200);
  for (size_t round = 0; round < rounds; ++round) {
    // Lengths around block edges, a last block of one value among them.
    const size_t n = (rng() % 5) * 512 + (rng() % 3 == 0 ? 1 : rng() % 600);
    const uint64_t base = rng() % 2 ? rng() : 1'700'000'000;
    const uint64_t step = rng() % 3 == 0 ? 1000 : 1;  // a gcd above 1
    U64s values(n);
    for (size_t i = 0; i < n; ++i) {
      switch (round % 3) {
        case 0: values[i] = base + step * (3 * i + rng() % 600); break;
        case 1: values[i] = base - step * (7 * i + rng() % 5); break;
        default: values[i] = base + step * (rng() % 100'000); break;
      }
    }
    ValueStatsCollector c;
    for (const uint64_t v : values) c.observe(v);
    const ValueStats stats = c.finish();
    Bytes body;
    write_codec_body(U64Codec::BlockwiseLinear, U64SpanSource(values), stats, body);
    EXPECT_EQ(body, model_blockwise_body(values, stats)) << "n=" << n << " round " << round;
  }
}

TEST(U64Codecs, RunsPackedInWholeBytesMakeTheBitStreamOfOneBitPacker) {
  std::mt19937_64 rng(kavro::test::test_seed());
  SCOPED_TRACE("KAVRO_SEED");
  for (int round = 0; round < 300; ++round) {
    // Widths run from 0 to 56, and every tenth round takes 64. Those between are not tried.
    const uint8_t w = round % 10 == 0 ? 64 : static_cast<uint8_t>(rng() % 57);
    // Shifting a 64-bit one by 64 is undefined, hence the separate case for the full mask. Width 0
    // gives mask 0, so all values are 0 and no bits are written.
    const uint64_t mask = w == 64 ? UINT64_MAX : (uint64_t{1} << w) - 1;
    U64s values(rng() % 1100);
    for (uint64_t& v : values) v = rng() & mask;
    Bytes want;
    BitPacker packer;
    for (const uint64_t v : values) packer.write(v, w, want);
    packer.flush(want);
    Bytes got = {0xAB};  // what the output held before stays
    for (size_t first = 0; first < values.size();) {
      // Eight values of w bits fill exactly w bytes, so a run of 8 to 640 values in steps of 8
      // ends on a byte edge and the next one joins it without padding. Only the last run may end
      // inside a byte.
      const size_t len = std::min(values.size() - first, 8 * (1 + rng() % 80));  // the last run of any length
      detail::append_packed(std::span<const uint64_t>(values).subspan(first, len), w, got);
      first += len;
    }
    ASSERT_EQ(got[0], 0xAB);
    EXPECT_EQ(Bytes(got.begin() + 1, got.end()), want) << "width " << int(w) << ", " << values.size() << " values";
  }
}

TEST(U64Codecs, TheSmallestEstimateWinsAndTheFirstOnTies) {
  // A line of 2,000 values: BlockwiseLinear beats Bitpacked in the values
  // list, Linear beats it in the start-offset list.
  U64s line(2000);
  // The added term runs through 0, 2, 1 and keeps the gcd at 1. The top value is 9997, so
  // Bitpacked needs 14 bits a value, or 3500 data bytes, while the distances from a line need only
  // a few bits.
  for (size_t i = 0; i < line.size(); ++i) line[i] = 5 * i + (i * 7919 % 3);
  EXPECT_EQ(encode(line, kValueCodecs)[0], 2);
  EXPECT_EQ(encode(line, kStartOffsetCodecs)[0], 1);
  // Equal values: Bitpacked's 4 (or so) bytes tie nobody, and win.
  const U64s same(600, 9);
  EXPECT_EQ(encode(same, kStartOffsetCodecs)[0], 0);
  // A tie forced by listing one codec twice picks the first entry's codec.
  const U64Codec twice[] = {U64Codec::Bitpacked, U64Codec::Bitpacked};
  EXPECT_EQ(encode(same, twice)[0], 0);
}

TEST(U64Codecs, AValueRangeOf2To56PacksAtWidth64) {
  const U64s values = {0, 1, uint64_t{1} << 56};
  const Bytes b = encode(values, kValueCodecs);
  // Stats (1 + 1 + 9 + 1 bytes) and three 64-bit values.
  EXPECT_EQ(b.size(), 1 + 12 + 24u);
  // The largest value now has 56 bits, which take 8 VInt bytes at 7 bits each instead of 9. The
  // stats are then 1 + 1 + 8 + 1 = 11 bytes, and three values of 56 bits make 21.
  const U64s just = {0, 1, (uint64_t{1} << 56) - 1};
  EXPECT_EQ(encode(just, kValueCodecs).size(), 1 + 11 + 21u);  // width 56
  EXPECT_EQ(read_all(*open(b)), values);
}

TEST(U64Codecs, BlockwiseLinearCutsBlocksOf512) {
  // 1025 is two full blocks and a last one of a single value. The rows read below lie on both
  // sides of each block edge.
  U64s values(1025);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 1'000'000 - 3 * i;
  Bytes body;
  ValueStatsCollector c;
  for (const uint64_t v : values) c.observe(v);
  write_codec_body(U64Codec::BlockwiseLinear, U64SpanSource(values), c.finish(), body);
  auto r = open_codec_body(U64Codec::BlockwiseLinear, OwnedBytes(body));
  ASSERT_TRUE(r.ok());
  for (const uint32_t row : {0u, 511u, 512u, 1023u, 1024u}) EXPECT_EQ((*r)->get_val(row), values[row]) << row;
  // 513 values: the second block holds one value, whose line is 0, 0, and
  // whose residual is the value itself: its metadata is 80 80 and a width.
  U64s v513(513, 4);
  v513[512] = 9;
  ValueStatsCollector c2;
  for (const uint64_t v : v513) c2.observe(v);
  Bytes b513;
  write_codec_body(U64Codec::BlockwiseLinear, U64SpanSource(v513), c2.finish(), b513);
  uint32_t meta_len;
  std::memcpy(&meta_len, b513.data() + b513.size() - 4, 4);
  // The last block's entry ends where the 4-byte length begins, and it is 3 bytes long here: two
  // for the line and one for the width.
  const Bytes last_meta(b513.end() - 4 - 3, b513.end() - 4);
  EXPECT_EQ(last_meta, (Bytes{0x80, 0x80, 0x01}));  // q = (9 - 4) / 5 = 1: width 1
}

TEST(U64Codecs, RangeSearchOnBitpackedMovesBoundsInwardToTheGcdSteps) {
  const U64s values = {100, 110, 120, 100, 150};
  const auto v = open(encode(values, kValueCodecs));
  std::vector<uint32_t> rows;
  // With minimum 100 and gcd 10, the bounds lie 1 and 19 above the minimum. Rounding the lower up
  // and the upper down makes both step 1, which is the value 110 in row 1.
  v->rows_in_value_range(101, 119, 0, 5, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1}));
  // The same vector serves all searches, so each one has to replace the earlier rows. This range
  // lies wholly below the minimum, where a plain subtraction of the minimum would wrap.
  v->rows_in_value_range(50, 99, 0, 5, rows);
  EXPECT_TRUE(rows.empty());
  // Only the lower bound is below the minimum here. It has to count as step 0, which finds both
  // rows that hold 100.
  v->rows_in_value_range(50, 100, 0, 5, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 3}));
  v->rows_in_value_range(151, 1000, 0, 5, rows);
  EXPECT_TRUE(rows.empty());
  // The row span is half open: rows 0 and 4 match the range but lie outside 1..4.
  v->rows_in_value_range(0, UINT64_MAX, 1, 4, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(U64Codecs, RangeSearchAgreesWithBruteForceOnEveryCodec) {
  std::mt19937_64 rng(kavro::test::test_seed());
  for (int round = 0; round < 40; ++round) {
    U64s values(rng() % 1500 + 1);
    // Even rounds hold multiples of 3 below 192 in random order, and odd ones add a slope of 4 a
    // row. The bounds drawn below often fall between values that occur.
    for (size_t i = 0; i < values.size(); ++i) values[i] = (round % 2 ? i * 4 : 0) + (rng() % 64) * 3;
    ValueStatsCollector c;
    for (const uint64_t v : values) c.observe(v);
    for (const U64Codec codec : {U64Codec::Bitpacked, U64Codec::Linear, U64Codec::BlockwiseLinear}) {
      // Linear gives no estimate below 512 values, so it is not asked to write them.
      if (codec == U64Codec::Linear && values.size() < 512) continue;
      Bytes body;
      write_codec_body(codec, U64SpanSource(values), c.finish(), body);
      auto r = open_codec_body(codec, OwnedBytes(body));
      ASSERT_TRUE(r.ok());
      const uint64_t lo = rng() % 200;
      const uint64_t hi = lo + rng() % 300;
      const uint32_t start = static_cast<uint32_t>(rng() % values.size());
      const uint32_t end = static_cast<uint32_t>(start + rng() % (values.size() + 10));
      std::vector<uint32_t> want;
      for (uint32_t i = start; i < std::min<size_t>(end, values.size()); ++i) {
        if (lo <= values[i] && values[i] <= hi) want.push_back(i);
      }
      std::vector<uint32_t> got;
      (*r)->rows_in_value_range(lo, hi, start, end, got);
      EXPECT_EQ(got, want) << int(codec);
    }
  }
}

TEST(DividerU64, DividesExactlyAsTheHardwareDoes) {
  std::mt19937_64 rng(kavro::test::test_seed());
  std::vector<uint64_t> divisors = {1, 2, 3, 5, 7, 10, 641, uint64_t{1} << 63, UINT64_MAX, UINT64_MAX - 1,
                                    (uint64_t{1} << 63) + 1, (uint64_t{1} << 32) + 1};
  for (int k = 0; k < 64; ++k) divisors.push_back(uint64_t{1} << k);
  // The shift spreads the divisors over all magnitudes, and the low bit set last keeps them odd
  // and never 0.
  for (int i = 0; i < 200; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
  for (int i = 0; i < 50; ++i) divisors.push_back((rng() >> (rng() % 64)) + 2);
  for (const uint64_t d : divisors) {
    const DividerU64 div(d);
    // The quotient steps at multiples of d, so dividends on both sides of d are the likeliest to
    // be off by one. For the largest divisors d + 1 and 2 * d wrap, which still gives valid
    // dividends: for UINT64_MAX they are 0 and UINT64_MAX - 1.
    const uint64_t edges[] = {0, 1, d - 1, d, d + 1, 2 * d, UINT64_MAX, UINT64_MAX - 1, uint64_t{1} << 63};
    for (const uint64_t n : edges) EXPECT_EQ(div.divide(n), n / d) << n << " / " << d;
    for (int i = 0; i < 200; ++i) {
      const uint64_t n = rng() >> (rng() % 64);
      ASSERT_EQ(div.divide(n), n / d) << n << " / " << d;
    }
  }
}

TEST(U64CodecsDamage, RefusesDamagedBytesAtOpen) {
  struct Row {
    const char* what;
    Bytes bytes;
    const char* message;  // a prefix of the error's text
  };
  U64s line(600);
  // Each value is a multiple of 4, as 3 * i + i % 4 leaves the same remainder as 4 * i: 0, 4, 8,
  // 12, 12, 16.
  for (size_t i = 0; i < line.size(); ++i) line[i] = 3 * i + i % 4;
  Bytes linear = encode(line, kStartOffsetCodecs);
  ASSERT_EQ(linear[0], 1);
  Bytes linear_w60 = linear;
  // The width byte follows the stats and the line.
  ByteReader head(std::span<const uint8_t>(linear).subspan(1));
  ASSERT_TRUE(ValueStats::deserialize(head).ok());
  ASSERT_TRUE(Line::deserialize(head).ok());
  // The reader began after the codec byte, so its position is one short of the offset in the whole
  // buffer.
  const size_t width_at = 1 + head.position();
  linear_w60[width_at] = 60;
  Bytes linear_w65 = linear;
  linear_w65[width_at] = 65;
  Bytes linear_short = linear;
  linear_short.resize(linear.size() - 1);
  const Bytes blockwise = encode(line, kValueCodecs);
  ASSERT_EQ(blockwise[0], 2);
  Bytes blockwise_meta = blockwise;
  // This is the low byte of the metadata length, which then claims at least 255 bytes, more than
  // the body holds before it.
  blockwise_meta[blockwise_meta.size() - 4] = 0xFF;
  Bytes blockwise_width = blockwise;
  blockwise_width[blockwise.size() - 5] = 58;  // the last block's width
  // Some rows are cut by arithmetic. In "rows past u32" the last VInt byte adds 16 << 28 = 2^32,
  // one more than a u32 can hold. In "bitpacked data short" five values of 2 bits need 10 bits, so
  // two bytes, and one is there.
  const Row rows[] = {
      {"no codec byte", {}, "Failed to read codec type"},
      {"codec byte 3", {0x03, 0x80, 0x81, 0x80, 0x80}, "Failed to read codec type"},
      {"stats cut short", {0x00, 0x80, 0x81}, "Reach end of buffer while reading VInt"},
      {"gcd 0", {0x00, 0x80, 0x80, 0x80, 0x80}, "GCD of 0 is forbidden"},
      {"rows past u32", {0x00, 0x80, 0x81, 0x80, 0x00, 0x00, 0x00, 0x00, 0x90}, "a value count"},
      {"bitpacked data short", {0x00, 0x80, 0x81, 0x83, 0x85, 0x00}, "bitpacked values"},
      {"linear width 60", linear_w60, "bit width 60"},
      {"linear width 65", linear_w65, "bit width 65"},
      {"linear data short", linear_short, "linear values"},
      {"linear without width", {0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}, "failed to fill whole buffer"},
      {"blockwise without length", {0x02, 0x80, 0x81, 0x80, 0x80, 0x00}, "blockwise linear values end"},
      {"blockwise metadata past the bytes", blockwise_meta, "blockwise linear metadata"},
      {"blockwise width 58", blockwise_width, "bit width 58"},
  };
  for (const Row& r : rows) {
    auto got = open_u64_values(OwnedBytes(r.bytes));
    ASSERT_FALSE(got.ok()) << r.what;
    EXPECT_TRUE(got.error().is_io(IoErrorKind::InvalidData) || got.error().is_io(IoErrorKind::UnexpectedEof))
        << r.what;
    // rfind with position 0 can match only at the start, so this tests for a prefix and lets the
    // message go on with details.
    EXPECT_EQ(got.error().message().rfind(r.message, 0), 0u) << r.what << ": " << got.error().message();
  }
}

TEST(CastValues, ViewsNumericalColumnsAsAnotherType) {
  const U64s i64s = {to_sortable_u64(int64_t{0}), to_sortable_u64(int64_t{5}), to_sortable_u64(int64_t{1} << 60)};
  const auto inner = open(encode(i64s, kValueCodecs));
  const ColumnValues<uint64_t> as_u64(cast_values(inner, NumericalView::I64AsU64));
  EXPECT_EQ(as_u64.iter_vals(), (U64s{0, 5, uint64_t{1} << 60}));
  EXPECT_EQ(as_u64.max_val(), uint64_t{1} << 60);
  std::mt19937_64 rng(kavro::test::test_seed());
  expect_batch_reads_agree(*as_u64.raw(), U64s{0, 5, uint64_t{1} << 60}, rng);
  const ColumnValues<double> as_f64(cast_values(inner, NumericalView::I64AsF64));
  EXPECT_EQ(as_f64.get_val(1), 5.0);
  EXPECT_EQ(as_f64.min_val(), 0.0);
  std::vector<uint32_t> rows;
  // The bounds are doubles while the column underneath holds u64 codes, so the view has to
  // translate them. 1e30 is above every i64 and must act as no upper limit.
  as_f64.rows_in_value_range(1.0, 1e30, 0, 3, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2}));

  const U64s u64s = {3, UINT64_MAX};
  const auto big = open(encode(u64s, kValueCodecs));
  const ColumnValues<double> big_f64(cast_values(big, NumericalView::U64AsF64));
  // UINT64_MAX has no exact double. The nearest one is 2^64, so the view rounds up.
  EXPECT_EQ(big_f64.get_val(1), 18446744073709551616.0);
  const ColumnValues<int64_t> as_i64(cast_values(big, NumericalView::U64AsI64));
  EXPECT_EQ(as_i64.get_val(0), 3);
  EXPECT_EQ(as_i64.get_val(1), -1);  // the same 64 bits
}

}  // namespace
}  // namespace skarvel::columnar
