// Seeded documents over a random schema, written by a segment writer and
// read back with the engine's readers, against a model built here: for
// every field and term its documents, frequencies and positions, its
// document frequency and the field's token total; for every document its
// norms, its first fast u64 value and its stored bytes; and each field's
// term dictionary holds exactly the model's terms, in byte order.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "skarvel/src/fastfield/fast_field_readers.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel-common/bitset.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using test::be64;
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

// The options drawn for one field. A field's place in the list of these is used as its Field id,
// so the list and the schema must grow in step.
struct ModelField {
  FieldType::Tag tag;
  bool indexed = false, norms = false, fast = false, stored = false;
  RecordOption record = RecordOption::Basic;
};

// Writes the low `n` bytes of `v`, lowest first: 300 with n = 4 gives 2c 01 00 00.
void put_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Seven bits per byte, lowest group first, with the high bit set on the last byte and not on the
// ones before it. 300 becomes 2c 82, and 0 becomes the single byte 80.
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
// Flipping the sign bit makes the unsigned order match the signed one, which big-endian terms
// need: -1 becomes 7fff…ff and sorts just below 0, which becomes 8000…00.
uint64_t sortable_i64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
// Negative numbers have all their bits flipped, since a larger magnitude must sort lower; others
// only have the sign bit flipped. -0.0 becomes 7fff…ff and 0.0 becomes 8000…00, so the two are
// different terms.
uint64_t sortable_f64(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits ^ (uint64_t{1} << 63);
}

// One value as the test made it, with what the model needs of it.
struct Value {
  // A text, facet or bytes leaf refers to the characters in `text`. Moving the Value can move the
  // characters of a short string, so random_document makes the leaf again before using it.
  LeafValue leaf = LeafValue::null();
  std::string text;         // text, facet, bytes
  // Signed values are kept as their two's complement bits and cast back where the sign matters.
  uint64_t num = 0;         // u64, i64, f64 bits, date, bool
  Ipv6Octets ip{};
  std::optional<PreTokenizedString> pre;
};

// What the segment should hold. The string keys of the inner map sort by unsigned byte value, so
// walking it gives the terms in the order expected of the dictionary. The per-document vectors are
// indexed by doc id and rely on documents being recorded in order from 0.
struct Model {
  // field -> term -> doc -> positions (one 0 per non-text occurrence).
  std::map<Field, std::map<std::string, std::map<uint32_t, std::vector<uint32_t>>>> postings;
  std::map<Field, uint64_t> tokens;
  std::map<Field, std::vector<uint32_t>> norms;  // per doc
  std::map<Field, std::vector<std::optional<uint64_t>>> first_fast;
  std::vector<std::vector<uint8_t>> stored;
};

// Makes the schema and the documents and records the expected result as it goes. random_schema
// must run once before the first random_document, because it fills `fields_`. Documents must then
// be made with ids 0, 1, 2 and so on, since their norms, fast values and stored bytes are appended
// without an id.
class RoundTrip {
 public:
  explicit RoundTrip(uint64_t seed) : rng_(seed) {}

  Schema random_schema() {
    SchemaBuilder b;
    const size_t n = 4 + rng_() % 8;
    for (size_t i = 0; i < n; ++i) {
      ModelField m;
      // A number that is repeated in the list is drawn more often: 0 has three chances in eleven.
      m.tag = static_cast<FieldType::Tag>(pick({0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 9}));
      m.indexed = coin(80);
      m.norms = coin(50);
      m.fast = coin(40);
      m.stored = coin(50);
      m.record = static_cast<RecordOption>(rng_() % 3);
      const std::string name = "f" + std::to_string(i);
      switch (m.tag) {
        case FieldType::Tag::Str: {
          TextOptions o;
          if (m.indexed) o.indexing = TextFieldIndexing{m.record, m.norms, "default"};
          o.stored = m.stored;
          o.fast.enabled = m.fast;
          b.add_field(FieldEntry(name, FieldType::str(o)));
          break;
        }
        case FieldType::Tag::U64: b.add_field(FieldEntry(name, FieldType::u64(numeric(m)))); break;
        case FieldType::Tag::I64: b.add_field(FieldEntry(name, FieldType::i64(numeric(m)))); break;
        case FieldType::Tag::F64: b.add_field(FieldEntry(name, FieldType::f64(numeric(m)))); break;
        case FieldType::Tag::Bool: b.add_field(FieldEntry(name, FieldType::boolean(numeric(m)))); break;
        case FieldType::Tag::Date:
          // The precision of seconds is what makes record() cut the date terms down to whole
          // seconds.
          b.add_field(FieldEntry(name, FieldType::date({m.indexed, m.norms, m.fast, m.stored, DatePrecision::Seconds})));
          break;
        case FieldType::Tag::Facet:
          // A facet takes only `stored` from the draw. The other flags are set to what the model
          // expects of facets: always indexed, never with norms.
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
        // This case adds nothing to the builder, yet an entry would still go into `fields_` and
        // shift the ids of later fields. The tag must therefore stay out of the numbers picked
        // above.
        case FieldType::Tag::JsonObject: break;
      }
      // The record option is drawn for all fields but passed on only for text, so the model falls
      // back to Basic for the rest. Likewise norms count only on an indexed field, and the check
      // expects none elsewhere.
      if (m.tag != FieldType::Tag::Str) m.record = RecordOption::Basic;
      if (!m.indexed) m.norms = false;
      fields_.push_back(m);
    }
    // Every schema carries the 70,000-byte value of document 7.
    if (std::none_of(fields_.begin(), fields_.end(), [](const ModelField& m) { return m.tag == FieldType::Tag::Bytes; })) {
      b.add_field(FieldEntry("f" + std::to_string(fields_.size()), FieldType::bytes({true, true, false, true})));
      // These flags must match the bytes options on the line above: indexed, with norms, not fast,
      // stored.
      fields_.push_back(ModelField{FieldType::Tag::Bytes, true, true, false, true, RecordOption::Basic});
    }
    return std::move(b).build();
  }

  // A document of 0 to 3 values per field, in a shuffled field order, with
  // the model's share of it recorded. Some documents stay empty.
  Document random_document(uint32_t doc, Model& model) {
    std::vector<std::pair<Field, Value>> values;
    // One document in ten is left empty on purpose. Others can end up empty too, when 0 values are
    // drawn for all fields.
    if (!coin(10)) {
      for (Field f = 0; f < fields_.size(); ++f) {
        const size_t k = rng_() % 4;
        for (size_t j = 0; j < k; ++j) values.emplace_back(f, random_value(fields_[f].tag));
      }
      std::shuffle(values.begin(), values.end(), rng_);
    }
    // This comes after the shuffle and outside the coin toss, so document 7 gets its long value
    // even if it would have been empty. The value is far larger than the 1024-byte store block set
    // in check_round_trip, and its length takes three bytes in put_vint.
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
    // The model gets the values in the same shuffled order as the document, because text
    // positions, the first fast value and the stored bytes all depend on it.
    record(doc, values, model);
    return d;
  }

  const std::vector<ModelField>& fields() const { return fields_; }

 private:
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
        // The leaf stays null here, and random_document fills it from `pre`. Positions grow by 0
        // to 2 per token, so tokens may share a position or leave a gap, and a length of 2 can
        // reach past the next token.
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
        // The number gets no postings and does not move the positions of later texts, but a stored
        // field still keeps it as a u64.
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
        // The small range makes values repeat, so a term's postings cover several documents and
        // one document can hold a term twice.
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
        // Nanoseconds from -2.5 s to just under 2.5 s. Once cut to seconds, these give the five
        // terms -2, -1, 0, 1 and 2.
        v.num = static_cast<uint64_t>(static_cast<int64_t>(rng_() % 5'000'000'000) - 2'500'000'000);
        v.leaf = LeafValue::date(static_cast<int64_t>(v.num));
        return v;
      case FieldType::Tag::Facet: {
        const char* paths[] = {"", "a", "a\0b", "a\0c", "漢\0字"};
        // The lengths are given separately because the paths contain zero bytes, at which a plain
        // C string would end. The last path is 3 + 1 + 3 = 7 bytes in UTF-8.
        const size_t lens[] = {0, 1, 3, 3, 7};
        const size_t i = rng_() % 5;
        v.text.assign(paths[i], lens[i]);
        v.leaf = LeafValue::facet(v.text);
        return v;
      }
      case FieldType::Tag::Bytes: {
        std::string b(rng_() % 4, '\0');
        // The bytes are 0, 127 or 254, so terms hold zero bytes as well as bytes above 127, which
        // would sort wrongly if compared as signed. An empty value is possible too.
        for (char& c : b) c = static_cast<char>(rng_() % 3 * 127);
        return bytes_value(std::move(b));
      }
      case FieldType::Tag::IpAddr:
        // Only the first and last octets vary, which gives eight addresses that recur across the
        // documents.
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

  // Adds one document to the model in two passes: field by field for postings, token counts, norms
  // and fast values, then over the values in document order for the stored bytes.
  void record(uint32_t doc, const std::vector<std::pair<Field, Value>>& values, Model& model) {
    std::vector<uint8_t> stored;
    size_t num_stored = 0;
    std::vector<uint8_t> body;
    for (Field f = 0; f < fields_.size(); ++f) {
      const ModelField& m = fields_[f];
      uint32_t count = 0;
      uint32_t end_position = 0;
      std::optional<uint64_t> first_fast;
      for (const auto& [vf, v] : values) {
        if (vf != f) continue;
        if (m.tag == FieldType::Tag::Str) {
          // A value without text is passed over before `end_position` changes, so it leaves no
          // gap.
          if (v.leaf.type() != ValueTypeId::Str && !v.pre) continue;
          if (!m.indexed) continue;
          const std::vector<Token> toks = v.pre ? v.pre->tokens : tokens_of(v.text);
          uint32_t end = end_position;
          for (const Token& t : toks) {
            // Token positions start again in each value, so they are shifted by where the previous
            // value ended. With tokens at 0 and 1, both of length 1, `end` is 2 and the next value
            // starts at 3.
            const uint32_t start = end_position + static_cast<uint32_t>(t.position);
            end = std::max(end, start + static_cast<uint32_t>(t.position_length));
            model.postings[f][t.text][doc].push_back(start);
            ++count;
          }
          // The extra 1 keeps the last token of one value from being adjacent to the first of the
          // next. A text without tokens still moves the start on by one.
          end_position = end + 1;
          continue;
        }
        // Taken before the check for `indexed`, since a fast field need not be indexed. "First"
        // means first in the shuffled order.
        if (m.fast && m.tag == FieldType::Tag::U64 && !first_fast) first_fast = v.num;
        if (!m.indexed) continue;
        std::string term;
        switch (m.tag) {
          case FieldType::Tag::U64: term = be64(v.num); break;
          case FieldType::Tag::I64: term = be64(sortable_i64(static_cast<int64_t>(v.num))); break;
          case FieldType::Tag::F64: term = be64(sortable_f64(std::bit_cast<double>(v.num))); break;
          case FieldType::Tag::Bool: term = be64(v.num); break;
          case FieldType::Tag::Date: {
            // Integer division cuts towards zero, so -2.5 s becomes -2 s and not -3 s, and -0.5 s
            // falls together with 0.
            const int64_t secs = static_cast<int64_t>(v.num) / 1'000'000'000 * 1'000'000'000;
            term = be64(sortable_i64(secs));
            break;
          }
          case FieldType::Tag::Bytes: term = v.text; break;
          case FieldType::Tag::IpAddr: term.assign(v.ip.begin(), v.ip.end()); break;
          // A facet is indexed under the root, under each parent and under its full path: "a\0b"
          // gives "", "a" and "a\0b", and counts 3 tokens. The root path gives only "". The
          // `continue` skips the shared line below, which would add one term more.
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
      // The entry is made even when the count is 0, so a field without tokens has a total of 0.
      model.tokens[f] += count;
      // The raw count is kept, one per document, zeros included. check_round_trip turns it into a
      // norm id before comparing.
      if (m.norms) model.norms[f].push_back(count);
      if (m.fast && m.tag == FieldType::Tag::U64) model.first_fast[f].push_back(first_fast);
    }
    // Stored values in document order.
    for (const auto& [f, v] : values) {
      if (!fields_[f].stored) continue;
      ++num_stored;
      put_le(body, f, 4);
      // The kind comes from the value and not from the field's type, so a number in a text field
      // is written as a number.
      switch (v.leaf.type()) {
        case ValueTypeId::Str: body.push_back(0); put_len_bytes(body, v.text); break;
        // Written just like a plain text. The given tokens leave no trace in the store.
        case ValueTypeId::PreTokStr: body.push_back(0); put_len_bytes(body, v.pre->text); break;
        case ValueTypeId::U64: body.push_back(1); put_le(body, v.num, 8); break;
        case ValueTypeId::I64: body.push_back(2); put_le(body, v.num, 8); break;
        case ValueTypeId::Facet: body.push_back(3); put_len_bytes(body, v.text); break;
        case ValueTypeId::Bytes: body.push_back(4); put_len_bytes(body, v.text); break;
        // The stored date keeps its full nanoseconds, unlike the term, which is cut to seconds.
        case ValueTypeId::Date: body.push_back(5); put_le(body, v.num, 8); break;
        // The double is stored in its sortable form, not as its raw bits.
        case ValueTypeId::F64: body.push_back(6); put_le(body, sortable_f64(std::bit_cast<double>(v.num)), 8); break;
        case ValueTypeId::Bool: body.push_back(9); body.push_back(static_cast<uint8_t>(v.num)); break;
        case ValueTypeId::IpAddr:
          body.push_back(10);
          // The octets are written from last to first, the reverse of the order used in the term.
          for (size_t i = 16; i-- > 0;) body.push_back(v.ip[i]);
          break;
        default: ADD_FAILURE() << "unexpected value kind";
      }
    }
    // The number of stored values leads the record but is known only after the loop, which is why
    // the body is built apart. A document with nothing stored is the single byte 80.
    put_vint(stored, num_stored);
    stored.insert(stored.end(), body.begin(), body.end());
    model.stored.push_back(std::move(stored));
  }

  // One generator serves both the schema and the documents, so an added or reordered draw changes
  // everything made after it for the same seed.
  std::mt19937_64 rng_;
  std::vector<ModelField> fields_;
  // Must be the analyzer that the index uses: text fields name "default", and IndexFolder is given
  // no other tokenizers here.
  TextAnalyzer analyzer_ = *TokenizerManager::with_defaults().get("default");
};

// Postings, token totals and document frequencies of every field against
// the model, through `field_reader`.
void check_inverted_index(const std::vector<ModelField>& fields, Model& model,
                          const std::function<std::shared_ptr<const InvertedIndexReader>(Field)>& field_reader) {
  for (Field f = 0; f < fields.size(); ++f) {
    SCOPED_TRACE("field " + std::to_string(f));
    const auto& terms = model.postings[f];
    // Skipped because there is nothing to look up. That such a field has no terms sub-file is
    // checked in check_round_trip.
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
        // Only what the field records can be read back. For a term at positions 0 and 4 of
        // document 5, Basic gives tf 1 without positions, WithFreqs gives tf 2 without positions,
        // and the full option gives tf 2 with 0 and 4.
        if (record == RecordOption::Basic) want.push_back({d, 1, {}});
        if (record == RecordOption::WithFreqs) want.push_back({d, tf, {}});
        if (record == RecordOption::WithFreqsAndPositions) want.push_back({d, tf, positions});
      }
      ASSERT_EQ(test::postings_of(*reader, t), want) << "term of " << t.size() << " bytes";
      const std::optional<TermInfo> info = must(reader->get_term_info(t), "term info");
      ASSERT_TRUE(info.has_value());
      // Counts documents, not occurrences, so a term found twice in one document adds 1.
      EXPECT_EQ(info->doc_freq, per_doc.size());
    }
  }
}

// Generates a schema and documents from the seed, writes them as one segment and compares it with
// the model twice: first through the separate files, then through SegmentReader.
void check_round_trip(uint64_t seed, uint32_t num_docs) {
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  RoundTrip gen(seed);
  const Schema schema = gen.random_schema();
  IndexSettings settings;
  settings.docstore_blocksize = 1024;  // several blocks
  // Neighbouring seeds take turns, so a run over several of them covers the store writer with and
  // without its own thread.
  settings.docstore_compress_dedicated_thread = seed % 2 == 0;
  IndexFolder folder(schema, settings);
  Model model;
  std::vector<Document> docs;
  for (uint32_t d = 0; d < num_docs; ++d) docs.push_back(gen.random_document(d, model));
  const Segment seg = folder.write(std::move(docs));
  ASSERT_EQ(folder.last_opstamps().size(), num_docs);
  // IndexFolder::write numbers the documents from opstamp 100, so this also shows that they kept
  // their order.
  for (uint32_t d = 0; d < num_docs; ++d) ASSERT_EQ(folder.last_opstamps()[d], 100 + d);
  const SegmentFiles files(seg, num_docs);
  const FastFieldReaders fast = must(FastFieldReaders::open(must(seg.open_read(SegmentComponent::FastFields), "fast"),
                                                            schema),
                                     "fast readers");

  check_inverted_index(gen.fields(), model, [&](Field f) { return files.field(f); });
  for (Field f = 0; f < gen.fields().size(); ++f) {
    SCOPED_TRACE("field " + std::to_string(f));
    const ModelField& m = gen.fields()[f];
    // A field without terms has no sub-file; every other one starts with its total.
    EXPECT_EQ(files.has_terms_sub_file(f), !model.postings[f].empty());
    // The check for terms must come first, because leading_token_total dereferences the postings
    // sub-file.
    if (!model.postings[f].empty()) EXPECT_EQ(files.leading_token_total(f), model.tokens[f]);
    if (m.norms) {
      std::vector<uint8_t> want;
      for (uint32_t c : model.norms[f]) want.push_back(id_of_length(c));
      EXPECT_EQ(files.fieldnorm_ids(f), want);
    } else {
      EXPECT_FALSE(files.has_fieldnorms(f));
    }
    if (m.fast && m.tag == FieldType::Tag::U64) {
      const auto column = must(fast.column_of_types(std::nullopt, "f" + std::to_string(f)), "column");
      const std::vector<std::optional<uint64_t>>& want = model.first_fast[f];
      // If no document has a value, nothing is asked of the column, not even whether it exists.
      // This leaves the rest of the loop body for the field, so a check added below would be
      // skipped as well.
      if (std::none_of(want.begin(), want.end(), [](const auto& x) { return x.has_value(); })) continue;
      ASSERT_TRUE(column.has_value());
      std::vector<uint32_t> ids(num_docs);
      for (uint32_t d = 0; d < num_docs; ++d) ids[d] = d;
      std::vector<std::optional<uint64_t>> got(num_docs);
      column->first.first_values(ids, got);
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(files.stored_docs(), model.stored);

  // The segment reader, without and then with a delete file: the same
  // postings (deleted documents stay in them) and stored documents, and the
  // alive set the delete file gives.
  std::mt19937_64 rng(seed);
  // About a quarter of the documents are marked deleted, using a separate generator that starts
  // again from the same seed.
  BitSet alive = BitSet::with_max_value_and_full(num_docs);
  for (uint32_t d = 0; d < num_docs; ++d)
    if (rng() % 4 == 0) alive.remove(d);
  const uint32_t deleted = num_docs - static_cast<uint32_t>(alive.len());
  std::vector<uint8_t> del;
  alive.serialize(del);
  // Only the meta changes: it gains a delete record with the count and opstamp 900. The count has
  // to match the bitset written next, since num_docs is checked against the meta and the alive set
  // against the bits.
  const Segment with_deletes = folder.index().segment(seg.meta().with_delete_meta(deleted, 900));
  BufferedFileWriter w = must(with_deletes.open_write(SegmentComponent::Delete), "open .del");
  must(w.write_all(del), "write .del");
  must(w.terminate(), "terminate .del");
  // The delete file already exists when `seg` is opened, but its meta has no delete record, so its
  // reader must still report no alive set.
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
    EXPECT_EQ(test::stored_docs_of(must(reader.get_store_reader(0), "store reader")), model.stored);
  }
}

TEST(SegmentRoundTrip, RandomSchemasAndDocumentsReadBackAsTheModelSays) {
  const uint64_t seed = kavro::test::test_seed();
  // Consecutive seeds give different schemas. The document count must stay above 7, or the long
  // bytes value is never written.
  for (uint64_t i = 0; i < kavro::test::model_steps(3); ++i) check_round_trip(seed + i, 300);
}

}  // namespace
}  // namespace skarvel
