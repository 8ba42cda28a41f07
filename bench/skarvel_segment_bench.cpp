// One segment writer fed the relay's documents (seq, kind, pubkey,
// created_at, text, names, facets) until its 64 MiB budget is spent, then
// serialised, beside the same run's reference: SQLite FTS5 (a contentless
// table, detail=column, unicode61 with remove_diacritics 2, one
// transaction) fed the same raw texts; a second writer indexing the text
// field alone stands beside it like for like. Both rates include tokenizing. The
// index size compares the text field's term dictionary and postings with
// FTS5's shadow tables; the whole segment's bytes stand beside it.
//
//   skarvel-segment-bench [--docs N] [--runs N] [--seed N] [--writer-only]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.h"
#include "bench_util.h"
#include "skarvel/src/directory/composite_file.h"
#include "skarvel/src/document/default_document.h"
#include "skarvel/src/document/pre_tokenized_string.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/segment_writer.h"
#include "skarvel/src/tokenizer/text_analyzer.h"

namespace {

using namespace skarvel;
using Clock = std::chrono::steady_clock;

constexpr size_t kBudget = 64u << 20;  // one indexing worker's share
constexpr size_t kFlushMargin = 1'000'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
      Token& t = inner.tok();
      if (!is_ascii(t.text)) {
        scratch->clear();
        fold_to_ascii_into(t.text, *scratch);
        t.text.swap(*scratch);
      }
      return true;
    }
    Token& tok() { return inner.tok(); }
  };
  template <typename S>
  Stream<S> wrap(S inner) {
    return Stream<S>{std::move(inner), &scratch_};
  }

 private:
  std::string scratch_;
};

// The analyzer as the tokenizer an index registers.
class RelayLikeTokenizer final : public Tokenizer {
 public:
  RelayLikeTokenizer()
      : analyzer_(TextAnalyzer::builder(SimpleTokenizer())
                      .filter(LongTokenFilter(40))
                      .filter(LowerCaseFilter())
                      .filter(AsciiFoldFilter())
                      .build()) {}
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override { return analyzer_.token_stream(text); }
  std::unique_ptr<Tokenizer> clone_boxed() const override { return std::make_unique<RelayLikeTokenizer>(*this); }

 private:
  TextAnalyzer analyzer_;
};

Schema relay_schema() {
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
constexpr Field kSeq = 0, kKind = 1, kPubkey = 2, kCreatedAt = 3, kText = 4, kNames = 5, kFacets = 6;

struct Note {
  uint64_t seq;
  uint64_t kind;
  std::array<uint8_t, 32> pubkey;
  uint64_t created_at;
  std::string text;
  std::optional<PreTokenizedString> names;
  std::vector<std::string> facets;
};

std::vector<std::string> dictionary_words() {
  std::ifstream in("/usr/share/dict/words");
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w);) {
    if (!w.empty() && w.find('\'') == std::string::npos) words.push_back(w);
  }
  return words;
}

// Notes of about 40 words drawn by Zipf's law (s = 1) over the word list,
// a few capitalised, with punctuation; every tenth a profile with names.
std::vector<Note> make_notes(size_t n, uint64_t seed) {
  const std::vector<std::string> words = dictionary_words();
  if (words.empty()) {
    std::fprintf(stderr, "skarvel-segment-bench: no words in /usr/share/dict/words (install wamerican)\n");
    std::exit(2);
  }
  std::vector<double> weights(words.size());
  for (size_t i = 0; i < words.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::mt19937_64 rng(seed);
  std::shuffle(weights.begin(), weights.end(), rng);  // rank unrelated to alphabetical order
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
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
    const int len = length(rng);
    for (int w = 0; w < len; ++w) {
      if (w) note.text += (rng() % 9 == 0) ? ", " : " ";
      std::string word = words[zipf(rng)];
      if (rng() % 13 == 0 && !word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      note.text += word;
    }
    note.text += '.';
    if (note.kind == 0) {
      PreTokenizedString names;
      for (size_t t = 0; t < 3; ++t) {
        const std::string& w = words[zipf(rng)];
        Token tok;
        tok.offset_from = names.text.size();
        names.text += (t ? " " : "") + w;
        tok.offset_from = names.text.size() - w.size();
        tok.offset_to = names.text.size();
        tok.position = t;
        tok.text = w;
        names.tokens.push_back(tok);
      }
      note.names = std::move(names);
    }
    for (uint64_t f = rng() % 4; f > 0; --f) note.facets.push_back("t:" + words[zipf(rng)]);
  }
  return notes;
}

Document to_document(const Note& note) {
  Document d;
  auto add = [&](Field f, const LeafValue& v) {
    if (!d.add_leaf(f, v).ok()) std::abort();
  };
  add(kSeq, LeafValue::u64(note.seq));
  add(kKind, LeafValue::u64(note.kind));
  add(kPubkey, LeafValue::bytes(note.pubkey));
  add(kCreatedAt, LeafValue::u64(note.created_at));
  add(kText, LeafValue::str(note.text));
  if (note.names) add(kNames, LeafValue::pre_tokenized(*note.names));
  for (const std::string& f : note.facets)
    add(kFacets, LeafValue::bytes(std::span(reinterpret_cast<const uint8_t*>(f.data()), f.size())));
  return d;
}

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "skarvel-segment-bench: %s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void must(Result<void> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "skarvel-segment-bench: %s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
}

struct OursRun {
  size_t docs = 0;
  double docs_per_s = 0;
  double serialize_s = 0;
  std::vector<std::pair<std::string, uint64_t>> component_bytes;  // file name suffix, bytes
  uint64_t text_index_bytes = 0;  // the text field's .term and .idx sub-files
  uint64_t segment_bytes = 0;
};

// The text field alone: what FTS5 is given, for a like-for-like rate.
Schema text_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{.record = RecordOption::WithFreqs, .fieldnorms = true, .tokenizer = "nostr"};
  b.add_field(FieldEntry("text", FieldType::str(text)));
  return std::move(b).build();
}

Document text_document(const Note& note) {
  Document d;
  if (!d.add_leaf(0, LeafValue::str(note.text)).ok()) std::abort();
  return d;
}

// With `text_only`, the documents hold the text field alone and the segment
// takes `limit` of them (the relay documents' count, so both index the same texts).
OursRun run_ours(const std::vector<Note>& notes, bool text_only = false, size_t limit = SIZE_MAX) {
  const std::string dir = kavro::bench::scratch_dir_removed_at_exit();
  Index index = must(IndexBuilder().schema(text_only ? text_schema() : relay_schema()).create_at(dir),
                     "create the index");
  index.register_tokenizer("nostr", std::make_unique<RelayLikeTokenizer>());
  Segment segment = index.new_segment();
  SegmentWriter writer = must(SegmentWriter::for_segment(kBudget, segment), "create the segment writer");
  OursRun run;
  const auto start = Clock::now();
  for (const Note& note : notes) {
    if (run.docs == limit) break;
    must(writer.add_document(AddOperation{note.seq, text_only ? text_document(note) : to_document(note)}),
         "add a document");
    ++run.docs;
    // The worker's check after each batch, here after each document.
    if (writer.mem_usage() >= kBudget - kFlushMargin) break;
  }
  const double index_s = seconds_since(start);
  run.docs_per_s = static_cast<double>(run.docs) / index_s;
  const auto ser = Clock::now();
  must(std::move(writer).finalize(), "finalize the segment");
  run.serialize_s = seconds_since(ser);

  for (SegmentComponent c : kSegmentComponents) {
    if (c == SegmentComponent::Delete) continue;
    const std::string name = segment.relative_path(c);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(dir + "/" + name, ec);
    if (ec) continue;
    run.component_bytes.emplace_back(name.substr(name.find('.')), size);
    run.segment_bytes += size;
  }
  for (SegmentComponent c : {SegmentComponent::Terms, SegmentComponent::Postings}) {
    const FileSlice file = must(segment.open_read(c), "read a component");
    const CompositeFile composite = must(CompositeFile::open(file), "open a composite file");
    if (std::optional<FileSlice> text = composite.open_read(kText)) run.text_index_bytes += text->len();
  }
  return run;
}

struct Fts5Run {
  double docs_per_s = 0;
  uint64_t index_bytes = 0;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "skarvel-segment-bench: sqlite: %s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

Fts5Run run_fts5(const std::vector<Note>& notes, size_t docs) {
  const std::string path = kavro::bench::scratch_dir_removed_at_exit() + "/fts5.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "skarvel-segment-bench: cannot open %s\n", path.c_str());
    std::exit(1);
  }
  exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  exec(db,
       "CREATE VIRTUAL TABLE notes USING fts5(text, content='', detail=column, "
       "tokenize='unicode61 remove_diacritics 2')");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO notes(rowid, text) VALUES (?, ?)", -1, &insert, nullptr);
  const auto start = Clock::now();
  exec(db, "BEGIN");
  for (size_t i = 0; i < docs; ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(notes[i].seq));
    sqlite3_bind_text(insert, 2, notes[i].text.data(), static_cast<int>(notes[i].text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "skarvel-segment-bench: sqlite insert: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(insert);
  }
  exec(db, "COMMIT");
  Fts5Run run;
  run.docs_per_s = static_cast<double>(docs) / seconds_since(start);
  sqlite3_finalize(insert);
  sqlite3_stmt* size = nullptr;
  sqlite3_prepare_v2(db, "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'notes_%'", -1, &size, nullptr);
  if (sqlite3_step(size) == SQLITE_ROW) run.index_bytes = static_cast<uint64_t>(sqlite3_column_int64(size, 0));
  sqlite3_finalize(size);
  sqlite3_close(db);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  size_t docs = 300'000;
  size_t runs = 3;
  uint64_t seed = 7;
  bool writer_only = false;
  kavro::bench::Args args("skarvel-segment-bench",
                          "one segment writer filled to its 64 MiB budget and serialised, beside SQLite FTS5");
  args.integer("--docs", &docs, "notes generated (the segment takes those that fit its budget)", 1000)
      .integer("--runs", &runs, "runs of each side; the medians are shown", 1, 99)
      .integer("--seed", &seed, "the notes' seed")
      .flag("--writer-only", &writer_only, "the segment writer alone, no FTS5 (for profiling it)");
  args.parse(argc, argv);

  std::fprintf(stderr, "generating %zu notes...\n", docs);
  const std::vector<Note> notes = make_notes(docs, seed);
  std::vector<double> ours_rate, ours_ser, fts_rate, text_rate;
  OursRun last;
  Fts5Run fts_last;
  for (size_t r = 0; r < runs; ++r) {
    std::fprintf(stderr, "run %zu of %zu\n", r + 1, runs);
    last = run_ours(notes);
    ours_rate.push_back(last.docs_per_s);
    ours_ser.push_back(last.serialize_s);
    if (writer_only) continue;
    text_rate.push_back(run_ours(notes, true, last.docs).docs_per_s);
    fts_last = run_fts5(notes, last.docs);
    fts_rate.push_back(fts_last.docs_per_s);
  }
  if (writer_only) {
    std::printf("segment writer: %zu documents, %.0f docs/s, serialised in %.3f s\n", last.docs, median(ours_rate),
                median(ours_ser));
    return 0;
  }
  const double rate = median(ours_rate), fts = median(fts_rate), ser = median(ours_ser);
  std::printf("documents in the segment: %zu (budget %zu bytes)\n", last.docs, kBudget);
  std::printf("%-44s %12.0f docs/s  (runs:", "segment writer, relay documents", rate);
  for (double v : ours_rate) std::printf(" %.0f", v);
  std::printf(")  target >= 80000: %s\n", rate >= 80000 ? "met" : "missed");
  std::printf("%-44s %12.0f docs/s  (runs:", "segment writer, the text field alone", median(text_rate));
  for (double v : text_rate) std::printf(" %.0f", v);
  std::printf(")  beside FTS5: %.2fx\n", median(text_rate) / fts);
  std::printf("%-44s %12.0f docs/s  (runs:", "FTS5, the same texts", fts);
  for (double v : fts_rate) std::printf(" %.0f", v);
  std::printf(")\n");
  std::printf("%-44s %12.2fx          target >= 1.5x: %s\n", "segment writer / FTS5", rate / fts,
              rate / fts >= 1.5 ? "met" : "missed");
  std::printf("%-44s %12.3f s       (runs:", "serialisation of the segment", ser);
  for (double v : ours_ser) std::printf(" %.3f", v);
  std::printf(")  target < 2 s: %s\n", ser < 2 ? "met" : "missed");
  std::printf("%-44s %12llu bytes  (%.1f a doc)\n", "text field: .term + .idx", (unsigned long long)last.text_index_bytes,
              static_cast<double>(last.text_index_bytes) / static_cast<double>(last.docs));
  std::printf("%-44s %12llu bytes  (%.1f a doc)  target: text <= FTS5: %s\n", "FTS5 shadow tables",
              (unsigned long long)fts_last.index_bytes,
              static_cast<double>(fts_last.index_bytes) / static_cast<double>(last.docs),
              last.text_index_bytes <= fts_last.index_bytes ? "met" : "missed");
  std::printf("%-44s %12llu bytes  (%.1f a doc)\n", "whole segment", (unsigned long long)last.segment_bytes,
              static_cast<double>(last.segment_bytes) / static_cast<double>(last.docs));
  for (const auto& [suffix, bytes] : last.component_bytes)
    std::printf("  %-42s %12llu bytes  (%.2f a doc)\n", suffix.c_str(), (unsigned long long)bytes,
                static_cast<double>(bytes) / static_cast<double>(last.docs));
  return 0;
}
