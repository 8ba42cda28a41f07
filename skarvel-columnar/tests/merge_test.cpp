/*
 * Checks columnar merges in two ways: random documents are written to files, merged and compared
 * with an in-memory model, and small hand-made inputs pin exact types, error texts, indexes and
 * dictionaries. The model maps each column of a doc to its values; `write_docs` turns it into a
 * file, and `check_merge` predicts the merged columns from it. Values are compared as text,
 * `read_doc` giving the file's side and `expected_text` the model's, so both must format a value
 * alike. Each random test draws from one generator whose seed is put in the trace, so adding or
 * moving an `rng()` call changes what a seed produces. The index and value tests call those merge
 * steps directly, without building a merged file.
 */
#include "skarvel-columnar/merge/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel-columnar/merge/merged_values.h"
#include "skarvel-columnar/merge/term_merger.h"
#include "skarvel-columnar/tests/columnar_files.h"
#include "skarvel-columnar/tests/merge_fixtures.h"
#include "skarvel-columnar/writer/column_writers.h"
#include "skarvel-sstable/writer.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel::columnar {
namespace {

using Bytes = std::vector<uint8_t>;
using test::counts_file;
using test::Deletes;
using test::index_of_file;
using test::open_file;
using test::serialize;
using test::strings_file;

// Hands the `Result` through instead of asserting on it, because the refusal tests inspect the
// error of a merge that is meant to fail.
Result<Bytes> merge(const std::vector<Bytes>& files, const MergeOrder& order, std::span<const RequiredColumn> required = {}) {
  return test::merge_files(files, order, required);
}

// ---- A model of documents and the files written from them ----

// One recorded value of a column.
struct Val {
  ColumnType kind;  // I64 stands for every numerical value
  // The field that fits `kind` holds the value and the others keep their defaults. Str and Bytes
  // share `s`.
  NumericalValue num{};
  std::string s;
  bool b = false;
  // The address as one number, its first octet in the most significant byte; `record` splits it in
  // that order.
  u128 ip = 0;
  // Compared with `DateTime::nanos` when the merged column is read back.
  int64_t t = 0;
};
// Key of a doc's map. Name and kind together identify a column, since one doc may hold both a
// numerical "n" and a Str "n".
struct ModelColumn {
  std::string name;
  ColumnType kind;  // I64: numerical, the writer picks the type
  // Ordering by name alone would make those two columns equal keys, and the values of one would
  // land in the other's entry.
  bool operator<(const ModelColumn& o) const { return std::tie(name, kind) < std::tie(o.name, o.kind); }
};
using Doc = std::map<ModelColumn, std::vector<Val>>;

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves just this call, and
// `write_docs` goes on with the next value.
void record(ColumnarWriter& w, uint32_t doc, const ModelColumn& c, const Val& v) {
  Result<void> r;
  switch (c.kind) {
    // The number's own type travels in `v.num`, so the three numerical kinds need no separate
    // calls.
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: r = w.record_numerical(doc, c.name, v.num); break;
    case ColumnType::Str: r = w.record_str(doc, c.name, v.s); break;
    case ColumnType::Bytes:
      r = w.record_bytes(doc, c.name, std::span(reinterpret_cast<const uint8_t*>(v.s.data()), v.s.size()));
      break;
    case ColumnType::Bool: r = w.record_bool(doc, c.name, v.b); break;
    case ColumnType::DateTime: r = w.record_datetime(doc, c.name, v.t); break;
    case ColumnType::IpAddr: {
      uint8_t octets[16];
      // Most significant byte first: for 0xc0a80000 the shifts of 24, 16, 8 and 0 put c0, a8, 00,
      // 00 into octets 12 to 15, and the first twelve are 0.
      for (int i = 0; i < 16; ++i) octets[i] = static_cast<uint8_t>(v.ip >> (8 * (15 - i)));
      r = w.record_ip_addr(doc, c.name, octets);
      break;
    }
  }
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// Declared columns: (name, type), numerical ones with their forced type.
using Declared = std::vector<std::pair<std::string, ColumnType>>;

// Writes the docs as one file, each doc's index being its row. The row count is `docs.size()`, so
// trailing docs without values still become rows.
Bytes write_docs(const std::vector<Doc>& docs, const Declared& declared = {}) {
  ColumnarWriter w;
  // Declared before any value is recorded, so a column that no doc fills, such as "never", is
  // known to the writer too.
  for (const auto& [name, type] : declared) EXPECT_TRUE(w.record_column_type(name, type, false).ok());
  for (uint32_t d = 0; d < docs.size(); ++d) {
    for (const auto& [c, vals] : docs[d]) {
      for (const Val& v : vals) record(w, d, c, v);
    }
  }
  return serialize(w, static_cast<uint32_t>(docs.size()));
}

// Counts docs without values as well: a stacked merge shifts each input's rows by the sizes of the
// inputs before it, so after an input of 3 docs, row 0 of the next becomes row 3.
std::vector<uint32_t> row_counts(const std::vector<std::vector<Doc>>& inputs) {
  std::vector<uint32_t> out;
  for (const auto& docs : inputs) out.push_back(static_cast<uint32_t>(docs.size()));
  return out;
}

// Both halves are padded to 16 hex digits. Unpadded, the halves 1 and 23 and the halves 12 and 3
// would both read "123", and two different addresses would compare equal.
std::string ip_text(u128 v) { return fmt::format("{:016x}{:016x}", static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)); }

// The values a merged doc has in an output column, as text.
std::vector<std::string> read_doc(const DynamicColumn& column, uint32_t doc) {
  std::vector<std::string> out;
  // `if constexpr` is needed because a plain `if` would have to compile each branch for each
  // column type in the variant. The prefixes keep values of different types from comparing equal,
  // except that I64 and U64 share "i:"; `check_merge` compares those types separately.
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, IpColumn>) {
          // A doc's values sit at the positions from `start` up to but not including `end`; an
          // empty range adds nothing to the result.
          const RowRange rows = c.index.value_rows(doc);
          for (uint32_t r = rows.start; r < rows.end; ++r) out.push_back("ip:" + ip_text(c.values->get_val(r)));
        } else if constexpr (std::is_same_v<C, DictionaryColumn>) {
          // Ordinals are resolved to their terms, because a merge may renumber them: equal text is
          // the property to check, not equal ordinals.
          for (const uint64_t ord : c.term_ord_column().values_for_doc(doc)) {
            std::string term;
            EXPECT_TRUE(c.ord_to_bytes(ord, term).value());
            out.push_back("s:" + term);
          }
        } else {
          for (const auto v : c.values_for_doc(doc)) {
            using T = std::decay_t<decltype(v)>;
            // Bool is told by the column type and cast, so that it prints as `true` or `false`,
            // the same as in `expected_text`.
            if constexpr (std::is_same_v<T, double>) out.push_back(fmt::format("f:{}", v));
            else if constexpr (std::is_same_v<T, DateTime>) out.push_back(fmt::format("t:{}", v.nanos));
            else if constexpr (std::is_same_v<C, Column<bool>>) out.push_back(fmt::format("b:{}", static_cast<bool>(v)));
            else out.push_back(fmt::format("i:{}", v));
          }
        }
      },
      column.column());
  return out;
}

// A recorded value as it reads in an output column of `type`.
std::string expected_text(const Val& v, ColumnType type) {
  // Switches on the output type rather than `v.kind`, because one recorded number reads
  // differently by column: a U64 of 7 is "i:7" in an I64 or U64 column and "f:7" in an F64 one.
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64: {
      // 128 bits hold the ranges of both integer types. With 64 bits set, the value is -1 when
      // recorded as I64 and 2^64 - 1 when recorded as U64.
      const __int128 x = v.num.type == NumericalType::I64 ? __int128{static_cast<int64_t>(v.num.bits)} : __int128{v.num.bits};
      // Non-negative values print through uint64_t, so 2^63 reads 9223372036854775808 instead of
      // turning negative.
      return x < 0 ? fmt::format("i:{}", static_cast<int64_t>(x)) : fmt::format("i:{}", static_cast<uint64_t>(x));
    }
    case ColumnType::F64:
      switch (v.num.type) {
        // The bits pass through int64_t before the conversion: -5 taken as unsigned would give
        // about 1.8e19 rather than "f:-5".
        case NumericalType::I64: return fmt::format("f:{}", static_cast<double>(static_cast<int64_t>(v.num.bits)));
        case NumericalType::U64: return fmt::format("f:{}", static_cast<double>(v.num.bits));
        // These bits are the double's own pattern, so they are reinterpreted and not converted as
        // a number.
        case NumericalType::F64: return fmt::format("f:{}", std::bit_cast<double>(v.num.bits));
      }
      break;
    case ColumnType::Str:
    case ColumnType::Bytes: return "s:" + v.s;
    case ColumnType::Bool: return fmt::format("b:{}", v.b);
    case ColumnType::DateTime: return fmt::format("t:{}", v.t);
    case ColumnType::IpAddr: return "ip:" + ip_text(v.ip);
  }
  // `read_doc` gives each value a prefix with a colon, so this text matches none of them and an
  // unhandled type shows up as a mismatch.
  return "?";
}

// Puts I64, U64 and F64 in one category, so a numerical column keeps the same key in `check_merge`
// whichever of the three types it is stored as.
ColumnTypeCategory category_of(ColumnType kind) { return column_type_category(kind); }

// The output type of a numerical group, from the inputs' column types (read
// from their files) and the mathematical range of their values.
ColumnType expected_numerical_type(const std::vector<std::pair<ColumnType, std::pair<__int128, __int128>>>& present) {
  // Both start true and inputs can only clear them, so the order of the inputs does not matter.
  bool fits_i64 = true;
  bool fits_u64 = true;
  std::set<ColumnType> types;
  for (const auto& [type, range] : present) {
    types.insert(type);
    if (type == ColumnType::F64) fits_i64 = fits_u64 = false;
    // The lower bound matters just for I64 and the upper bound just for U64; the other bound of
    // each fits by its type. An F64 input has already cleared both flags, and its range is not
    // looked at.
    if (type == ColumnType::I64 && range.first < 0) fits_u64 = false;
    if (type == ColumnType::U64 && range.second > INT64_MAX) fits_i64 = false;
  }
  // A type shared by each input is kept even where a preferred one would fit: two U64 columns of
  // small numbers stay U64, not I64.
  if (types.size() == 1) return *types.begin();
  // I64 is preferred, then U64. A U64 of 7 beside an I64 of 3 gives I64, 2^63 beside 3 gives U64,
  // and 2^63 beside -5 fits neither and gives F64.
  return fits_i64 ? ColumnType::I64 : fits_u64 ? ColumnType::U64 : ColumnType::F64;
}

// For an F64 value this yields the bit pattern and no number. `check_merge` may still call it,
// because `expected_numerical_type` ignores the range of an F64 input.
__int128 integer_of(const NumericalValue& v) {
  return v.type == NumericalType::I64 ? __int128{static_cast<int64_t>(v.bits)} : __int128{v.bits};
}

// ---- Random inputs ----

struct Case {
  // `inputs[s][r]` is the doc at row r of input s, the same pair that an `OldRow` names.
  std::vector<std::vector<Doc>> inputs;
};

// The caller fixes `flavor` once per input and column, so one file's column has one sort of number
// while the inputs of a merge can meet with different types.
Val random_num(std::mt19937_64& rng, int flavor) {
  Val v{ColumnType::I64};
  switch (flavor) {
    case 0: v.num = NumericalValue::u64(rng() % 1000); break;
    // From -1000 to 999, so negative numbers rule out U64 in a mixed group.
    case 1: v.num = NumericalValue::i64(static_cast<int64_t>(rng() % 2000) - 1000); break;
    // From 2^63 up, past what I64 holds; beside a negative I64 column these force F64.
    case 2: v.num = NumericalValue::u64((uint64_t{1} << 63) + rng() % 1000); break;
    // Eighths are exact in binary, so the division adds no rounding.
    case 3: v.num = NumericalValue::f64(static_cast<double>(rng() % 1000) / 8.0); break;
    // INT64_MAX is the largest U64 value that still lets a mixed group become I64.
    default: v.num = NumericalValue::u64(rng() % 2 ? uint64_t{INT64_MAX} : rng() % 10); break;
  }
  return v;
}

// Builds 2 to 5 inputs in memory. A column may be missing, full, optional or multivalued
// independently in each input, which is what makes the merged kinds and types vary.
Case random_case(std::mt19937_64& rng) {
  // "n" appears as a number and as a Str: the two share a name but not a category and have to stay
  // separate columns through the merge.
  static const std::vector<ModelColumn> kColumns = {
      {"n", ColumnType::I64},  {"m", ColumnType::I64},       {"n", ColumnType::Str},   {"s", ColumnType::Str},
      {"b", ColumnType::Bytes}, {"flag", ColumnType::Bool},  {"ip", ColumnType::IpAddr}, {"t", ColumnType::DateTime}};
  Case c;
  const size_t num_inputs = 2 + rng() % 4;
  // Three starting points far apart. With an offset of at most 63 added to each, the addresses lie
  // in narrow ranges with huge gaps between them.
  const u128 clusters[3] = {u128{0xc0a80000}, (u128{0x20010db8} << 96), (u128{0xfe80} << 112) + 77};
  for (size_t i = 0; i < num_inputs; ++i) {
    // If the step count stays 400 this gives 0 to 42 docs. Adding 3 keeps the modulus above zero
    // when the count is small, and an input of 0 docs is a wanted case.
    const size_t num_docs = rng() % (kavro::test::sanitized_steps(400) / 10 + 3);
    std::vector<Doc> docs(num_docs);
    for (const ModelColumn& mc : kColumns) {
      if (rng() % 4 == 0) continue;  // missing in this input
      const int flavor = static_cast<int>(rng() % 5);
      const bool multi = rng() % 3 == 0;
      const unsigned fill = 1 + rng() % 4;  // of 4 docs, about this many have values
      for (Doc& d : docs) {
        // A `fill` of 4 skips no doc, which with single values gives a full column; a lower one
        // leaves docs without a value.
        if (rng() % 4 >= fill) continue;
        // From 0 to 3 values when multivalued. With 0 the doc gets no map entry for the column,
        // because `d[mc]` is touched only when a value is pushed.
        const size_t n = multi ? rng() % 4 : 1;
        for (size_t k = 0; k < n; ++k) {
          Val v;
          switch (mc.kind) {
            case ColumnType::Str:
            case ColumnType::Bytes:
              v = Val{mc.kind};
              // Five letters times twenty numbers give 100 possible terms, few enough for inputs
              // to share some, so the merged dictionaries have to unite equal keys.
              v.s = fmt::format("{}{}", static_cast<char>('a' + rng() % 5), rng() % 20);
              break;
            case ColumnType::Bool: v = Val{mc.kind}; v.b = rng() % 2; break;
            // From -50000 to 49999, so times before the epoch are merged too.
            case ColumnType::DateTime: v = Val{mc.kind}; v.t = static_cast<int64_t>(rng() % 100000) - 50000; break;
            case ColumnType::IpAddr: v = Val{mc.kind}; v.ip = clusters[rng() % 3] + rng() % 64; break;
            default: v = random_num(rng, flavor);
          }
          d[mc].push_back(v);
        }
      }
    }
    c.inputs.push_back(std::move(docs));
  }
  return c;
}

// The column type of (name, category) in a file, if it has one.
std::optional<ColumnType> file_type(const ColumnarReader& r, const std::string& name, ColumnTypeCategory cat) {
  const std::vector<DynamicColumnHandle> handles = r.read_columns(name).value();
  for (const DynamicColumnHandle& h : handles) {
    // The name alone may list several columns. Matching by category finds the numerical one
    // without knowing whether it was stored as I64, U64 or F64.
    if (column_type_category(h.column_type) == cat) return h.column_type;
  }
  return std::nullopt;
}

// Merges the case in `order` and checks the merged file, read back, against the model.
void check_merge(const Case& c, const std::vector<Bytes>& files, const MergeOrder& order,
                 const std::vector<std::vector<bool>>& alive) {
  // Compares the columns and their types first, then the values doc by doc. `alive` must describe
  // the same deletes as `order`: it decides which columns are expected, while the values come from
  // the order's rows.
  const Result<Bytes> merged = merge(files, order);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  const ColumnarReader out = open_file(*merged);
  ASSERT_EQ(out.num_rows(), order.num_rows());
  std::vector<OldRow> rows;
  // After this, `rows[d]` names the input and row behind merged doc d. A shuffled order carries
  // that list; for a stacked one it is built here, input by input.
  if (order.kind() == MergeOrder::Kind::Shuffled) {
    rows.assign(order.old_rows().begin(), order.old_rows().end());
  } else {
    for (uint32_t s = 0; s < c.inputs.size(); ++s) {
      for (uint32_t r = 0; r < c.inputs[s].size(); ++r) rows.push_back({s, r});
    }
  }
  std::vector<ColumnarReader> readers;
  for (const Bytes& f : files) readers.push_back(open_file(f));

  // The groups the model expects: (name, category) -> output type.
  std::map<std::pair<std::string, ColumnTypeCategory>, ColumnType> want;
  // Gathered from deleted docs too; a column without a live value is dropped further down.
  std::set<ModelColumn> model_columns;
  for (const auto& docs : c.inputs) {
    for (const Doc& d : docs) {
      for (const auto& [mc, vals] : d) model_columns.insert(mc);
    }
  }
  for (const ModelColumn& mc : model_columns) {
    const ColumnTypeCategory cat = category_of(mc.kind);
    std::vector<std::pair<ColumnType, std::pair<__int128, __int128>>> present;
    for (size_t s = 0; s < c.inputs.size(); ++s) {
      bool live_value = false;
      __int128 lo = 0, hi = 0;
      bool any = false;
      for (size_t r = 0; r < c.inputs[s].size(); ++r) {
        const auto it = c.inputs[s][r].find(mc);
        if (it == c.inputs[s][r].end() || it->second.empty()) continue;
        // One live doc with a value makes the input count, but the range below takes in deleted
        // docs as well. If a deleted doc holds 2^63 in a U64 column whose live value is 7, and
        // another input has an I64 of -5, the expected type is F64.
        live_value |= alive[s][r];
        for (const Val& v : it->second) {
          if (mc.kind != ColumnType::I64) continue;
          const __int128 x = integer_of(v.num);
          // `any` marks the first value. Without it the starting 0 would enter the range, and for
          // 5 and 7 `lo` would be 0 instead of 5.
          lo = any ? std::min(lo, x) : x;
          hi = any ? std::max(hi, x) : x;
          any = true;
        }
      }
      // Dereferencing is allowed because a live value was recorded in this input, so its file has
      // a column of this name and category.
      if (live_value) present.emplace_back(*file_type(readers[s], mc.name, cat), std::make_pair(lo, hi));
    }
    // A column whose values were held by deleted docs alone is expected to be absent from the
    // merged file, not present and empty.
    if (present.empty()) continue;
    // Just the numerical group can change type; in the other categories the output keeps the kind
    // that was recorded.
    want[{mc.name, cat}] = cat == ColumnTypeCategory::Numerical ? expected_numerical_type(present) : mc.kind;
  }

  std::map<std::pair<std::string, ColumnTypeCategory>, ColumnType> got;
  const auto listed = out.list_columns().value();
  for (const auto& [name, handle] : listed) got[{name, category_of(handle.column_type)}] = handle.column_type;
  // Comparing whole maps catches an unexpected column as well as a missing one. It is fatal
  // because the loop below looks up each wanted column in the file.
  ASSERT_EQ(got, want);

  for (const auto& [key, type] : want) {
    SCOPED_TRACE(fmt::format("column {} of type {}", key.first, column_type_name(type)));
    // Goes back from the output type to the model's key, where I64 stands for every number; a key
    // of U64 or F64 would find nothing in the docs.
    const ModelColumn mc{key.first, key.second == ColumnTypeCategory::Numerical ? ColumnType::I64 : type};
    std::optional<DynamicColumnHandle> handle;
    const std::vector<DynamicColumnHandle> handles = out.read_columns(key.first).value();
    for (const DynamicColumnHandle& h : handles) {
      if (h.column_type == type) handle = h;
    }
    ASSERT_TRUE(handle);
    const Result<DynamicColumn> column = DynamicColumn::open(*handle);
    ASSERT_TRUE(column.ok()) << column.error().to_string();
    // A set, because a term repeated across docs has one dictionary entry.
    std::set<std::string> live_terms;
    for (uint32_t d = 0; d < rows.size(); ++d) {
      std::vector<std::string> expected;
      const Doc& old = c.inputs[rows[d].segment][rows[d].row];
      // A doc without the column leaves `expected` empty, so a value that appears there from
      // nowhere fails the comparison.
      if (const auto it = old.find(mc); it != old.end()) {
        for (const Val& v : it->second) {
          expected.push_back(expected_text(v, type));
          live_terms.insert(v.s);
        }
      }
      // The values of a doc are compared in recording order, so a merge that swapped two values of
      // one doc would fail.
      ASSERT_EQ(read_doc(*column, d), expected) << "merged doc " << d;
    }
    // Reading values cannot reveal an unused dictionary entry, so the count is compared. With "a"
    // held by a deleted doc and "b", "b", "c" by live ones, 2 terms are expected.
    if (const auto* dict = std::get_if<DictionaryColumn>(&column->column())) {
      EXPECT_EQ(dict->num_terms(), live_terms.size()) << "keys of deleted docs only are dropped";
    }
  }
}

// Each round merges the same files twice, first stacked with every doc alive, then shuffled with
// deletes, so both orders are checked on equal input.
TEST(ColumnarMerge, MergedFilesReadBackAsTheLiveDocumentsInMergedOrderStackedAndShuffled) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (size_t round = 0; round < kavro::test::sanitized_steps(60); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const Case c = random_case(rng);
    std::vector<Bytes> files;
    for (const auto& docs : c.inputs) files.push_back(write_docs(docs));
    const std::vector<uint32_t> counts = row_counts(c.inputs);

    std::vector<std::vector<bool>> all_alive;
    for (uint32_t n : counts) all_alive.emplace_back(n, true);
    check_merge(c, files, MergeOrder::stacked(counts), all_alive);
    // A fatal assertion inside `check_merge` returns from that function alone. Without this the
    // later merges would run on and bury the first failure.
    if (HasFatalFailure()) return;

    // Deletes in some inputs, the live docs in a random order.
    std::vector<std::vector<bool>> alive = all_alive;
    // Kept apart from `alive`: an empty pattern tells `Deletes` to make no set for that input,
    // whereas `check_merge` needs a flag for each row.
    std::vector<std::vector<bool>> pattern(c.inputs.size());
    for (uint32_t s = 0; s < c.inputs.size(); ++s) {
      if (rng() % 3 == 0) continue;  // no deletes
      // Deletes about a third of the docs.
      for (uint32_t r = 0; r < counts[s]; ++r) alive[s][r] = rng() % 3 != 0;
      pattern[s] = alive[s];
    }
    // Owns the bit sets that `deletes.alive` points into, so it has to stay in scope until the
    // merge below is done.
    Deletes deletes(counts, pattern);
    // In about half of the rounds the live docs stay in input order, which covers deletes without
    // any reordering.
    if (rng() % 2) std::shuffle(deletes.old_rows.begin(), deletes.old_rows.end(), rng);
    check_merge(c, files, MergeOrder::shuffled(deletes.old_rows, deletes.alive), alive);
    if (HasFatalFailure()) return;
  }
}

// Byte equality needs both sides to settle on the same column types. The files declare them to the
// writer and the merge gets the same list as required columns, so neither picks a type from the
// values it happens to see.
TEST(ColumnarMerge, AStackedMergeIsByteIdenticalToWritingTheConcatenatedDocuments) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // "never" matches no column of `random_case`, so it exists by declaration alone and checks that
  // both sides write a column without values alike.
  const Declared declared = {{"n", ColumnType::I64}, {"m", ColumnType::F64}, {"n", ColumnType::Str},
                             {"s", ColumnType::Str}, {"b", ColumnType::Bytes}, {"flag", ColumnType::Bool},
                             {"ip", ColumnType::IpAddr}, {"t", ColumnType::DateTime}, {"never", ColumnType::U64}};
  std::vector<RequiredColumn> required;
  for (const auto& [name, type] : declared) required.push_back({name, type});
  for (size_t round = 0; round < kavro::test::sanitized_steps(40); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Case c = random_case(rng);
    // Values of the declared numerical types: "n" signed, "m" floats.
    for (auto& docs : c.inputs) {
      for (Doc& d : docs) {
        // Just the numbers are replaced. Which docs have values, and how many, stays as drawn, so
        // the variety of column kinds is kept.
        if (auto it = d.find({"n", ColumnType::I64}); it != d.end()) {
          for (Val& v : it->second) v.num = NumericalValue::i64(static_cast<int64_t>(rng() % 200) - 100);
        }
        if (auto it = d.find({"m", ColumnType::I64}); it != d.end()) {
          // Quarters from 0 to 49.75, exact as doubles.
          for (Val& v : it->second) v.num = NumericalValue::f64(static_cast<double>(rng() % 200) / 4);
        }
      }
    }
    std::vector<Bytes> files;
    std::vector<Doc> all;
    for (const auto& docs : c.inputs) {
      files.push_back(write_docs(docs, declared));
      // Appended in input order, the order in which a stacked merge lays out the rows.
      all.insert(all.end(), docs.begin(), docs.end());
    }
    const Result<Bytes> merged = merge(files, MergeOrder::stacked(row_counts(c.inputs)), required);
    ASSERT_TRUE(merged.ok()) << merged.error().to_string();
    ASSERT_EQ(*merged, write_docs(all, declared));
  }
}

// ---- The numerical type of a merged column ----

Bytes one_column(const std::string& name, std::optional<NumericalType> forced, std::vector<NumericalValue> values) {
  // Records one value per doc, which makes a full column whose row d holds `values[d]`.
  ColumnarWriter w;
  // Done before any value is recorded. With no forced type the writer picks one from the values.
  if (forced) {
    EXPECT_TRUE(w.force_numerical_type(name, *forced).ok());
  }
  for (uint32_t d = 0; d < values.size(); ++d) EXPECT_TRUE(w.record_numerical(d, name, values[d]).ok());
  VecSink sink;
  EXPECT_TRUE(w.serialize(static_cast<uint32_t>(values.size()), sink).ok());
  return sink.bytes;
}

// The two files have forced types, so the merge really meets a U64 column beside an I64 or F64
// one, whatever the small values would have suggested to the writer. Both sides of the limits are
// covered: 2^63 - 1 still fits I64, 2^63 does not.
TEST(ColumnarMerge, NumericalColumnsOfMixedTypesMergeToTheTypeTheirRangesAllow) {
  // Unsigned, so that `kMax + 1` is 2^63 instead of a signed overflow.
  constexpr uint64_t kMax = INT64_MAX;
  const auto u = NumericalValue::u64;
  const auto i = NumericalValue::i64;
  struct Row {
    const char* what;
    std::vector<NumericalValue> a;  // forced U64
    std::vector<NumericalValue> b;  // forced I64, or F64 when `b_float`
    bool b_float;
    // None leaves the choice to the merge; a value forces the output type or makes the merge fail.
    std::optional<ColumnType> required;
    std::optional<ColumnType> want;  // none: the merge fails, invalid input, empty message
    std::vector<std::string> values;
  };
  // Integers that turn into F64 print in the shortest text that reads back to the same double,
  // which is why 2^63 is listed as 9.223372036854776e+18.
  const std::vector<Row> rows = {
      {"a U64 max of 2^63-1 beside negative I64s gives I64", {u(kMax)}, {i(-5), i(10)}, false, {}, ColumnType::I64,
       {"i:9223372036854775807", "i:-5", "i:10"}},
      {"a U64 max of 2^63-2 beside I64s from -5 gives I64", {u(kMax - 1)}, {i(-5)}, false, {}, ColumnType::I64,
       {"i:9223372036854775806", "i:-5"}},
      {"a U64 max of 2^63 beside a negative I64 gives F64", {u(kMax + 1)}, {i(-5)}, false, {}, ColumnType::F64,
       {"f:9.223372036854776e+18", "f:-5"}},
      {"a U64 max of 2^63 beside non-negative I64s gives U64", {u(kMax + 1)}, {i(3)}, false, {}, ColumnType::U64,
       {"i:9223372036854775808", "i:3"}},
      {"non-negative U64s and I64s give I64", {u(7)}, {i(3)}, false, {}, ColumnType::I64, {"i:7", "i:3"}},
      {"an F64 column makes the merge F64", {u(7)}, {NumericalValue::f64(0.5)}, true, {}, ColumnType::F64,
       {"f:7", "f:0.5"}},
      {"a forced I64 takes a U64 max of 2^63-1", {u(kMax)}, {i(-1)}, false, ColumnType::I64, ColumnType::I64,
       {"i:9223372036854775807", "i:-1"}},
      {"a forced I64 refuses a U64 max of 2^63", {u(kMax + 1)}, {i(-1)}, false, ColumnType::I64, {}, {}},
      {"a forced U64 refuses a negative I64", {u(1)}, {i(-1)}, false, ColumnType::U64, {}, {}},
      {"a forced U64 takes non-negative I64s", {u(1)}, {i(2)}, false, ColumnType::U64, ColumnType::U64, {"i:1", "i:2"}},
      {"a forced I64 refuses an F64 column", {u(1)}, {NumericalValue::f64(0.5)}, true, ColumnType::I64, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<Bytes> files = {one_column("x", NumericalType::U64, row.a),
                                      one_column("x", row.b_float ? NumericalType::F64 : NumericalType::I64, row.b)};
    std::vector<RequiredColumn> required;
    if (row.required) required.push_back({"x", *row.required});
    const std::vector<uint32_t> counts = {static_cast<uint32_t>(row.a.size()), static_cast<uint32_t>(row.b.size())};
    const Result<Bytes> merged = merge(files, MergeOrder::stacked(counts), required);
    if (!row.want) {
      ASSERT_FALSE(merged.ok());
      EXPECT_TRUE(merged.error().is_io(IoErrorKind::InvalidInput)) << merged.error().debug();
      EXPECT_EQ(merged.error().message(), "");
      continue;
    }
    ASSERT_TRUE(merged.ok()) << merged.error().to_string();
    const ColumnarReader out = open_file(*merged);
    const auto handles = out.read_columns("x").value();
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].column_type, *row.want);
    const DynamicColumn column = DynamicColumn::open(handles[0]).value();
    std::vector<std::string> values;
    // Each doc has one value, so the list shows the rows of `a` followed by those of `b`.
    for (uint32_t d = 0; d < out.num_rows(); ++d) {
      for (const std::string& v : read_doc(column, d)) values.push_back(v);
    }
    EXPECT_EQ(values, row.values);
  }
}

TEST(ColumnarMerge, RefusesConflictingRequiredColumnsUnknownTypeCodesAndNonNumericalCoercions) {
  // I64 and U64 are different types of the one numerical category, and a name can have one output
  // column per category. No inputs are needed to show the conflict.
  const std::vector<RequiredColumn> conflict = {{"x", ColumnType::I64}, {"x", ColumnType::U64}};
  const Result<Bytes> r1 = merge({}, MergeOrder::stacked({}), conflict);
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(r1.error().is_io(IoErrorKind::InvalidInput));
  EXPECT_EQ(r1.error().message(), "Required column conflicts with another required column of the same type category.");

  // A key whose last byte is type code 8.
  VecSink sink;
  ColumnarFileWriter w(sink);
  // The column is closed without bytes in a file of zero rows, so its key is the one thing the
  // merge has to object to.
  w.begin_column("x", static_cast<ColumnType>(8));
  ASSERT_TRUE(w.end_column().ok());
  ASSERT_TRUE(w.finish(0).ok());
  const Result<Bytes> r2 = merge({sink.bytes}, MergeOrder::stacked(std::vector<uint32_t>{0}));
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().is_io(IoErrorKind::InvalidData));
  EXPECT_EQ(r2.error().message(), "Unknown column code `8`");

  // Calls the coercion directly, with a source and a target from different categories.
  Doc d;
  d[{"f", ColumnType::Bool}].push_back(Val{ColumnType::Bool});
  const ColumnarReader reader = open_file(write_docs({d}));
  DynamicColumn bool_column = DynamicColumn::open(reader.read_columns("f").value()[0]).value();
  const Result<DynamicColumn> r3 = coerce_column(std::move(bool_column), ColumnType::Str);
  ASSERT_FALSE(r3.ok());
  EXPECT_TRUE(r3.error().is_io(IoErrorKind::InvalidInput));
  EXPECT_EQ(r3.error().message(), "Cannot coerce column of type `Bool` to `Str`");
}

// An input whose footer claims fewer rows than its columns' docs reach:
// merging it would write an index that lists fewer values than it holds.
TEST(ColumnarMerge, RefusesAnInputWhoseColumnsHoldValuesOfDocsPastItsRows) {
  std::vector<Doc> docs(10);
  // Docs 7 and 9 lie past the 5 rows claimed below. "n" has at most one value per doc and "s" two,
  // so an optional and a multivalued index are both present.
  for (const uint32_t d : {0u, 2u, 3u, 7u, 9u}) {
    docs[d][{"n", ColumnType::I64}].push_back(Val{ColumnType::I64, NumericalValue::u64(d)});
    Val s{ColumnType::Str};
    s.s = std::to_string(d);
    docs[d][{"s", ColumnType::Str}] = {s, s};
  }
  Bytes file = write_docs(docs);
  const uint32_t five = 5;
  std::memcpy(file.data() + file.size() - 12, &five, 4);  // the footer's row count
  std::vector<OldRow> old_rows = {{0, 0}, {1, 3}};
  // Both orders agree with the false count: the stacked one gives 5 rows per input and the
  // shuffled one names rows 0 and 3. The refusal therefore has to come from the columns and not
  // from the order.
  const MergeOrder orders[] = {MergeOrder::stacked(std::vector<uint32_t>{5, 5}),
                               MergeOrder::shuffled(old_rows, {nullptr, nullptr})};
  for (const MergeOrder& order : orders) {
    const Result<Bytes> r = merge({file, file}, order);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidData));
    EXPECT_EQ(r.error().message(), "column `n` of input 0 holds values of docs past its 5 rows");
  }
  // The counterpart: the same docs with their true count of 10 merge, so the row count alone
  // causes the refusal above.
  const Result<Bytes> fresh = merge({write_docs(docs)}, MergeOrder::stacked(std::vector<uint32_t>{10}));
  ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
}

// Both columns belong to the numerical category of "x" and so compete for one output column. The
// I64 value -1 is expected to be absent from the result.
TEST(ColumnarMerge, OfAnInputsI64AndU64ColumnsOfOneNameOnlyTheLaterKeyIsMerged) {
  // One file holding both: the bytes of each column copied from a file of its own.
  VecSink sink;
  ColumnarFileWriter w(sink);
  // I64 is written first, which makes U64 the later key, and its value 5 the one that is kept.
  for (const auto& [forced, value] : {std::pair{NumericalType::I64, NumericalValue::i64(-1)},
                                      std::pair{NumericalType::U64, NumericalValue::u64(5)}}) {
    const ColumnarReader single = open_file(one_column("x", forced, {value}));
    const OwnedBytes column = single.read_columns("x").value()[0].file_slice.read_bytes().value();
    w.begin_column("x", forced == NumericalType::I64 ? ColumnType::I64 : ColumnType::U64);
    ASSERT_TRUE(w.write(std::span(column.data(), column.len())).ok());
    ASSERT_TRUE(w.end_column().ok());
  }
  ASSERT_TRUE(w.finish(1).ok());
  // Makes sure the built file really lists both columns; with one of them missing, the result
  // below would prove nothing.
  ASSERT_EQ(open_file(sink.bytes).read_columns("x").value().size(), 2u);

  const Result<Bytes> merged = merge({sink.bytes}, MergeOrder::stacked(std::vector<uint32_t>{1}));
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  const auto handles = open_file(*merged).read_columns("x").value();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].column_type, ColumnType::U64);
  EXPECT_EQ(read_doc(DynamicColumn::open(handles[0]).value(), 0), std::vector<std::string>{"i:5"});
}

// The same name is required twice without conflict here, because Str and U64 are of different
// categories.
TEST(ColumnarMerge, NoInputsGiveTheRequiredColumnsWithoutValuesAndAFooterOfZeroRows) {
  const std::vector<RequiredColumn> required = {{"a", ColumnType::Str}, {"a", ColumnType::U64}};
  const Result<Bytes> merged = merge({}, MergeOrder::stacked({}), required);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  const ColumnarReader out = open_file(*merged);
  EXPECT_EQ(out.num_rows(), 0u);
  const auto handles = out.read_columns("a").value();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].column_type, ColumnType::U64);  // the numerical category first
  EXPECT_EQ(handles[1].column_type, ColumnType::Str);
}

// ---- Merged indexes ----

TEST(ColumnarMerge, MergedIndexesTakeTheLargestKindTheLiveDocsRequire) {
  // `docs` lists the merged docs that have values and stays empty for a full index. `starts` is
  // filled for a multivalued one and has one entry more than `docs`: the values of `docs[i]` run
  // from `starts[i]` to `starts[i + 1]`.
  struct Row {
    const char* what;
    std::vector<std::vector<int>> inputs;   // values per doc
    std::vector<std::vector<bool>> alive;   // empty: Stacked
    Cardinality want;
    std::vector<uint32_t> docs;
    std::vector<uint32_t> starts;
  };
  // In the stacked multivalued row the docs hold 1, 1, 2, 0 and 3 values: doc 3 is left out of
  // `docs`, and the running sums are 0, 1, 2, 4, 7. Where counts 2, 0, 1 lose their first doc, old
  // rows 1 and 2 become docs 0 and 1, and doc 1 alone has a value.
  const std::vector<Row> rows = {
      {"a full column beside one without it", {{1, 1, 1}, {0, 0}}, {}, Cardinality::Optional, {0, 1, 2}, {}},
      {"two inputs without rows", {{}, {}}, {}, Cardinality::Full, {}, {}},
      {"full and multivalued, stacked", {{1, 1}, {2, 0, 3}}, {}, Cardinality::Multivalued, {0, 1, 2, 4}, {0, 1, 2, 4, 7}},
      {"optional whose docs without a value were deleted", {{1, 0, 1}}, {{true, false, true}}, Cardinality::Full, {}, {}},
      {"multivalued whose live docs have one value each", {{2, 1, 1}}, {{false, true, true}}, Cardinality::Full, {}, {}},
      {"multivalued whose live docs have none or one", {{2, 0, 1}}, {{false, true, true}}, Cardinality::Optional, {1}, {}},
      {"multivalued with a live doc of two values", {{1, 2}, {1}}, {{true, true}, {}}, Cardinality::Multivalued,
       {0, 1, 2}, {0, 1, 3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Bytes> files;
    std::vector<ColumnIndex> indexes;
    std::vector<uint32_t> counts;
    for (const auto& per_doc : row.inputs) {
      files.push_back(counts_file(per_doc));
      indexes.push_back(index_of_file(files.back()));
      counts.push_back(static_cast<uint32_t>(per_doc.size()));
    }
    // Needs a pattern entry for each input even when the order is stacked, since the constructor
    // indexes it by input; an empty entry means no deletes.
    const Deletes deletes(counts, row.alive.empty() ? std::vector<std::vector<bool>>(counts.size()) : row.alive);
    const MergeOrder order =
        row.alive.empty() ? MergeOrder::stacked(counts) : MergeOrder::shuffled(deletes.old_rows, deletes.alive);
    const MergedIndex merged = merge_column_index(indexes, order);
    EXPECT_EQ(merged.cardinality, row.want);
    EXPECT_EQ(merged.docs, row.docs);
    EXPECT_EQ(merged.starts, row.starts);
  }
}

TEST(ColumnarMerge, ShuffledValuesFollowTheOldRowsEachThroughItsOwnInput) {
  // `counts_file` numbers the values within each doc from 0, so input 0 stores 0 and 0 for docs 0
  // and 2, and input 1 stores 0 and 1 for its single doc.
  const std::vector<Bytes> files = {counts_file({1, 0, 1}), counts_file({2})};
  std::vector<ColumnIndex> indexes = {index_of_file(files[0]), index_of_file(files[1])};
  std::vector<std::shared_ptr<const ColumnValuesU64>> values;
  for (const Bytes& f : files) {
    values.push_back(open_file(f).read_columns("x").value()[0].open_u64_lenient().value()->values().raw());
  }
  // Merged doc 0 takes both values of input 1, doc 1 the single value of row 2 of input 0, and doc
  // 2 comes from a row without a value. The values are then 0, 1, 0.
  const std::vector<OldRow> old_rows = {{1, 0}, {0, 2}, {0, 1}};
  const MergeOrder order = MergeOrder::shuffled(old_rows, {nullptr, nullptr});
  // The writer stores these small numbers as I64, and the raw u64 view shows them in their
  // order-preserving form, so the expected numbers are converted likewise.
  const auto sortable = [](int64_t v) { return to_sortable_u64(v); };
  const MergedIndex index = merge_column_index(indexes, order);
  const MergedColumnValues merged(index, indexes, values, order);
  ASSERT_EQ(merged.num_vals(), 3u);
  // The second pass starts again at 0 after the end was reached, so a reader that keeps its
  // position between calls has to go back.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint64_t> got(3);
    merged.read(0, std::span(got).first(1));
    // Begins at the second value of merged doc 0, in the middle of a doc.
    merged.read(1, std::span(got).subspan(1));
    EXPECT_EQ(got, (std::vector<uint64_t>{sortable(0), sortable(1), sortable(0)})) << "pass " << pass;
  }
  std::vector<uint64_t> last(1);
  merged.read(2, last);  // a read that skips
  EXPECT_EQ(last[0], sortable(0));
  EXPECT_EQ(index.cardinality, Cardinality::Multivalued);
  EXPECT_EQ(index.docs, (std::vector<uint32_t>{0, 1}));
  // Doc 0 has 2 values and doc 1 has 1, giving 0, 2, 3. Doc 2 has none and appears in neither
  // list.
  EXPECT_EQ(index.starts, (std::vector<uint32_t>{0, 2, 3}));
}

// The merged values against the plain walk: every merged doc's old rows
// read one by one, through the map when there is one. Orders of every
// shape (stacked, live docs in order, shuffled whole, shuffled in short
// stretches), read in chunks of random sizes, over more than one pass.
TEST(ColumnarMerge, MergedValuesAreTheOldRowsOfEveryMergedDocReadOneByOne) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (size_t round = 0; round < kavro::test::sanitized_steps(150); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<Bytes> files;
    std::vector<uint32_t> counts;
    // Two to four inputs; the loop runs until that many files exist.
    for (size_t n = 2 + rng() % 3; files.size() < n;) {
      const int shape = static_cast<int>(rng() % 4);  // full, optional, multivalued, no column
      const uint32_t num_docs = static_cast<uint32_t>(rng() % 700);
      ColumnarWriter w;
      ASSERT_TRUE(w.force_numerical_type("x", NumericalType::U64).ok());  // stored as they are: map indexes
      for (uint32_t d = 0; d < num_docs; ++d) {
        // A full input gets exactly 1 value per doc, an optional one 0 or 1, a multivalued one 0
        // to 3, and the last shape none at all.
        const uint64_t k = shape == 0 ? 1 : shape == 1 ? rng() % 2 : shape == 2 ? rng() % 4 : 0;
        for (uint64_t j = 0; j < k; ++j) ASSERT_TRUE(w.record_numerical(d, "x", NumericalValue::u64(rng() % 5000)).ok());
      }
      files.push_back(serialize(w, num_docs));
      counts.push_back(num_docs);
    }
    std::vector<ColumnIndex> indexes;
    std::vector<std::shared_ptr<const ColumnValuesU64>> values;
    std::vector<std::vector<uint64_t>> maps;
    for (const Bytes& f : files) {
      indexes.push_back(index_of_file(f));
      const auto handles = open_file(f).read_columns("x").value();
      // An input without the column has a null entry here. Its index is Empty and gives no value
      // rows, so the plain walk below does not reach the null.
      values.push_back(handles.empty() ? nullptr : handles[0].open_u64_lenient().value()->values().raw());
      // One entry for each value that can be stored, 0 to 4999, so every value is a valid index
      // into the map.
      std::vector<uint64_t> map(5000);
      for (uint64_t& m : map) m = rng() % 100'000;
      maps.push_back(std::move(map));
    }
    std::vector<OldRow> old_rows;
    for (uint32_t s = 0; s < counts.size(); ++s) {
      for (uint32_t r = 0; r < counts[s]; ++r) {
        // Leaves out about one doc in eight. A shuffled order drops a doc simply by not listing
        // it; no alive set is passed for it below.
        if (rng() % 8 != 0) old_rows.push_back({s, r});
      }
    }
    // The shape of the order, not of an input: 0 stacked, 1 docs in order, 2 shuffled whole, 3
    // short stretches moved. Taking it from the round number covers the four in turn.
    const int shape = static_cast<int>(round % 4);
    if (shape == 2) std::shuffle(old_rows.begin(), old_rows.end(), rng);
    // The shape test sits in the condition, so other shapes skip the loop. An empty list ends it
    // too, before `rng() % old_rows.size()` could divide by zero.
    for (size_t i = 0; shape == 3 && i < old_rows.size(); i += 1 + rng() % 20) {
      const size_t j = rng() % old_rows.size();
      // Cut so that neither stretch runs past the end. Swapping keeps each old row listed exactly
      // once, even where the two stretches overlap.
      const size_t len = std::min({rng() % 20, old_rows.size() - i, old_rows.size() - j});
      for (size_t t = 0; t < len; ++t) std::swap(old_rows[i + t], old_rows[j + t]);  // a stretch moves elsewhere
    }
    const MergeOrder order = shape == 0 ? MergeOrder::stacked(counts)
                                        : MergeOrder::shuffled(old_rows, std::vector<const ReadOnlyBitSet*>(counts.size()));
    const bool mapped = rng() % 2;
    std::vector<uint64_t> want;
    std::vector<OldRow> walk = old_rows;
    // A stacked order takes in every row, so the thinned list does not describe it and is rebuilt
    // in full.
    if (shape == 0) {
      walk.clear();
      for (uint32_t s = 0; s < counts.size(); ++s) {
        for (uint32_t r = 0; r < counts[s]; ++r) walk.push_back({s, r});
      }
    }
    for (const OldRow& old : walk) {
      const RowRange rows = indexes[old.segment].value_rows(old.row);
      for (uint32_t r = rows.start; r < rows.end; ++r) {
        const uint64_t v = values[old.segment]->get_val(r);
        want.push_back(mapped ? maps[old.segment][v] : v);
      }
    }
    const MergedIndex index = merge_column_index(indexes, order);
    // An empty span of maps stands for reading the stored values unchanged.
    const MergedColumnValues merged(index, indexes, values, order,
                                    mapped ? std::span<const std::vector<uint64_t>>(maps) : std::span<const std::vector<uint64_t>>());
    ASSERT_EQ(merged.num_vals(), want.size());
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<uint64_t> got(want.size());
      // Chunks of 1 to 700 values, cut at the end, so their borders fall inside docs and inside
      // runs of neighbouring rows. Without any values the loop does not run.
      for (size_t first = 0; first < got.size();) {
        const size_t len = std::min<size_t>(got.size() - first, 1 + rng() % 700);
        merged.read(static_cast<uint32_t>(first), std::span(got).subspan(first, len));
        first += len;
      }
      ASSERT_EQ(got, want) << "pass " << pass;
    }
    EXPECT_FALSE(merged.unmapped());
  }
}

// ---- Dictionaries ----

std::vector<std::string> dictionary_keys(const Bytes& file) {
  // Lists the keys by ordinal from 0, so comparing the result checks the numbering of the
  // dictionary as well as its contents.
  const ColumnarReader r = open_file(file);
  const DynamicColumn c = DynamicColumn::open(r.read_columns("x").value()[0]).value();
  const DictionaryColumn& dict = std::get<DictionaryColumn>(c.column());
  std::vector<std::string> out;
  for (uint64_t o = 0; o < dict.num_terms(); ++o) {
    std::string k;
    EXPECT_TRUE(dict.ord_to_bytes(o, k).value());
    out.push_back(k);
  }
  return out;
}

TEST(ColumnarMerge, DictionariesMergeToTheirUnionWithoutKeysOnlyDeletedDocsHold) {
  const std::vector<Bytes> files = {strings_file({{"a"}, {"c"}}), strings_file({{"b"}, {"c"}})};
  const Result<Bytes> stacked = merge(files, MergeOrder::stacked(std::vector<uint32_t>{2, 2}));
  ASSERT_TRUE(stacked.ok());
  // "c" is in both inputs and gets one entry.
  EXPECT_EQ(dictionary_keys(*stacked), (std::vector<std::string>{"a", "b", "c"}));

  // Doc 0 of the first input ("a") is deleted: "b" and "c" move down.
  const Deletes deletes({2, 2}, {{false, true}, {}});
  const Result<Bytes> shuffled = merge(files, MergeOrder::shuffled(deletes.old_rows, deletes.alive));
  ASSERT_TRUE(shuffled.ok());
  EXPECT_EQ(dictionary_keys(*shuffled), (std::vector<std::string>{"b", "c"}));
  const ColumnarReader r = open_file(*shuffled);
  const DynamicColumn c = DynamicColumn::open(r.read_columns("x").value()[0]).value();
  // The live docs in order are "c" from input 0, then "b" and "c" from input 1. Doc 0 thus reads
  // the second key and doc 1 the first, which shows that the ordinals were remapped with the
  // smaller dictionary.
  EXPECT_EQ(read_doc(c, 0), std::vector<std::string>{"s:c"});
  EXPECT_EQ(read_doc(c, 1), std::vector<std::string>{"s:b"});
}

// Each line is a key followed by "segment:ordinal" pairs: "x 0:1 2:1" means that x is the second
// key of tables 0 and 2. The empty table 1 keeps its number, so the later segments are not
// renumbered.
TEST(TermMerger, GivesEachDistinctKeyOnceWithTheSegmentsThatHoldItInOrder) {
  const std::vector<std::string> got = test::merge_tables({{"a", "x"}, {}, {"ab", "x"}, {"a"}}, [](TermMerger& merger) {
    // Advancing once more after the end must give false again, not an error or a repeated key.
    EXPECT_FALSE(merger.advance().value());
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a 0:0 3:0", "ab 2:0", "x 0:1 2:1"}));
  // Without any streams the first advance already reports the end.
  EXPECT_FALSE(TermMerger({}).advance().value());
}

}  // namespace
}  // namespace skarvel::columnar
