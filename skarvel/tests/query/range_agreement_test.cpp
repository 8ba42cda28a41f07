// The range query's two routes against each other and against a scan of the
// values: one seeded corpus holds every range type (u64, i64, f64, date, IP
// address, text, bytes) in every cardinality (one value per document, at
// most one, several) twice, in a fast-only field (the fast-field route,
// text and bytes through their term ordinals) and in an indexed-only field
// (the term-dictionary route over the same values as terms). Every range,
// random bounds beside the extremes, Excluded ends, negative numbers, -0.0,
// +0.0, infinities and NaN, must give per segment the documents the scan
// finds, deleted ones included, score the scorer's boost, land seeks where
// the scan's list says, and count the scan's live matches through the
// searcher; on fresh segments, stacked merges of merges, the shuffled merge
// that drops deleted documents, and segments with delete files.
//
// The scan's rule: a value is in range when its key lies between the
// bounds' keys, byte by byte. A key is the value's order-preserving bytes,
// made here apart from the engine: numbers and dates as 8 big-endian bytes
// of their sortable u64 (i64 and dates with the sign bit flipped; f64 with
// the sign bit set when clear and every bit flipped when set, so -0.0 sorts
// just below +0.0 and a NaN sits beyond the infinity of its sign), IP
// addresses as their 16 octets, text and bytes as they are. On these
// non-JSON fields both routes read a bound as its term's bytes, so NaN is a
// value like any other and the routes agree on it by design; only the JSON
// numeric casts convert a NaN bound (saturating, to 0), and no column here
// is JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <skarvel/document.h>
#include <skarvel/index_writer.h>
#include <skarvel/range_query.h>
#include <skarvel/term.h>

#include "skarvel-columnar/column_type.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/document/index_document.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/src/reader/searcher.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/support/merge_policies.h"
#include "support/sanitizers.h"

namespace skarvel {
namespace {

using test::must;

// --- Columns and their keys -------------------------------------------------

enum class Kind : uint8_t { U64, I64, F64, Date, Ip, Str, Bytes };
enum class Card : uint8_t { Full, Optional, Multi };
constexpr Kind kKinds[] = {Kind::U64, Kind::I64, Kind::F64, Kind::Date, Kind::Ip, Kind::Str, Kind::Bytes};
constexpr Card kCards[] = {Card::Full, Card::Optional, Card::Multi};

const char* kind_name(Kind k) {
  static constexpr const char* kNames[] = {"u64", "i64", "f64", "date", "ip", "str", "bytes"};
  return kNames[static_cast<size_t>(k)];
}
const char* card_name(Card c) {
  static constexpr const char* kNames[] = {"full", "optional", "multi"};
  return kNames[static_cast<size_t>(c)];
}

TermType term_type(Kind k) {
  switch (k) {
    case Kind::U64: return TermType::U64;
    case Kind::I64: return TermType::I64;
    case Kind::F64: return TermType::F64;
    case Kind::Date: return TermType::Date;
    case Kind::Ip: return TermType::IpAddr;
    case Kind::Str: return TermType::Str;
    case Kind::Bytes: return TermType::Bytes;
  }
  return TermType::U64;
}

// The width of a fixed-width key; 0 for text and bytes.
size_t key_width(Kind k) {
  if (k == Kind::Ip) return 16;
  return k == Kind::Str || k == Kind::Bytes ? 0 : 8;
}

std::string be64(uint64_t v) { return test::be64(v); }
uint64_t sortable_i64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
uint64_t sortable_f64(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits ^ (uint64_t{1} << 63);
}
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Byte order, each byte unsigned.
bool key_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<uint8_t>(x) < static_cast<uint8_t>(y);
  });
}

// A fixed-width key one above or below, saturating at the ends.
std::string key_step(std::string key, bool up) {
  for (size_t i = key.size(); i-- > 0;) {
    auto& b = reinterpret_cast<uint8_t&>(key[i]);
    if (up ? b != 0xff : b != 0x00) {
      b = static_cast<uint8_t>(up ? b + 1 : b - 1);
      for (size_t j = i + 1; j < key.size(); ++j) key[j] = up ? '\0' : '\xff';
      return key;
    }
  }
  return key;
}

// One value of a column: what the document is given, and its key.
struct Value {
  uint64_t num = 0;  // u64, i64 and f64 bits, date nanos
  std::string bytes;  // text, bytes
  Ipv6Octets ip{};
  std::string key;
};

Value make_value(Kind kind, uint64_t num, std::string bytes = {}, Ipv6Octets ip = {}) {
  Value v{num, std::move(bytes), ip, {}};
  switch (kind) {
    case Kind::U64: v.key = be64(num); break;
    case Kind::I64: v.key = be64(sortable_i64(static_cast<int64_t>(num))); break;
    case Kind::F64: v.key = be64(sortable_f64(std::bit_cast<double>(num))); break;
    // Both the column (seconds precision) and the term keep whole seconds, cut toward zero.
    case Kind::Date:
      v.key = be64(sortable_i64(static_cast<int64_t>(num) / kNanosPerSecond * kNanosPerSecond));
      break;
    case Kind::Ip: v.key.assign(ip.begin(), ip.end()); break;
    case Kind::Str:
    case Kind::Bytes: v.key = v.bytes; break;
  }
  return v;
}

struct ColumnSpec {
  Kind kind;
  Card card;
  Field fast;   // fast only: the fast-field route
  Field terms;  // indexed only: the term-dictionary route
  std::string name() const { return fmt::format("{}_{}", kind_name(kind), card_name(card)); }
};

constexpr Field kUid = 0;  // u64, indexed (deletes name it) and fast (maps doc ids back)

std::vector<ColumnSpec> column_specs() {
  std::vector<ColumnSpec> out;
  Field next = kUid + 1;
  for (Kind k : kKinds)
    for (Card c : kCards) {
      out.push_back({k, c, next, next + 1});
      next += 2;
    }
  return out;
}

FieldType field_type(Kind kind, bool fast) {
  const bool indexed = !fast;
  switch (kind) {
    case Kind::U64: return FieldType::u64({.indexed = indexed, .fast = fast});
    case Kind::I64: return FieldType::i64({.indexed = indexed, .fast = fast});
    case Kind::F64: return FieldType::f64({.indexed = indexed, .fast = fast});
    case Kind::Date:
      return FieldType::date({.indexed = indexed, .fast = fast, .precision = DatePrecision::Seconds});
    case Kind::Ip: return FieldType::ip_addr({.fast = fast, .indexed = indexed});
    case Kind::Str: {
      TextOptions o;
      // The raw tokenizer keeps each value whole: one term per value, as the column keeps it.
      if (indexed) o.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
      o.fast.enabled = fast;
      return FieldType::str(o);
    }
    case Kind::Bytes: return FieldType::bytes({.indexed = indexed, .fast = fast});
  }
  return FieldType::u64({});
}

Schema agreement_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("uid", FieldType::u64({.indexed = true, .fast = true})));
  for (const ColumnSpec& c : column_specs()) {
    b.add_field(FieldEntry(c.name() + "_fast", field_type(c.kind, true)));
    b.add_field(FieldEntry(c.name() + "_terms", field_type(c.kind, false)));
  }
  return std::move(b).build();
}

// --- The corpus -------------------------------------------------------------

struct CorpusSpec {
  uint64_t seed = 0;
  size_t num_docs = 0;
  size_t commits = 0;
  size_t random_ranges = 0;  // per column, beside the fixed ones
};

struct Corpus {
  std::vector<ColumnSpec> columns;
  // Per column, per uid, its values (none to three).
  std::vector<std::vector<std::vector<Value>>> values;
  std::vector<uint64_t> deleted;        // the first round of deletes, ascending
  std::vector<uint64_t> deleted_later;  // the second, ascending
};

Ipv6Octets ipv4_mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Ipv6Octets ip{};
  ip[10] = ip[11] = 0xff;
  ip[12] = a, ip[13] = b, ip[14] = c, ip[15] = d;
  return ip;
}

// A kind's values of interest: its extremes and the values next to them,
// the zeros, and values spread between, which documents draw from so that
// terms repeat.
std::vector<Value> value_pool(Kind kind, std::mt19937_64& rng) {
  std::vector<Value> pool;
  const auto num = [&](uint64_t n) { pool.push_back(make_value(kind, n)); };
  const auto i64 = [&](int64_t n) { num(static_cast<uint64_t>(n)); };
  const auto f64 = [&](double x) { num(std::bit_cast<uint64_t>(x)); };
  const auto text = [&](std::string s) { pool.push_back(make_value(kind, 0, std::move(s))); };
  const auto ip = [&](const Ipv6Octets& o) { pool.push_back(make_value(kind, 0, {}, o)); };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kMinI = std::numeric_limits<int64_t>::min(), kMaxI = std::numeric_limits<int64_t>::max();
  switch (kind) {
    case Kind::U64:
      for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{1000}, uint64_t{0xffffffff},
                         uint64_t{1} << 32, uint64_t{1} << 63, kMax - 1, kMax})
        num(n);
      for (int i = 0; i < 30; ++i) num(rng() % 5000);
      for (int i = 0; i < 10; ++i) num(rng());
      break;
    case Kind::I64:
      for (int64_t n : {kMinI, kMinI + 1, int64_t{-1000000}, int64_t{-5}, int64_t{-1}, int64_t{0}, int64_t{1},
                        int64_t{5}, kMaxI - 1, kMaxI})
        i64(n);
      for (int i = 0; i < 40; ++i) i64(static_cast<int64_t>(rng() % 20001) - 10000);
      break;
    case Kind::F64: {
      constexpr double kInf = std::numeric_limits<double>::infinity();
      const double nan = std::numeric_limits<double>::quiet_NaN();
      for (double x : {0.0, -0.0, nan, -nan, kInf, -kInf, 1.5, -2.25, 0.1, 1e300, -1e300,
                       std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min()})
        f64(x);
      for (int i = 0; i < 40; ++i) f64(std::uniform_real_distribution<double>(-100, 100)(rng));
      break;
    }
    case Kind::Date:
      for (int64_t s : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{1'700'000'000}, int64_t{-6'000'000'000},
                        int64_t{9'000'000'000}})
        i64(s * kNanosPerSecond);
      // Parts of a second, which both routes cut toward zero.
      for (int64_t n : {int64_t{1'500'000'000}, int64_t{-1'500'000'000}, int64_t{999'999'999}, int64_t{-1}}) i64(n);
      for (int i = 0; i < 40; ++i)
        i64((1'600'000'000 + static_cast<int64_t>(rng() % 200'000'000)) * kNanosPerSecond +
            static_cast<int64_t>(rng() % 3) * 250'000'000);
      break;
    case Kind::Ip: {
      Ipv6Octets all_ones;
      all_ones.fill(0xff);
      Ipv6Octets loopback{};
      loopback[15] = 1;
      Ipv6Octets doc_prefix{0x20, 0x01, 0x0d, 0xb8};
      doc_prefix[15] = 1;
      ip(Ipv6Octets{}), ip(loopback), ip(all_ones), ip(doc_prefix), ip(ipv4_mapped(0, 0, 0, 0));
      ip(ipv4_mapped(10, 0, 0, 1)), ip(ipv4_mapped(192, 168, 1, 1)), ip(ipv4_mapped(255, 255, 255, 255));
      for (int i = 0; i < 30; ++i) ip(ipv4_mapped(10, 0, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng())));
      for (int i = 0; i < 10; ++i) {
        Ipv6Octets o;
        for (uint8_t& b : o) b = static_cast<uint8_t>(rng());
        ip(o);
      }
      break;
    }
    case Kind::Str:
      for (const char* s : {"a", "ab", "abc", "abd", "b", "ba", "bz", "c", "m", "zz", "zzz"}) text(s);
      for (int i = 0; i < 30; ++i) {
        std::string s(1 + rng() % 6, 'a');
        for (char& c : s) c = static_cast<char>('a' + rng() % 6);
        text(s);
      }
      break;
    case Kind::Bytes:
      for (const char* s : {"", "\x01", "\x7f", "\x80", "\xff", "\xff\xff"}) text(s);
      text(std::string(1, '\0')), text(std::string(2, '\0')), text(std::string("a\0b", 3));
      for (int i = 0; i < 30; ++i) {
        std::string s(1 + rng() % 4, '\0');
        for (char& c : s) c = static_cast<char>(std::array<uint8_t, 5>{0x00, 0x01, 0x7f, 0x80, 0xff}[rng() % 5]);
        text(s);
      }
      break;
  }
  return pool;
}

// The values of one document in one column. The u64 column of one value a
// document rises with the uid like a creation time (the linear codecs), the
// i64 one falls (a negative slope); the rest draw from the pool.
std::vector<Value> document_values(const ColumnSpec& c, uint64_t uid, const std::vector<Value>& pool,
                                   std::mt19937_64& rng) {
  const auto pick = [&] { return pool[rng() % pool.size()]; };
  switch (c.card) {
    case Card::Full:
      if (c.kind == Kind::U64) return {make_value(c.kind, 1'700'000'000 + uid * 3 + rng() % 3)};
      if (c.kind == Kind::I64) return {make_value(c.kind, static_cast<uint64_t>(-static_cast<int64_t>(uid) * 5 - static_cast<int64_t>(rng() % 4)))};
      return {pick()};
    case Card::Optional:
      if (rng() % 100 < 35) return {};
      return {pick()};
    case Card::Multi: {
      const size_t n = std::array<size_t, 6>{0, 1, 2, 2, 3, 3}[rng() % 6];
      std::vector<Value> out;
      for (size_t i = 0; i < n; ++i) out.push_back(pick());
      if (n == 3 && rng() % 4 == 0) out[2] = out[0];  // the same value twice in one document
      return out;
    }
  }
  return {};
}

Corpus make_corpus(const CorpusSpec& spec) {
  std::mt19937_64 rng(spec.seed);
  Corpus corpus;
  corpus.columns = column_specs();
  for (const ColumnSpec& c : corpus.columns) {
    const std::vector<Value> pool = value_pool(c.kind, rng);
    auto& of = corpus.values.emplace_back();
    for (uint64_t uid = 0; uid < spec.num_docs; ++uid) of.push_back(document_values(c, uid, pool, rng));
  }
  for (uint64_t uid = 0; uid < spec.num_docs; ++uid) {
    if (rng() % 9 == 0) corpus.deleted.push_back(uid);
    else if (rng() % 11 == 0) corpus.deleted_later.push_back(uid);
  }
  return corpus;
}

IndexDocument corpus_document(const Corpus& corpus, uint64_t uid) {
  Document doc;
  must(doc.add_leaf(kUid, LeafValue::u64(uid)), "add uid");
  for (size_t i = 0; i < corpus.columns.size(); ++i) {
    const ColumnSpec& c = corpus.columns[i];
    for (const Value& v : corpus.values[i][uid]) {
      LeafValue leaf = LeafValue::null();
      switch (c.kind) {
        case Kind::U64: leaf = LeafValue::u64(v.num); break;
        case Kind::I64: leaf = LeafValue::i64(static_cast<int64_t>(v.num)); break;
        case Kind::F64: leaf = LeafValue::f64(std::bit_cast<double>(v.num)); break;
        case Kind::Date: leaf = LeafValue::date(static_cast<int64_t>(v.num)); break;
        case Kind::Ip: leaf = LeafValue::ip_addr(v.ip); break;
        case Kind::Str: leaf = LeafValue::str(v.bytes); break;
        case Kind::Bytes:
          leaf = LeafValue::bytes(std::span(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size()));
          break;
      }
      must(doc.add_leaf(c.fast, leaf), "add a fast value");
      must(doc.add_leaf(c.terms, leaf), "add an indexed value");
    }
  }
  return DocumentAccess::wrap(std::move(doc));
}

// --- Index shapes -----------------------------------------------------------

enum class Deletes : uint8_t { None, Files, Merged, MergedThenFiles };

struct ShapeSpec {
  const char* name;
  bool merge_as_committed;  // every two segments merged as they come: merges of merges
  Deletes deletes;
};

const ShapeSpec kShapes[] = {
    {"fresh", false, Deletes::None},
    {"stacked_merges", true, Deletes::None},
    {"delete_files", false, Deletes::Files},
    {"shuffled_merge", false, Deletes::Merged},
    {"shuffled_merge_then_delete_files", false, Deletes::MergedThenFiles},
};

void PrintTo(const ShapeSpec& s, std::ostream* os) { *os << s.name; }

// One worker with room for every document: each commit is one segment.
constexpr size_t kBudget = size_t{16} << 20;

using test::merge_everything;
std::shared_ptr<const MergePolicy> no_merges() { return std::make_shared<NoMergePolicy>(); }

void commit(IndexWriter& writer) {
  PreparedCommit prepared = must(writer.prepare_commit(), "prepare_commit");
  must(std::move(prepared).commit(), "commit");
}

void delete_uids(const Index& index, const std::vector<uint64_t>& uids, std::shared_ptr<const MergePolicy> policy) {
  IndexWriter writer = must(IndexWriter::State::open(index, 1, kBudget, {nullptr, std::move(policy)}), "writer");
  for (uint64_t uid : uids) must(writer.delete_term(Term::from_u64(kUid, uid)), "delete");
  commit(writer);
  must(std::move(writer).wait_merging_threads(), "wait_merging_threads");
}

struct IndexedShape {
  ShapeSpec spec;
  Index index;
  IndexReader reader;
  std::shared_ptr<const Searcher> searcher;
  std::vector<std::vector<uint64_t>> uids;  // per segment, the uid of each doc id
  std::set<uint64_t> dead;                  // every uid deleted in this shape

  const SegmentReader& segment(uint32_t ord) const { return segment_readers(*searcher)[ord]; }
  bool alive(uint32_t ord, DocId d) const {
    const AliveBitSet* bits = segment(ord).alive_bitset();
    return bits == nullptr || bits->contains(d);
  }
};

std::unique_ptr<IndexedShape> index_corpus(const Corpus& corpus, const CorpusSpec& spec, const ShapeSpec& shape) {
  Index index = must(EngineIndexBuilder().schema(agreement_schema()).create(std::make_unique<RamDirectory>()), "create");
  {
    IndexWriter writer = must(
        IndexWriter::State::open(index, 1, kBudget, {nullptr, shape.merge_as_committed ? merge_everything() : no_merges()}),
        "writer");
    const size_t n = corpus.values[0].size();
    for (size_t s = 0; s < spec.commits; ++s) {
      for (uint64_t uid = n * s / spec.commits; uid < n * (s + 1) / spec.commits; ++uid)
        must(writer.add_document(corpus_document(corpus, uid)), "add_document");
      commit(writer);
    }
    must(std::move(writer).wait_merging_threads(), "wait_merging_threads");
  }
  std::set<uint64_t> dead;
  if (shape.deletes != Deletes::None) {
    delete_uids(index, corpus.deleted, shape.deletes == Deletes::Files ? no_merges() : merge_everything());
    dead.insert(corpus.deleted.begin(), corpus.deleted.end());
  }
  if (shape.deletes == Deletes::MergedThenFiles) {
    delete_uids(index, corpus.deleted_later, no_merges());
    dead.insert(corpus.deleted_later.begin(), corpus.deleted_later.end());
  }
  IndexReader reader = must(index.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "open the reader");
  auto out = std::make_unique<IndexedShape>(IndexedShape{shape, std::move(index), std::move(reader), nullptr, {}, dead});
  out->searcher = out->reader.searcher();
  for (const SegmentReader& segment : segment_readers(*out->searcher)) {
    const auto column = must(segment.fast_fields().column_of_types(std::nullopt, "uid"), "uid column");
    if (!column) {
      ADD_FAILURE() << shape.name << ": a segment without its uid column";
      std::abort();
    }
    std::vector<uint64_t>& of = out->uids.emplace_back();
    for (DocId d = 0; d < segment.max_doc(); ++d) of.push_back(column->first.values_for_doc(d).at(0));
  }
  return out;
}

// --- Ranges -----------------------------------------------------------------

// Bounds on keys; a range's terms are made per field from them.
struct KeyRange {
  Bound<std::string> lower, upper;
};

bool in_range(std::string_view key, const KeyRange& r) {
  switch (r.lower.kind) {
    case BoundKind::Included:
      if (key_less(key, r.lower.value)) return false;
      break;
    case BoundKind::Excluded:
      if (!key_less(r.lower.value, key)) return false;
      break;
    case BoundKind::Unbounded: break;
  }
  switch (r.upper.kind) {
    case BoundKind::Included: return !key_less(r.upper.value, key);
    case BoundKind::Excluded: return key_less(key, r.upper.value);
    case BoundKind::Unbounded: return true;
  }
  return true;
}

std::string hex(std::string_view key) {
  std::string out;
  for (char c : key) out += fmt::format("{:02x}", static_cast<uint8_t>(c));
  return out.empty() ? "''" : out;
}
std::string describe_bound(const Bound<std::string>& b) {
  switch (b.kind) {
    case BoundKind::Included: return "Included(" + hex(b.value) + ")";
    case BoundKind::Excluded: return "Excluded(" + hex(b.value) + ")";
    case BoundKind::Unbounded: break;
  }
  return "Unbounded";
}
std::string describe(const KeyRange& r) { return describe_bound(r.lower) + ".." + describe_bound(r.upper); }

// An unbounded side carries a term of the field all the same: nothing reads it.
Bound<Term> term_bound(const Bound<std::string>& b, Kind kind, Field field) {
  return {b.kind, Term::from_type_and_bytes(term_type(kind), field, b.is_unbounded() ? std::string() : b.value)};
}
RangeQuery range_query(const KeyRange& r, Kind kind, Field field) {
  return RangeQuery(BoundsRange{term_bound(r.lower, kind, field), term_bound(r.upper, kind, field)});
}

// The ranges every column is asked: the empty and full extremes, Excluded
// ends on them, and per kind the values whose order is easy to get wrong.
std::vector<KeyRange> fixed_ranges(Kind kind) {
  using B = Bound<std::string>;
  const size_t w = key_width(kind);
  // For text and bytes: the empty key is below every key, four 0xff bytes above every key here.
  const std::string lowest = w ? std::string(w, '\0') : std::string();
  const std::string highest = w ? std::string(w, '\xff') : std::string(4, '\xff');
  std::vector<KeyRange> out = {
      {B::included(lowest), B::unbounded()},  {B::unbounded(), B::included(highest)},
      {B::excluded(highest), B::unbounded()}, {B::unbounded(), B::excluded(lowest)},
      {B::included(lowest), B::included(highest)}, {B::excluded(lowest), B::excluded(highest)},
      {B::included(lowest), B::included(lowest)},  {B::included(highest), B::included(highest)},
      {B::excluded(lowest), B::unbounded()},  {B::unbounded(), B::excluded(highest)},
  };
  const auto num = [&](BoundKind lk, uint64_t l, BoundKind uk, uint64_t u) {
    out.push_back({{lk, be64(l)}, {uk, be64(u)}});
  };
  const auto from = [&](BoundKind lk, uint64_t l) { out.push_back({{lk, be64(l)}, B::unbounded()}); };
  const auto upto = [&](BoundKind uk, uint64_t u) { out.push_back({B::unbounded(), {uk, be64(u)}}); };
  constexpr BoundKind In = BoundKind::Included, Ex = BoundKind::Excluded;
  switch (kind) {
    case Kind::U64:
      num(In, 0, In, 0), from(Ex, 0), num(In, 2, Ex, 1000), num(Ex, 7, In, uint64_t{1} << 63);
      num(In, 1'700'000'000, In, 1'700'000'300), from(In, 1'700'000'150);
      break;
    case Kind::I64:
      num(In, sortable_i64(-5), In, sortable_i64(5)), upto(Ex, sortable_i64(0)), upto(In, sortable_i64(-1));
      num(Ex, sortable_i64(std::numeric_limits<int64_t>::min()), Ex, sortable_i64(-1));
      num(In, sortable_i64(-1000), In, sortable_i64(-10)), from(Ex, sortable_i64(-5));
      break;
    case Kind::F64: {
      constexpr double kInf = std::numeric_limits<double>::infinity();
      const double nan = std::numeric_limits<double>::quiet_NaN();
      num(In, sortable_f64(-0.0), In, sortable_f64(0.0)), num(In, sortable_f64(0.0), In, sortable_f64(0.0));
      num(In, sortable_f64(-0.0), In, sortable_f64(-0.0)), from(Ex, sortable_f64(-0.0)), upto(Ex, sortable_f64(0.0));
      from(In, sortable_f64(nan)), upto(In, sortable_f64(nan)), upto(In, sortable_f64(-nan)), from(Ex, sortable_f64(kInf));
      num(In, sortable_f64(-kInf), In, sortable_f64(kInf)), num(Ex, sortable_f64(-kInf), Ex, sortable_f64(kInf));
      num(In, sortable_f64(-2.25), Ex, sortable_f64(1.5)), num(In, sortable_f64(-50.5), In, sortable_f64(50.5));
      break;
    }
    case Kind::Date:
      num(In, sortable_i64(0), In, sortable_i64(0)), num(In, sortable_i64(-kNanosPerSecond), In, sortable_i64(kNanosPerSecond));
      upto(Ex, sortable_i64(0)), from(In, sortable_i64(1'650'000'000 * kNanosPerSecond));
      num(In, sortable_i64(1'600'000'000 * kNanosPerSecond), Ex, sortable_i64(1'700'000'000 * kNanosPerSecond));
      break;
    case Kind::Ip: {
      const auto ip = [](const Ipv6Octets& o) { return std::string(o.begin(), o.end()); };
      out.push_back({B::included(ip(ipv4_mapped(10, 0, 0, 0))), B::included(ip(ipv4_mapped(10, 0, 1, 255)))});
      out.push_back({B::excluded(ip(ipv4_mapped(0, 0, 0, 0))), B::excluded(ip(ipv4_mapped(255, 255, 255, 255)))});
      out.push_back({B::unbounded(), B::included(ip(ipv4_mapped(10, 0, 2, 128)))});
      break;
    }
    case Kind::Str:
      // Between keys, on a prefix of keys, above and below every key.
      out.push_back({B::included(std::string("ab\0", 3)), B::included("b")});
      out.push_back({B::excluded("ab"), B::excluded("bz")});
      out.push_back({B::included("abc"), B::included("abc")});
      out.push_back({B::included("a"), B::excluded("b")});
      out.push_back({B::excluded("zzz"), B::unbounded()});
      out.push_back({B::unbounded(), B::included("aa")});
      out.push_back({B::included("bb"), B::included("bc")});
      out.push_back({B::included("{"), B::unbounded()});
      break;
    case Kind::Bytes:
      out.push_back({B::excluded(""), B::included(std::string(1, '\0'))});
      out.push_back({B::included(std::string(1, '\0')), B::excluded("\x80")});
      out.push_back({B::excluded("\xff"), B::unbounded()});
      out.push_back({B::included("\x7f\xff"), B::included("\x80\x00")});
      break;
  }
  return out;
}

// A bound's key: a value some document holds, one next to it, or any key.
std::string random_key(Kind kind, const std::vector<std::vector<Value>>& values, std::mt19937_64& rng) {
  const size_t w = key_width(kind);
  std::optional<std::string> held;
  for (int tries = 0; tries < 8 && !held; ++tries) {
    const auto& doc = values[rng() % values.size()];
    if (!doc.empty()) held = doc[rng() % doc.size()].key;
  }
  const uint64_t roll = held ? rng() % 10 : 9;
  std::string key = held.value_or(std::string());
  if (roll < 5) return key;
  if (roll < 8) {
    if (w) return key_step(key, roll == 5);
    if (roll == 5) return key + std::string(1, '\0');
    if (roll == 6 && !key.empty()) return key.substr(0, key.size() - 1);
    if (!key.empty()) key.back() = static_cast<char>(static_cast<uint8_t>(key.back()) + 1);
    return key;
  }
  std::string any(w ? w : rng() % 4, '\0');
  for (char& c : any) c = static_cast<char>(rng());
  return any;
}

std::vector<KeyRange> column_ranges(const Corpus& corpus, size_t column, size_t random_ranges, std::mt19937_64& rng) {
  const Kind kind = corpus.columns[column].kind;
  std::vector<KeyRange> out = fixed_ranges(kind);
  for (size_t i = 0; i < random_ranges; ++i) {
    const auto bound = [&](bool other_unbounded) {
      const uint64_t roll = rng() % 10;
      if (roll < 2 && !other_unbounded) return Bound<std::string>::unbounded();
      std::string key = random_key(kind, corpus.values[column], rng);
      return roll < 6 ? Bound<std::string>::included(std::move(key)) : Bound<std::string>::excluded(std::move(key));
    };
    KeyRange r;
    r.lower = bound(false);
    r.upper = bound(r.lower.is_unbounded());
    // Mostly in order; the rest stay as drawn, often empty.
    if (rng() % 5 != 0 && !r.lower.is_unbounded() && !r.upper.is_unbounded() && key_less(r.upper.value, r.lower.value))
      std::swap(r.lower.value, r.upper.value);
    out.push_back(std::move(r));
  }
  return out;
}

// --- The suite --------------------------------------------------------------

struct Suite {
  CorpusSpec spec;
  Corpus corpus;
  std::vector<std::vector<KeyRange>> ranges;  // per column
  std::map<std::string, std::unique_ptr<IndexedShape>> shapes;
};

#if defined(KAVRO_TEST_ASAN) || defined(KAVRO_TEST_TSAN)
// The sanitizers slow every step some twentyfold: fewer documents and
// ranges there, on the same shapes and checks.
constexpr CorpusSpec kDefault{20240661, 240, 3, 6};
#else
constexpr CorpusSpec kDefault{20240661, 1500, 5, 30};
#endif
constexpr CorpusSpec kVolume{20240662, 8000, 8, 60};

std::unique_ptr<Suite> make_suite(const CorpusSpec& spec) {
  auto s = std::make_unique<Suite>();
  s->spec = spec;
  s->corpus = make_corpus(spec);
  std::mt19937_64 rng(spec.seed + 1);
  for (size_t c = 0; c < s->corpus.columns.size(); ++c)
    s->ranges.push_back(column_ranges(s->corpus, c, spec.random_ranges, rng));
  return s;
}

Suite& suite(bool volume) {
  static std::unique_ptr<Suite> default_suite, volume_suite;
  std::unique_ptr<Suite>& s = volume ? volume_suite : default_suite;
  if (!s) s = make_suite(volume ? kVolume : kDefault);
  return *s;
}

const IndexedShape& shape_of(Suite& s, const ShapeSpec& spec) {
  std::unique_ptr<IndexedShape>& shape = s.shapes[spec.name];
  if (!shape) shape = index_corpus(s.corpus, s.spec, spec);
  return *shape;
}

// The differences a check finds, reported once with the first few.
class Differences {
 public:
  void add(std::string what) {
    if (shown_.size() < 12) shown_.push_back(std::move(what));
    ++count_;
  }
  void report(std::string_view of) const {
    if (count_ == 0) return;
    ADD_FAILURE() << count_ << " " << of << " differ, the first:\n  " << fmt::format("{}", fmt::join(shown_, "\n  "));
  }
  size_t count() const { return count_; }

 private:
  std::vector<std::string> shown_;
  size_t count_ = 0;
};

std::string list(const std::vector<DocId>& docs, size_t max = 16) {
  std::vector<DocId> head(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(std::min(max, docs.size())));
  return fmt::format("[{}{}] ({} docs)", fmt::join(head, " "), docs.size() > max ? " ..." : "", docs.size());
}

// The scan: the segment's documents (deleted ones included) holding a value in range.
std::vector<DocId> scanned(const Suite& s, size_t column, const IndexedShape& shape, uint32_t ord, const KeyRange& r) {
  std::vector<DocId> out;
  const std::vector<uint64_t>& uids = shape.uids[ord];
  for (DocId d = 0; d < uids.size(); ++d) {
    const auto& values = s.corpus.values[column][uids[d]];
    if (std::any_of(values.begin(), values.end(), [&](const Value& v) { return in_range(v.key, r); })) out.push_back(d);
  }
  return out;
}

// A route's documents on one segment, each checked to score `boost`; an
// error, a walk that does not rise or does not end is written to `fault`.
std::vector<DocId> walked(const RangeQuery& q, const IndexedShape& shape, uint32_t ord, Score boost, std::string& fault) {
  std::vector<DocId> out;
  Result<std::unique_ptr<Weight>> weight = q.weight(ScoringMode::disabled(shape.searcher->schema(), shape.searcher.get()));
  if (!weight.ok()) {
    fault = "weight: " + weight.error().to_string();
    return out;
  }
  const SegmentReader& segment = shape.segment(ord);
  Result<std::unique_ptr<Scorer>> scorer = (*weight)->scorer(segment, boost);
  if (!scorer.ok()) {
    fault = "scorer: " + scorer.error().to_string();
    return out;
  }
  Scorer& sc = **scorer;
  for (DocId d = sc.doc(); d != TERMINATED; d = sc.advance()) {
    if (d >= segment.max_doc() || (!out.empty() && d <= out.back())) {
      fault = fmt::format("doc {} after {}", d, out.empty() ? -1 : static_cast<int64_t>(out.back()));
      return out;
    }
    if (sc.score() != boost) fault = fmt::format("doc {} scores {} with boost {}", d, sc.score(), boost);
    out.push_back(d);
  }
  if (Result<void> st = sc.status(); !st.ok()) fault = "status: " + st.error().to_string();
  // The same docs again in buffers, which the routes fill windows at a time.
  std::unique_ptr<Scorer> again = std::move((*weight)->scorer(segment, boost)).value();
  std::vector<DocId> filled;
  std::array<DocId, 64> buf;
  while (const size_t n = again->fill_buffer(DocBuffer(buf))) filled.insert(filled.end(), buf.begin(), buf.begin() + n);
  if (filled != out) fault = fmt::format("fill_buffer gave {}, the walk {}", list(filled), list(out));
  return out;
}

class RangeAgreement : public testing::TestWithParam<ShapeSpec> {
 protected:
  virtual bool volume() const { return false; }
  Suite& s() { return suite(volume()); }
  const IndexedShape& shape() { return shape_of(s(), GetParam()); }

  // Both routes on every segment of the shape, for every range of every column.
  void check_doc_lists() {
    Suite& su = s();
    const IndexedShape& sh = shape();
    Differences diffs;
    size_t nonempty = 0, compared = 0;
    for (size_t c = 0; c < su.corpus.columns.size(); ++c) {
      const ColumnSpec& col = su.corpus.columns[c];
      for (const KeyRange& r : su.ranges[c]) {
        const RangeQuery fast = range_query(r, col.kind, col.fast), terms = range_query(r, col.kind, col.terms);
        for (uint32_t ord = 0; ord < sh.uids.size(); ++ord) {
          const std::vector<DocId> want = scanned(su, c, sh, ord, r);
          std::string fast_fault, terms_fault;
          const std::vector<DocId> by_fast = walked(fast, sh, ord, 1.0f, fast_fault);
          const std::vector<DocId> by_terms = walked(terms, sh, ord, 1.0f, terms_fault);
          const std::string where = fmt::format("{} {} segment {}", col.name(), describe(r), ord);
          if (!fast_fault.empty()) diffs.add(where + ": fast-field route: " + fast_fault);
          if (!terms_fault.empty()) diffs.add(where + ": term route: " + terms_fault);
          if (by_fast != want) diffs.add(where + ": fast-field route " + list(by_fast) + ", the scan " + list(want));
          if (by_terms != want) diffs.add(where + ": term route " + list(by_terms) + ", the scan " + list(want));
          nonempty += !want.empty();
          ++compared;
        }
      }
    }
    diffs.report("document lists");
    // The ranges are worth their name: most find something, some nothing.
    EXPECT_GT(nonempty, compared / 3);
    EXPECT_LT(nonempty, compared);
  }

  // The searcher's count of live matches by both routes against the scan's.
  void check_counts() {
    Suite& su = s();
    const IndexedShape& sh = shape();
    Differences diffs;
    for (size_t c = 0; c < su.corpus.columns.size(); ++c) {
      const ColumnSpec& col = su.corpus.columns[c];
      for (const KeyRange& r : su.ranges[c]) {
        uint64_t want = 0;
        for (uint32_t ord = 0; ord < sh.uids.size(); ++ord)
          for (DocId d : scanned(su, c, sh, ord, r)) want += sh.alive(ord, d);
        for (const auto& [route, field] : {std::pair{"fast-field", col.fast}, std::pair{"term", col.terms}}) {
          const Result<uint64_t> got = range_query(r, col.kind, field).count(*sh.searcher);
          if (!got.ok()) diffs.add(fmt::format("{} {} {} route: {}", col.name(), describe(r), route, got.error().to_string()));
          else if (*got != want) diffs.add(fmt::format("{} {} {} route counts {}, the scan {}", col.name(), describe(r), route, *got, want));
        }
      }
    }
    diffs.report("counts");
  }

  // Seeks by growing steps (short ones that keep the fast route's window,
  // long ones past 128 ids that reset it), mixed with advances, land where
  // the scan's list says, scoring the boost.
  void check_seeks() {
    Suite& su = s();
    const IndexedShape& sh = shape();
    Differences diffs;
    std::mt19937_64 rng(su.spec.seed + 2);
    constexpr Score kBoost = 0.75f;
    constexpr uint32_t kSteps[] = {1, 2, 10, 127, 128, 129, 200, 1000, 5000};
    for (size_t c = 0; c < su.corpus.columns.size(); ++c) {
      const ColumnSpec& col = su.corpus.columns[c];
      for (size_t i = 0; i < su.ranges[c].size(); i += 3) {
        const KeyRange& r = su.ranges[c][i];
        for (uint32_t ord = 0; ord < sh.uids.size(); ++ord) {
          const std::vector<DocId> want = scanned(su, c, sh, ord, r);
          const uint64_t walk_seed = rng();
          for (const auto& [route, field] : {std::pair{"fast-field", col.fast}, std::pair{"term", col.terms}}) {
            const std::string where = fmt::format("{} {} segment {} {} route", col.name(), describe(r), ord, route);
            auto weight = range_query(r, col.kind, field)
                              .weight(ScoringMode::disabled(sh.searcher->schema(), sh.searcher.get()));
            if (!weight.ok()) {
              diffs.add(where + ": " + weight.error().to_string());
              continue;
            }
            auto scorer = (*weight)->scorer(sh.segment(ord), kBoost);
            if (!scorer.ok()) {
              diffs.add(where + ": " + scorer.error().to_string());
              continue;
            }
            Scorer& sc = **scorer;
            std::mt19937_64 walk(walk_seed);  // the same walk for both routes
            DocId target = 0;
            std::string trail;
            while (true) {
              const bool by_advance = walk() % 4 == 0 && sc.doc() != TERMINATED;
              const DocId from = sc.doc();
              DocId got = 0;
              if (by_advance) {
                got = sc.advance();
                target = from + 1;
              } else {
                target = std::max<DocId>(target + kSteps[walk() % std::size(kSteps)], from);
                if (target >= TERMINATED) break;
                got = sc.seek(target);
              }
              trail += fmt::format(" {}{}", by_advance ? "+" : "@", target);
              const auto next = std::lower_bound(want.begin(), want.end(), target);
              const DocId expected = next == want.end() ? TERMINATED : *next;
              if (got != expected) {
                diffs.add(fmt::format("{}: after{} at {}, the scan {}", where, trail, got, expected));
                break;
              }
              if (got == TERMINATED) break;
              if (sc.score() != kBoost) {
                diffs.add(fmt::format("{}: doc {} scores {}", where, got, sc.score()));
                break;
              }
            }
          }
        }
      }
    }
    diffs.report("seek walks");
  }

  // The shape is what its name says: every document once, the deleted ones
  // dead or gone, merges where the shape merges, and every column of the
  // cardinality its name gives in every segment.
  void check_shape() {
    Suite& su = s();
    const IndexedShape& sh = shape();
    const ShapeSpec& spec = GetParam();
    std::map<uint64_t, int> seen_alive;
    size_t with_deletes = 0;
    for (uint32_t ord = 0; ord < sh.uids.size(); ++ord) {
      with_deletes += sh.segment(ord).alive_bitset() != nullptr;
      for (DocId d = 0; d < sh.uids[ord].size(); ++d) {
        const uint64_t uid = sh.uids[ord][d];
        if (sh.alive(ord, d)) {
          ++seen_alive[uid];
          EXPECT_FALSE(sh.dead.contains(uid)) << "uid " << uid << " is deleted but alive";
        } else {
          EXPECT_TRUE(sh.dead.contains(uid)) << "uid " << uid << " is dead but was never deleted";
        }
      }
    }
    const size_t n = su.corpus.values[0].size();
    EXPECT_EQ(seen_alive.size(), n - sh.dead.size());
    for (const auto& [uid, times] : seen_alive) EXPECT_EQ(times, 1) << "uid " << uid;
    switch (spec.deletes) {
      case Deletes::None: EXPECT_EQ(with_deletes, 0u); break;
      case Deletes::Files: EXPECT_GT(with_deletes, 0u); break;
      case Deletes::Merged:
        // The merge dropped the deleted documents: one segment, all alive.
        EXPECT_EQ(sh.uids.size(), 1u);
        EXPECT_EQ(with_deletes, 0u);
        break;
      case Deletes::MergedThenFiles:
        EXPECT_EQ(sh.uids.size(), 1u);
        EXPECT_EQ(with_deletes, 1u);
        EXPECT_EQ(sh.uids[0].size(), n - su.corpus.deleted.size());
        break;
    }
    if (spec.merge_as_committed) {
      EXPECT_LT(sh.uids.size(), su.spec.commits);
    } else if (spec.deletes == Deletes::None) {
      EXPECT_EQ(sh.uids.size(), su.spec.commits);
    }

    using Kind_ = columnar::ColumnIndex::Kind;
    for (uint32_t ord = 0; ord < sh.uids.size(); ++ord) {
      const FastFieldReaders& ff = sh.segment(ord).fast_fields();
      for (const ColumnSpec& col : su.corpus.columns) {
        const std::string name = col.name() + "_fast";
        std::optional<Kind_> kind;
        if (col.kind == Kind::Ip) {
          if (auto c = must(ff.typed_column_6(name), name)) kind = c->index.kind();
        } else if (col.kind == Kind::Str) {
          if (auto c = must(ff.typed_column_4(name), name)) kind = c->term_ord_column().index().kind();
        } else if (col.kind == Kind::Bytes) {
          if (auto h = must(ff.column_handle(name, columnar::ColumnType::Bytes), name)) {
            const auto c = must(columnar::DynamicColumn::open(*h), name);
            if (const auto* d = std::get_if<columnar::DictionaryColumn>(&c.column())) kind = d->term_ord_column().index().kind();
          }
        } else if (auto c = must(ff.column_of_types(std::nullopt, name), name)) {
          kind = c->first.index().kind();
        }
        const Kind_ want = col.card == Card::Full ? Kind_::Full : col.card == Card::Optional ? Kind_::Optional : Kind_::Multivalued;
        EXPECT_EQ(kind, want) << name << " in segment " << ord;
      }
    }
  }
};

class RangeAgreementVolume : public RangeAgreement {
 protected:
  bool volume() const override { return true; }
};

std::string shape_name(const testing::TestParamInfo<ShapeSpec>& info) { return info.param.name; }

TEST_P(RangeAgreement, TheShapeHoldsTheCorpusAsItsNameSays) { check_shape(); }
TEST_P(RangeAgreement, BothRoutesGiveEachSegmentTheScansDocumentsScoringTheBoost) { check_doc_lists(); }
TEST_P(RangeAgreement, BothRoutesCountTheScansLiveMatchesThroughTheSearcher) { check_counts(); }
TEST_P(RangeAgreement, SeeksOnBothRoutesLandOnTheScansNextDocument) { check_seeks(); }
INSTANTIATE_TEST_SUITE_P(Shapes, RangeAgreement, testing::ValuesIn(kShapes), shape_name);

TEST_P(RangeAgreementVolume, TheShapeHoldsTheCorpusAsItsNameSays) { check_shape(); }
TEST_P(RangeAgreementVolume, BothRoutesGiveEachSegmentTheScansDocumentsScoringTheBoost) { check_doc_lists(); }
TEST_P(RangeAgreementVolume, BothRoutesCountTheScansLiveMatchesThroughTheSearcher) { check_counts(); }
TEST_P(RangeAgreementVolume, SeeksOnBothRoutesLandOnTheScansNextDocument) { check_seeks(); }
INSTANTIATE_TEST_SUITE_P(Shapes, RangeAgreementVolume, testing::ValuesIn(kShapes), shape_name);

}  // namespace
}  // namespace skarvel
