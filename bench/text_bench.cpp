// The cost of the search-side reading of a record: the "nostr" analyzer over a note,
// and the search text plus facets that the indexer and the writer derive per record.
#include <benchmark/benchmark.h>

#include <string>

#include "facets/facets.h"
#include "search/text.h"

namespace {
namespace text_bench {

// A typical short note: mixed case, punctuation, a link, a hashtag, some accents.
const std::string kNote =
    "GM Nostr! Just shipped a new relay release, faster search & better café coverage. "
    "Read the notes here https://example.com/blog/release-notes and tell me what you think. "
    "Photo from the launch: https://cdn.example.com/img/launch.jpg #nostr #relays "
    "Größer, schneller, besser — déjà vu for everyone who ran the old version.";

// The stream is built once outside the loop, so its construction isn't timed, and tokens adds up
// over all iterations.
void BM_NostrAnalyzerTokens(benchmark::State& state) {
  kavro::NostrTokenStream stream(kNote);
  size_t tokens = 0;
  for (auto _ : state) {
    // The inner loop drains the stream, so each iteration must reset it before there are tokens to
    // count again.
    stream.reset(kNote);
    while (stream.advance()) {
      benchmark::DoNotOptimize(stream.token().text.data());
      ++tokens;
    }
  }
  // kIsRate divides by the elapsed time, so the running total goes in undivided.
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  // size() counts bytes, not characters: "ö" in the note counts as two.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kNote.size()));
}
BENCHMARK(BM_NostrAnalyzerTokens);

void BM_ForEachToken(benchmark::State& state) {
  size_t tokens = 0;
  for (auto _ : state) {
    kavro::for_each_token(kNote, [&](std::string_view word) {
      benchmark::DoNotOptimize(word.data());
      ++tokens;
      return true;
    });
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ForEachToken);

// The id, key and signature are filler of the right hex length (4 + 60 = 64 characters for the
// id), not computed from the content, so this record can't stand in where ids or signatures are
// verified.
kavro::Bytes note_record() {
  kavro::Event e;
  e.id = "0000" + std::string(60, 'a');
  e.pubkey = std::string(64, 'b');
  e.sig = std::string(128, 'c');
  e.created_at = 1700000000;
  e.kind = 1;
  e.content = kNote;
  e.tags = {{"e", std::string(64, 'd'), "wss://relay.example.com", "root"},
            {"p", std::string(64, 'e')},
            {"t", "nostr"},
            {"t", "relays"},
            {"imeta", "url https://cdn.example.com/img/launch.jpg", "m image/jpeg", "dim 1200x800"},
            {"client", "Example", "31990:" + std::string(64, 'f') + ":handler"},
            {"nonce", "8172", "16"}};
  // Packs four bytes, lowest first: 1, 'e' (0x65), 'n' (0x6E) and 0, giving 0x006E6501. Shifts
  // bind tighter than |, so no parentheses are needed.
  return kavro::Record::encode(e, 1u | uint32_t('e') << 8 | uint32_t('n') << 16 | 0u << 24);
}

void BM_SearchTextAndFacetsPerRecord(benchmark::State& state) {
  // Encoding and header decoding happen once, before the loop, so only the two derivations are
  // timed. The bytes stay in a named local that outlives the view decoded from them.
  const kavro::Bytes bytes = note_record();
  const kavro::RecordView view = *kavro::Record::decode_header(bytes);
  // The note has an imeta tag but no emoji tag, so the facet reading meets one name that is
  // present and one that is absent.
  const std::vector<std::string> indexed = {"emoji", "imeta"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavro::Record::search_text(view));
    benchmark::DoNotOptimize(kavro::Record::facet_values(view, indexed));
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchTextAndFacetsPerRecord);

}  // namespace text_bench
}  // namespace
