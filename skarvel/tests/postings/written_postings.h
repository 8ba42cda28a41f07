// The postings writers' tests' fixture: token streams of given tokens, the
// log capture, and the terms of an IndexingContext written through the real
// FieldSerializer and read back through InvertedIndexReader, field by field,
// as a segment's serialisation does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/byte_sink.h"
#include "skarvel/src/postings/inverted_index_reader.h"
#include "skarvel/src/postings/postings_writer.h"
#include "skarvel/src/postings/serializer.h"
#include "skarvel/tests/support/log_capture.h"

namespace skarvel::test {

// Hands out the tokens it was given, unchanged.
class VecTokenStream final : public TokenStream {
 public:
  explicit VecTokenStream(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  bool advance() override { return ++next_ <= tokens_.size(); }
  const Token& token() const override { return tokens_.at(next_ - 1); }
  Token& token_mut() override { return tokens_.at(next_ - 1); }

 private:
  std::vector<Token> tokens_;
  size_t next_ = 0;  // one past the current token
};

// The texts as tokens at positions 0, 1, ...
inline VecTokenStream stream_of(const std::vector<std::string>& texts) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < texts.size(); ++i) {
    Token t;
    t.position = i;
    t.text = texts[i];
    tokens.push_back(std::move(t));
  }
  return VecTokenStream(std::move(tokens));
}

inline void must_ok(const Result<void>& r, const char* what) {
  if (!r.ok()) invariant_failed(std::string(what) + ": " + r.error().to_string());
}

// The terms that `write` gives a FieldSerializer of `option`, opened again.
template <typename Write>
std::shared_ptr<const InvertedIndexReader> write_field(RecordOption option, uint64_t total_num_tokens,
                                                       uint32_t max_doc, Write write) {
  VecSink postings, positions, terms;
  auto opened = FieldSerializer::open(option, std::nullopt, total_num_tokens, postings, &positions, terms);
  if (!opened.ok()) invariant_failed("write_field: open: " + opened.error().to_string());
  must_ok(write(**opened), "serialize");
  must_ok((*opened)->close(), "close");
  auto dict = TermDictionary::open(FileSlice(OwnedBytes(std::move(terms.bytes))));
  if (!dict.ok()) invariant_failed("write_field: dictionary: " + dict.error().to_string());
  return std::make_shared<const InvertedIndexReader>(
      std::make_shared<const TermDictionary>(std::move(*dict)), FileSlice(OwnedBytes(std::move(postings.bytes))),
      FileSlice(OwnedBytes(std::move(positions.bytes))), option, total_num_tokens, max_doc);
}

// Every field's terms in the context, written with its writer's serialize
// and opened again; fields without terms are absent.
inline std::map<Field, std::shared_ptr<const InvertedIndexReader>> write_and_read(
    const Schema& schema, const PerFieldPostingsWriter& writers, const IndexingContext& ctx, uint32_t max_doc) {
  std::vector<TermEntry> entries;
  for (auto it = ctx.term_index.iter(ctx.term_arena); it.next();) {
    const std::span<const uint8_t> key = it.key();
    Field field = 0;
    for (size_t i = 0; i < IndexingTerm::kPrefixLen; ++i) field = (field << 8) | key[i];
    entries.push_back({field, 0, key.subspan(IndexingTerm::kPrefixLen), it.value_addr()});
  }
  std::sort(entries.begin(), entries.end(), [](const TermEntry& a, const TermEntry& b) {
    if (a.field != b.field) return a.field < b.field;
    return std::lexicographical_compare(a.value.begin(), a.value.end(), b.value.begin(), b.value.end());
  });
  std::map<Field, std::shared_ptr<const InvertedIndexReader>> out;
  for (size_t begin = 0; begin < entries.size();) {
    const Field field = entries[begin].field;
    size_t end = begin;
    while (end < entries.size() && entries[end].field == field) ++end;
    const PostingsWriter& writer = writers.get_for_field(field);
    out[field] = write_field(schema.get_field_entry(field).index_record_option(), writer.total_num_tokens(), max_doc,
                             [&](FieldSerializer& s) {
                               return writer.serialize(std::span(entries).subspan(begin, end - begin), {}, ctx, s);
                             });
    begin = end;
  }
  return out;
}

struct ReadDoc {
  DocId doc;
  uint32_t tf;
  std::vector<uint32_t> positions;
  bool operator==(const ReadDoc&) const = default;
};
struct ReadTerm {
  uint32_t doc_freq;  // the term info's
  std::vector<ReadDoc> docs;
  bool operator==(const ReadTerm&) const = default;
};

// Every term of the field in byte order with what its postings hold.
inline std::map<std::string, ReadTerm> read_all(const InvertedIndexReader& reader) {
  std::map<std::string, ReadTerm> out;
  auto stream = reader.terms().range();
  if (!stream.ok()) invariant_failed("read_all: stream");
  for (;;) {
    auto more = stream->next();
    if (!more.ok()) invariant_failed("read_all: next: " + more.error().to_string());
    if (!*more) break;
    auto info = reader.terms().term_info_from_ord(stream->value());
    if (!info.ok()) invariant_failed("read_all: term info");
    auto postings = reader.read_postings_from_terminfo(*info, RecordOption::WithFreqsAndPositions);
    if (!postings.ok()) invariant_failed("read_all: postings: " + postings.error().to_string());
    ReadTerm& term = out[std::string(stream->key())];
    term.doc_freq = info->doc_freq;
    for (DocId d = postings->doc(); d != TERMINATED; d = postings->advance()) {
      ReadDoc doc{d, postings->term_freq(), {}};
      postings->positions(doc.positions);
      term.docs.push_back(std::move(doc));
    }
    must_ok(postings->status(), "read_all: postings status");
  }
  return out;
}

}  // namespace skarvel::test
