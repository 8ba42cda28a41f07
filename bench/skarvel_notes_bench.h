// The relay-shaped input of the engine's indexing benchmarks: the relay's
// search schema (seq, kind, pubkey, created_at, text, names, facets), its
// analyzer, and seeded notes of dictionary words drawn by Zipf's law.
#pragma once

#include <errno.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarvel/src/document/default_document.h"
#include "skarvel/src/document/pre_tokenized_string.h"
#include "skarvel/src/tokenizer/text_analyzer.h"
#include "zipf_words.h"

namespace kavro::bench {

using Clock = std::chrono::steady_clock;

// One indexing worker's memory budget in the relay.
constexpr size_t kWorkerBudget = 64u << 20;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// REQUIRES: v is not empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A failed step of the benchmark itself: one line naming it, exit 1.
template <typename T>
T must(skarvel::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
inline void must(skarvel::Result<void> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, r.error().to_string().c_str());
    std::exit(1);
  }
}

// Folds each token to ASCII after lower-casing, as the relay's analyzer does.
class AsciiFoldFilter {
 public:
  AsciiFoldFilter() = default;
  AsciiFoldFilter(const AsciiFoldFilter&) {}
  AsciiFoldFilter& operator=(const AsciiFoldFilter&) { return *this; }
  template <typename S>
  struct Stream {
    S inner;
    std::string* scratch;
    bool advance() {
      if (!inner.advance()) return false;
      skarvel::Token& t = inner.tok();
      if (!skarvel::is_ascii(t.text)) {
        scratch->clear();
        skarvel::fold_to_ascii_into(t.text, *scratch);
        t.text.swap(*scratch);
      }
      return true;
    }
    skarvel::Token& tok() { return inner.tok(); }
  };
  template <typename S>
  Stream<S> wrap(S inner) {
    return Stream<S>{std::move(inner), &scratch_};
  }

 private:
  std::string scratch_;
};

// The analyzer as the tokenizer an index registers (as "nostr").
class RelayLikeTokenizer final : public skarvel::Tokenizer {
 public:
  RelayLikeTokenizer()
      : analyzer_(skarvel::TextAnalyzer::builder(skarvel::SimpleTokenizer())
                      .filter(skarvel::LongTokenFilter(40))
                      .filter(skarvel::LowerCaseFilter())
                      .filter(AsciiFoldFilter())
                      .build()) {}
  std::unique_ptr<skarvel::TokenStream> token_stream(std::string_view text) override {
    return analyzer_.token_stream(text);
  }
  std::unique_ptr<skarvel::Tokenizer> clone_boxed() const override {
    return std::make_unique<RelayLikeTokenizer>(*this);
  }

 private:
  skarvel::TextAnalyzer analyzer_;
};

inline skarvel::Schema relay_schema() {
  using namespace skarvel;
  SchemaBuilder b;
  const NumericOptions key{.indexed = true, .fieldnorms = true, .fast = true};
  b.add_field(FieldEntry("seq", FieldType::u64(key)));
  b.add_field(FieldEntry("kind", FieldType::u64(key)));
  b.add_field(FieldEntry("pubkey", FieldType::bytes(BytesOptions{.indexed = true, .fieldnorms = true})));
  b.add_field(FieldEntry("created_at", FieldType::u64(NumericOptions{.fast = true})));
  const TextFieldIndexing words{.record = RecordOption::WithFreqs, .fieldnorms = true, .tokenizer = "nostr"};
  TextOptions text;
  text.indexing = words;
  b.add_field(FieldEntry("text", FieldType::str(text)));
  b.add_field(FieldEntry("names", FieldType::str(text)));
  b.add_field(FieldEntry("facets", FieldType::bytes(BytesOptions{.indexed = true, .fieldnorms = true})));
  return std::move(b).build();
}
constexpr skarvel::Field kSeq = 0, kKind = 1, kPubkey = 2, kCreatedAt = 3, kText = 4, kNames = 5, kFacets = 6;

// The text field alone: what the references are given, for a like-for-like rate.
inline skarvel::Schema text_schema() {
  using namespace skarvel;
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{.record = RecordOption::WithFreqs, .fieldnorms = true, .tokenizer = "nostr"};
  b.add_field(FieldEntry("text", FieldType::str(text)));
  return std::move(b).build();
}

struct Note {
  uint64_t seq;
  uint64_t kind;
  std::array<uint8_t, 32> pubkey;
  uint64_t created_at;
  std::string text;
  std::optional<skarvel::PreTokenizedString> names;
  std::vector<std::string> facets;
};

// Notes of about 40 words drawn by Zipf's law (s = 1) over the word list,
// a few capitalised, with punctuation; every tenth a profile with names.
inline std::vector<Note> make_notes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  ZipfWords zipf(dictionary_words(), rng);
  std::uniform_int_distribution<int> length(20, 60);
  std::uniform_int_distribution<uint32_t> author(0, 9999);
  std::vector<std::array<uint8_t, 32>> authors(10000);
  for (auto& a : authors)
    for (auto& b : a) b = static_cast<uint8_t>(rng());
  std::vector<Note> notes(n);
  for (size_t i = 0; i < n; ++i) {
    Note& note = notes[i];
    note.seq = i + 1;
    note.kind = i % 10 == 0 ? 0 : (i % 7 == 0 ? 7 : 1);
    note.pubkey = authors[author(rng)];
    note.created_at = 1'700'000'000 + i * 3;
    note.text = zipf.text(rng, static_cast<size_t>(length(rng)));
    if (note.kind == 0) {
      skarvel::PreTokenizedString names;
      for (size_t t = 0; t < 3; ++t) {
        const std::string& w = zipf.draw(rng);
        skarvel::Token tok;
        names.text += (t ? " " : "") + w;
        tok.offset_from = names.text.size() - w.size();
        tok.offset_to = names.text.size();
        tok.position = t;
        tok.text = w;
        names.tokens.push_back(tok);
      }
      note.names = std::move(names);
    }
    for (uint64_t f = rng() % 4; f > 0; --f) note.facets.push_back("t:" + zipf.draw(rng));
  }
  return notes;
}

// The note as the relay's document, under `seq`.
inline skarvel::Document to_document(const Note& note, uint64_t seq) {
  using namespace skarvel;
  Document d;
  auto add = [&](Field f, const LeafValue& v) {
    if (!d.add_leaf(f, v).ok()) std::abort();
  };
  add(kSeq, LeafValue::u64(seq));
  add(kKind, LeafValue::u64(note.kind));
  add(kPubkey, LeafValue::bytes(note.pubkey));
  add(kCreatedAt, LeafValue::u64(note.created_at));
  add(kText, LeafValue::str(note.text));
  if (note.names) add(kNames, LeafValue::pre_tokenized(*note.names));
  for (const std::string& f : note.facets)
    add(kFacets, LeafValue::bytes(std::span(reinterpret_cast<const uint8_t*>(f.data()), f.size())));
  return d;
}

inline skarvel::Document to_document(const Note& note) { return to_document(note, note.seq); }

// The note's text as the one field of text_schema().
inline skarvel::Document text_document(const Note& note) {
  skarvel::Document d;
  if (!d.add_leaf(0, skarvel::LeafValue::str(note.text)).ok()) std::abort();
  return d;
}

}  // namespace kavro::bench
