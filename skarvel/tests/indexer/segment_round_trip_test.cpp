// Seeded documents over a random schema, written by a segment writer and
// read back with the engine's readers, against a model built here: for
// every field and term its documents, frequencies and positions, its
// document frequency and the field's token total; for every document its
// norms, every fast column's values (the column of the field's own kind and
// any a value of another kind opened) and its stored bytes; and each field's
// term dictionary holds exactly the model's terms, in byte order.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "skarvel-columnar/column_type.h"
#include "skarvel-columnar/reader/columnar_reader.h"
#include "skarvel/src/fastfield/fast_field_readers.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel-common/bitset.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/support/read_whole_segment.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using test::be64;
using test::f64_cell;
using test::ip_cell;
using test::IndexFolder;
using test::must;
using test::Posting;
using test::SegmentFiles;

// Texts the default analyzer splits in known places: Greek with a final
// sigma, a dotted capital I (U+0130), CJK, an emoji (no token), and runs of
// 39 bytes (kept) and 40 bytes (dropped).
const std::vector<std::string> kWords = {
    "alpha", "Beta", "ΣΊΣΥΦΟΣ", "İstanbul", "漢字", "😀", "x", "ALPHA", std::string(39, 'q'), std::string(40, 'r'),
    "naïve", "beta"};

struct ModelField {
  FieldType::Tag tag;
  bool indexed = false, norms = false, fast = false, stored = false;
  RecordOption record = RecordOption::Basic;
  DatePrecision precision = DatePrecision::Seconds;
  bool fast_tokenized = false;  // a text field's fast values are its "default" tokens
};

void put_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_vint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>(v & 0x7f));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v | 0x80));
}
void put_len_bytes(std::vector<uint8_t>& out, std::string_view b) {
  put_vint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
uint64_t sortable_i64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
uint64_t sortable_f64(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits ^ (uint64_t{1} << 63);
}

// One value as the test made it, with what the model needs of it.
struct Value {
  LeafValue leaf = LeafValue::null();
  std::string text;         // text, facet, bytes
  uint64_t num = 0;         // u64, i64, f64 bits, date, bool
  Ipv6Octets ip{};
  std::optional<PreTokenizedString> pre;
};

// A fast value as the test compares it (test::fast_column_cells' form).
using FastCell = std::string;
// A fast field's columns by type, each with every document's values in row order.
using FastColumns = std::map<columnar::ColumnType, std::vector<std::vector<FastCell>>>;

struct Model {
  // field -> term -> doc -> positions (one 0 per non-text occurrence).
  std::map<Field, std::map<std::string, std::map<uint32_t, std::vector<uint32_t>>>> postings;
  std::map<Field, uint64_t> tokens;
  std::map<Field, std::vector<uint32_t>> norms;  // per doc
  std::map<Field, FastColumns> fast;             // per fast field
  std::vector<std::vector<uint8_t>> stored;
};

// The address as the 128-bit number its octets spell, most significant first.
columnar::u128 ip_number(const Ipv6Octets& ip) {
  columnar::u128 v = 0;
  for (uint8_t b : ip) v = (v << 8) | b;
  return v;
}

// Nanoseconds cut toward zero to a multiple of the precision's unit.
int64_t truncate_nanos(int64_t nanos, DatePrecision precision) {
  constexpr int64_t kUnit[] = {1'000'000'000, 1'000'000, 1'000, 1};  // by DatePrecision
  const int64_t unit = kUnit[static_cast<size_t>(precision)];
  return nanos / unit * unit;
}

class RoundTrip {
 public:
  explicit RoundTrip(uint64_t seed) : rng_(seed) {}

  Schema random_schema() {
    SchemaBuilder b;
    // A fast field of every kind first, then random ones.
    constexpr FieldType::Tag kFastKinds[] = {FieldType::Tag::Str,  FieldType::Tag::U64,  FieldType::Tag::I64,
                                             FieldType::Tag::F64,  FieldType::Tag::Bool, FieldType::Tag::Date,
                                             FieldType::Tag::Facet, FieldType::Tag::Bytes, FieldType::Tag::IpAddr};
    const size_t n = std::size(kFastKinds) + rng_() % 8;
    for (size_t i = 0; i < n; ++i) {
      ModelField m;
      m.tag = i < std::size(kFastKinds) ? kFastKinds[i]
                                        : static_cast<FieldType::Tag>(pick({0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 9}));
      m.indexed = coin(80);
      m.norms = coin(50);
      m.fast = i < std::size(kFastKinds) || coin(40);
      m.stored = coin(50);
      m.record = static_cast<RecordOption>(rng_() % 3);
      const std::string name = "f" + std::to_string(i);
      switch (m.tag) {
        case FieldType::Tag::Str: {
          TextOptions o;
          if (m.indexed) o.indexing = TextFieldIndexing{m.record, m.norms, "default"};
          o.stored = m.stored;
          o.fast.enabled = m.fast;
          m.fast_tokenized = m.fast && coin(50);
          if (m.fast_tokenized) o.fast.with_tokenizer = "default";
          b.add_field(FieldEntry(name, FieldType::str(o)));
          break;
        }
        case FieldType::Tag::U64: b.add_field(FieldEntry(name, FieldType::u64(numeric(m)))); break;
        case FieldType::Tag::I64: b.add_field(FieldEntry(name, FieldType::i64(numeric(m)))); break;
        case FieldType::Tag::F64: b.add_field(FieldEntry(name, FieldType::f64(numeric(m)))); break;
        case FieldType::Tag::Bool: b.add_field(FieldEntry(name, FieldType::boolean(numeric(m)))); break;
        case FieldType::Tag::Date:
          m.precision = static_cast<DatePrecision>(rng_() % 4);
          b.add_field(FieldEntry(name, FieldType::date({m.indexed, m.norms, m.fast, m.stored, m.precision})));
          break;
        case FieldType::Tag::Facet:
          m.indexed = true;
          m.norms = false;
          m.fast = true;
          b.add_field(FieldEntry(name, FieldType::facet({m.stored})));
          break;
        case FieldType::Tag::Bytes:
          b.add_field(FieldEntry(name, FieldType::bytes({m.indexed, m.norms, m.fast, m.stored})));
          break;
        case FieldType::Tag::IpAddr:
          b.add_field(FieldEntry(name, FieldType::ip_addr({m.fast, m.stored, m.indexed, m.norms})));
          break;
        case FieldType::Tag::JsonObject: break;
      }
      if (m.tag != FieldType::Tag::Str) m.record = RecordOption::Basic;
      if (!m.indexed) m.norms = false;
      fields_.push_back(m);
    }
    // Every schema carries the 70,000-byte value of document 7.
    if (std::none_of(fields_.begin(), fields_.end(), [](const ModelField& m) { return m.tag == FieldType::Tag::Bytes; })) {
      b.add_field(FieldEntry("f" + std::to_string(fields_.size()), FieldType::bytes({true, true, false, true})));
      fields_.push_back(ModelField{FieldType::Tag::Bytes, true, true, false, true, RecordOption::Basic});
    }
    return std::move(b).build();
  }

  // A document of 0 to 3 values per field, in a shuffled field order, with
  // the model's share of it recorded. Some documents stay empty.
  Document random_document(uint32_t doc, Model& model) {
    std::vector<std::pair<Field, Value>> values;
    if (!coin(10)) {
      for (Field f = 0; f < fields_.size(); ++f) {
        const size_t k = rng_() % 4;
        for (size_t j = 0; j < k; ++j) values.emplace_back(f, random_value(fields_[f].tag));
      }
      std::shuffle(values.begin(), values.end(), rng_);
    }
    if (doc == 7 && !fields_.empty()) {
      for (Field f = 0; f < fields_.size(); ++f)
        if (fields_[f].tag == FieldType::Tag::Bytes) values.emplace_back(f, bytes_value(std::string(70'000, 'b')));
    }
    Document d;
    for (auto& [f, v] : values) {
      // Texts and bytes are borrowed: taken from the value in its final place.
      if (v.pre) v.leaf = LeafValue::pre_tokenized(*v.pre);
      if (v.leaf.type() == ValueTypeId::Str) v.leaf = LeafValue::str(v.text);
      if (v.leaf.type() == ValueTypeId::Facet) v.leaf = LeafValue::facet(v.text);
      if (v.leaf.type() == ValueTypeId::Bytes)
        v.leaf = LeafValue::bytes(std::span(reinterpret_cast<const uint8_t*>(v.text.data()), v.text.size()));
      must(d.add_leaf(f, v.leaf), "add_leaf");
    }
    record(doc, values, model);
    return d;
  }

  const std::vector<ModelField>& fields() const { return fields_; }

  // Completes the fast columns once all `num_docs` documents are recorded:
  // every fast field has the column its type declares, every column a row
  // list per document, and the numbers of a text field the type all of
  // them fit (I64, else U64).
  void settle_fast_columns(uint32_t num_docs, Model& model) const {
    using columnar::ColumnType;
    for (Field f = 0; f < fields_.size(); ++f) {
      const ModelField& m = fields_[f];
      if (!m.fast) continue;
      FastColumns& columns = model.fast[f];
      columns[declared_column(m.tag)];
      if (m.tag == FieldType::Tag::Str && columns.contains(ColumnType::U64)) {
        bool fits_i64 = true;
        for (const auto& cells : columns[ColumnType::U64])
          for (const FastCell& c : cells) fits_i64 = fits_i64 && std::stoull(c) <= uint64_t{INT64_MAX};
        if (fits_i64) columns[ColumnType::I64] = std::move(columns.extract(ColumnType::U64).mapped());
      }
      for (auto& [type, docs] : columns) docs.resize(num_docs);
    }
  }

 private:
  // The column a fast field of the kind declares; text and facets are strings.
  static columnar::ColumnType declared_column(FieldType::Tag tag) {
    using columnar::ColumnType;
    using Tag = FieldType::Tag;
    static const std::map<Tag, ColumnType> kDeclared = {
        {Tag::U64, ColumnType::U64},     {Tag::I64, ColumnType::I64},        {Tag::F64, ColumnType::F64},
        {Tag::Bool, ColumnType::Bool},   {Tag::Date, ColumnType::DateTime},  {Tag::Bytes, ColumnType::Bytes},
        {Tag::IpAddr, ColumnType::IpAddr}, {Tag::Str, ColumnType::Str},      {Tag::Facet, ColumnType::Str}};
    return kDeclared.at(tag);
  }
  static NumericOptions numeric(const ModelField& m) { return {m.indexed, m.norms, m.fast, m.stored, false}; }
  bool coin(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  int pick(std::initializer_list<int> xs) { return *(xs.begin() + rng_() % xs.size()); }

  static Value bytes_value(std::string b) {
    Value v;
    v.text = std::move(b);
    v.leaf = LeafValue::bytes(std::span(reinterpret_cast<const uint8_t*>(v.text.data()), v.text.size()));
    return v;
  }

  Value random_value(FieldType::Tag tag) {
    Value v;
    switch (tag) {
      case FieldType::Tag::Str: {
        if (coin(20)) {
          PreTokenizedString p;
          size_t pos = 0;
          for (size_t i = 0, n = rng_() % 4; i < n; ++i) {
            Token t;
            t.text = kWords[rng_() % kWords.size()];
            pos += rng_() % 3;
            t.position = pos;
            t.position_length = 1 + rng_() % 2;
            p.text += t.text + " ";
            p.tokens.push_back(t);
          }
          v.pre = std::move(p);
          return v;
        }
        if (coin(5)) {  // no text: skipped by a text field
          v.num = rng_();
          v.leaf = LeafValue::u64(v.num);
          return v;
        }
        for (size_t i = 0, n = rng_() % 5; i < n; ++i) v.text += kWords[rng_() % kWords.size()] + (coin(50) ? " " : ", ");
        v.leaf = LeafValue::str(v.text);
        return v;
      }
      case FieldType::Tag::U64:
        v.num = rng_() % 20;
        v.leaf = LeafValue::u64(v.num);
        return v;
      case FieldType::Tag::I64:
        v.num = static_cast<uint64_t>(static_cast<int64_t>(rng_() % 21) - 10);
        v.leaf = LeafValue::i64(static_cast<int64_t>(v.num));
        return v;
      case FieldType::Tag::F64: {
        const double xs[] = {0.0, -0.0, 1.5, -2.25, 1e300};
        const double x = xs[rng_() % 5];
        v.num = std::bit_cast<uint64_t>(x);
        v.leaf = LeafValue::f64(x);
        return v;
      }
      case FieldType::Tag::Bool:
        v.num = rng_() % 2;
        v.leaf = LeafValue::boolean(v.num != 0);
        return v;
      case FieldType::Tag::Date:
        v.num = static_cast<uint64_t>(static_cast<int64_t>(rng_() % 5'000'000'000) - 2'500'000'000);
        v.leaf = LeafValue::date(static_cast<int64_t>(v.num));
        return v;
      case FieldType::Tag::Facet: {
        const char* paths[] = {"", "a", "a\0b", "a\0c", "漢\0字"};
        const size_t lens[] = {0, 1, 3, 3, 7};
        const size_t i = rng_() % 5;
        v.text.assign(paths[i], lens[i]);
        v.leaf = LeafValue::facet(v.text);
        return v;
      }
      case FieldType::Tag::Bytes: {
        std::string b(rng_() % 4, '\0');
        for (char& c : b) c = static_cast<char>(rng_() % 3 * 127);
        return bytes_value(std::move(b));
      }
      case FieldType::Tag::IpAddr:
        v.ip[15] = static_cast<uint8_t>(rng_() % 4);
        v.ip[0] = static_cast<uint8_t>(rng_() % 2 * 0x20);
        v.leaf = LeafValue::ip_addr(v.ip);
        return v;
      case FieldType::Tag::JsonObject: break;
    }
    return v;
  }

  // The tokens the default analyzer gives, as the postings should hold them.
  std::vector<Token> tokens_of(std::string_view text) {
    std::vector<Token> out;
    auto stream = analyzer_.token_stream(text);
    while (const Token* t = stream->next()) out.push_back(*t);
    return out;
  }

  // The fast values one value gives, in the column of its own kind: a
  // number in a text field opens a numerical column beside the string one.
  void record_fast(uint32_t doc, const ModelField& m, const Value& v, FastColumns& columns) {
    const auto put = [&](columnar::ColumnType type, FastCell cell) {
      std::vector<std::vector<FastCell>>& docs = columns[type];
      if (docs.size() <= doc) docs.resize(doc + 1);
      docs[doc].push_back(std::move(cell));
    };
    using columnar::ColumnType;
    switch (m.tag) {
      case FieldType::Tag::Str:
        if (v.pre) {
          for (const Token& t : v.pre->tokens) put(ColumnType::Str, t.text);
        } else if (v.leaf.type() == ValueTypeId::U64) {
          put(ColumnType::U64, std::to_string(v.num));  // the type settles once every value is known
        } else if (m.fast_tokenized) {
          for (const Token& t : tokens_of(v.text)) put(ColumnType::Str, t.text);
        } else {
          put(ColumnType::Str, v.text);
        }
        return;
      case FieldType::Tag::U64: put(ColumnType::U64, std::to_string(v.num)); return;
      case FieldType::Tag::I64: put(ColumnType::I64, std::to_string(static_cast<int64_t>(v.num))); return;
      case FieldType::Tag::F64: put(ColumnType::F64, f64_cell(std::bit_cast<double>(v.num))); return;
      case FieldType::Tag::Bool: put(ColumnType::Bool, std::to_string(v.num)); return;
      case FieldType::Tag::Date:
        put(ColumnType::DateTime, std::to_string(truncate_nanos(static_cast<int64_t>(v.num), m.precision)));
        return;
      case FieldType::Tag::Bytes: put(ColumnType::Bytes, v.text); return;
      case FieldType::Tag::IpAddr: put(ColumnType::IpAddr, ip_cell(ip_number(v.ip))); return;
      case FieldType::Tag::Facet: {
        // A facet column sorts each document's values.
        put(ColumnType::Str, v.text);
        std::vector<FastCell>& mine = columns[ColumnType::Str][doc];
        std::sort(mine.begin(), mine.end());
        return;
      }
      case FieldType::Tag::JsonObject: return;
    }
  }

  void record(uint32_t doc, const std::vector<std::pair<Field, Value>>& values, Model& model) {
    std::vector<uint8_t> stored;
    size_t num_stored = 0;
    std::vector<uint8_t> body;
    for (Field f = 0; f < fields_.size(); ++f) {
      const ModelField& m = fields_[f];
      uint32_t count = 0;
      uint32_t end_position = 0;
      for (const auto& [vf, v] : values) {
        if (vf != f) continue;
        if (m.fast) record_fast(doc, m, v, model.fast[f]);
        if (m.tag == FieldType::Tag::Str) {
          if (v.leaf.type() != ValueTypeId::Str && !v.pre) continue;
          if (!m.indexed) continue;
          const std::vector<Token> toks = v.pre ? v.pre->tokens : tokens_of(v.text);
          uint32_t end = end_position;
          for (const Token& t : toks) {
            const uint32_t start = end_position + static_cast<uint32_t>(t.position);
            end = std::max(end, start + static_cast<uint32_t>(t.position_length));
            model.postings[f][t.text][doc].push_back(start);
            ++count;
          }
          end_position = end + 1;
          continue;
        }
        if (!m.indexed) continue;
        std::string term;
        switch (m.tag) {
          case FieldType::Tag::U64: term = be64(v.num); break;
          case FieldType::Tag::I64: term = be64(sortable_i64(static_cast<int64_t>(v.num))); break;
          case FieldType::Tag::F64: term = be64(sortable_f64(std::bit_cast<double>(v.num))); break;
          case FieldType::Tag::Bool: term = be64(v.num); break;
          case FieldType::Tag::Date: {
            const int64_t secs = static_cast<int64_t>(v.num) / 1'000'000'000 * 1'000'000'000;
            term = be64(sortable_i64(secs));
            break;
          }
          case FieldType::Tag::Bytes: term = v.text; break;
          case FieldType::Tag::IpAddr: term.assign(v.ip.begin(), v.ip.end()); break;
          case FieldType::Tag::Facet: {
            model.postings[f][""][doc].push_back(0);
            ++count;
            for (size_t i = 0; i < v.text.size(); ++i)
              if (v.text[i] == '\0') {
                model.postings[f][v.text.substr(0, i)][doc].push_back(0);
                ++count;
              }
            if (!v.text.empty()) {
              model.postings[f][v.text][doc].push_back(0);
              ++count;
            }
            continue;
          }
          default: break;
        }
        model.postings[f][term][doc].push_back(0);
        ++count;
      }
      model.tokens[f] += count;
      if (m.norms) model.norms[f].push_back(count);
    }
    // Stored values in document order.
    for (const auto& [f, v] : values) {
      if (!fields_[f].stored) continue;
      ++num_stored;
      put_le(body, f, 4);
      switch (v.leaf.type()) {
        case ValueTypeId::Str: body.push_back(0); put_len_bytes(body, v.text); break;
        case ValueTypeId::PreTokStr: body.push_back(0); put_len_bytes(body, v.pre->text); break;
        case ValueTypeId::U64: body.push_back(1); put_le(body, v.num, 8); break;
        case ValueTypeId::I64: body.push_back(2); put_le(body, v.num, 8); break;
        case ValueTypeId::Facet: body.push_back(3); put_len_bytes(body, v.text); break;
        case ValueTypeId::Bytes: body.push_back(4); put_len_bytes(body, v.text); break;
        case ValueTypeId::Date: body.push_back(5); put_le(body, v.num, 8); break;
        case ValueTypeId::F64: body.push_back(6); put_le(body, sortable_f64(std::bit_cast<double>(v.num)), 8); break;
        case ValueTypeId::Bool: body.push_back(9); body.push_back(static_cast<uint8_t>(v.num)); break;
        case ValueTypeId::IpAddr:
          body.push_back(10);
          for (size_t i = 16; i-- > 0;) body.push_back(v.ip[i]);
          break;
        default: ADD_FAILURE() << "unexpected value kind";
      }
    }
    put_vint(stored, num_stored);
    stored.insert(stored.end(), body.begin(), body.end());
    model.stored.push_back(std::move(stored));
  }

  std::mt19937_64 rng_;
  std::vector<ModelField> fields_;
  TextAnalyzer analyzer_ = *TokenizerManager::with_defaults().get("default");
};

// Postings, token totals and document frequencies of every field against
// the model, through `field_reader`.
void check_inverted_index(const std::vector<ModelField>& fields, Model& model,
                          const std::function<std::shared_ptr<const InvertedIndexReader>(Field)>& field_reader) {
  for (Field f = 0; f < fields.size(); ++f) {
    SCOPED_TRACE("field " + std::to_string(f));
    const auto& terms = model.postings[f];
    if (terms.empty()) continue;
    const RecordOption record = fields[f].record;
    const auto reader = field_reader(f);
    std::vector<std::string> want_terms;
    for (const auto& [t, _] : terms) want_terms.push_back(t);
    ASSERT_EQ(test::terms_of(*reader), want_terms);
    EXPECT_EQ(reader->total_num_tokens(), model.tokens[f]);
    for (const auto& [t, per_doc] : terms) {
      std::vector<Posting> want;
      for (const auto& [d, positions] : per_doc) {
        const auto tf = static_cast<uint32_t>(positions.size());
        if (record == RecordOption::Basic) want.push_back({d, 1, {}});
        if (record == RecordOption::WithFreqs) want.push_back({d, tf, {}});
        if (record == RecordOption::WithFreqsAndPositions) want.push_back({d, tf, positions});
      }
      ASSERT_EQ(test::postings_of(*reader, t), want) << "term of " << t.size() << " bytes";
      const std::optional<TermInfo> info = must(reader->get_term_info(t), "term info");
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->doc_freq, per_doc.size());
    }
  }
}

// Every fast field's columns, of every type its values gave, each
// document's values as the column reads them back.
void check_fast_fields(const FastFieldReaders& fast, uint32_t num_docs, const Model& model) {
  for (const auto& [f, want] : model.fast) {
    SCOPED_TRACE("fast field " + std::to_string(f));
    FastColumns got;
    for (const columnar::DynamicColumnHandle& h : must(fast.columnar().read_columns("f" + std::to_string(f)), "columns"))
      got[h.column_type] = must(test::fast_column_cells(must(columnar::DynamicColumn::open(h), "open column"), num_docs),
                                "column values");
    EXPECT_EQ(got, want);
  }
}

void check_round_trip(uint64_t seed, uint32_t num_docs) {
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  RoundTrip gen(seed);
  const Schema schema = gen.random_schema();
  IndexSettings settings;
  settings.docstore_blocksize = 1024;  // several blocks
  settings.docstore_compress_dedicated_thread = seed % 2 == 0;
  IndexFolder folder(schema, settings);
  Model model;
  std::vector<Document> docs;
  for (uint32_t d = 0; d < num_docs; ++d) docs.push_back(gen.random_document(d, model));
  gen.settle_fast_columns(num_docs, model);
  const Segment seg = folder.write(std::move(docs));
  ASSERT_EQ(folder.last_opstamps().size(), num_docs);
  for (uint32_t d = 0; d < num_docs; ++d) ASSERT_EQ(folder.last_opstamps()[d], 100 + d);
  const SegmentFiles files(seg, num_docs);

  check_inverted_index(gen.fields(), model, [&](Field f) { return files.field(f); });
  for (Field f = 0; f < gen.fields().size(); ++f) {
    SCOPED_TRACE("field " + std::to_string(f));
    const ModelField& m = gen.fields()[f];
    // A field without terms has no sub-file; every other one starts with its total.
    EXPECT_EQ(files.has_terms_sub_file(f), !model.postings[f].empty());
    if (!model.postings[f].empty()) {
      EXPECT_EQ(files.leading_token_total(f), model.tokens[f]);
    }
    if (m.norms) {
      std::vector<uint8_t> want;
      for (uint32_t c : model.norms[f]) want.push_back(id_of_length(c));
      EXPECT_EQ(files.fieldnorm_ids(f), want);
    } else {
      EXPECT_FALSE(files.has_fieldnorms(f));
    }
  }
  EXPECT_EQ(files.stored_docs(), model.stored);

  // The segment reader, without and then with a delete file: the same
  // postings (deleted documents stay in them) and stored documents, and the
  // alive set the delete file gives.
  std::mt19937_64 rng(seed);
  BitSet alive = BitSet::with_max_value_and_full(num_docs);
  for (uint32_t d = 0; d < num_docs; ++d)
    if (rng() % 4 == 0) alive.remove(d);
  const Segment with_deletes = folder.with_delete_file(seg, alive, 900);
  for (const Segment& s : {seg, with_deletes}) {
    const SegmentReader reader = must(SegmentReader::open(s), "segment reader");
    EXPECT_EQ(reader.max_doc(), num_docs);
    EXPECT_EQ(reader.num_docs(), s.meta().num_docs());
    if (s.meta().has_deletes()) {
      ASSERT_NE(reader.alive_bitset(), nullptr);
      for (uint32_t d = 0; d < num_docs; ++d) EXPECT_EQ(reader.alive_bitset()->contains(d), alive.contains(d)) << d;
    } else {
      EXPECT_EQ(reader.alive_bitset(), nullptr);
    }
    check_inverted_index(gen.fields(), model, [&](Field f) { return must(reader.inverted_index(f), "inverted index"); });
    check_fast_fields(reader.fast_fields(), num_docs, model);
    EXPECT_EQ(test::stored_docs_of(must(reader.get_store_reader(0), "store reader")), model.stored);
  }
}

TEST(SegmentRoundTrip, RandomSchemasAndDocumentsReadBackAsTheModelSays) {
  const uint64_t seed = kavro::test::test_seed();
  for (uint64_t i = 0; i < kavro::test::model_steps(3); ++i) check_round_trip(seed + i, 300);
}

}  // namespace
}  // namespace skarvel
