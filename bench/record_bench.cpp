// Encoded records per second: encoding a typical kind-1 note with five tags, decoding
// its fixed part, and building its tags-index keys.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "record/record.h"

namespace {
namespace record_bench {

// Builds the note's fixed-length hex fields: a 4-character piece repeated 16 times gives the 64
// digits of a 32-byte id or key, and 32 times the 128 digits of a signature.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The id and signature are filler, neither computed from the other fields, so this event suits
// timing but would not pass verification.
kavro::Event typical_note() {
  kavro::Event e;
  e.id = repeat("3b9f", 16);
  e.pubkey = repeat("82a1", 16);
  e.sig = repeat("c07e", 32);
  e.created_at = 1700000000;
  e.kind = 1;
  e.tags = {
      {"e", repeat("5d0c", 16), "wss://relay.example.com", "root"},
      {"e", repeat("9a7e", 16), "", "reply"},
      {"p", repeat("e4f1", 16)},
      {"t", "nostr"},
      {"client", "kavro-client"},
  };
  e.content =
      "Just shipped the new relay build: faster tag indexes and smaller records. "
      "Thanks to everyone who tested it over the weekend! #nostr";
  return e;
}

// Of these names only "client" occurs in the note's tags; the other two are looked for and match
// nothing.
const std::vector<std::string> kIndexed = {"client", "content-warning", "proxy"};

void BM_RecordEncode(benchmark::State& state) {
  const kavro::Event e = typical_note();
  for (auto _ : state) benchmark::DoNotOptimize(kavro::Record::encode(e, kavro::kNoAnalysis));
  // One record an iteration, so the items per second reported are records per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEncode);

void BM_RecordDecodeHeader(benchmark::State& state) {
  const kavro::Bytes r = kavro::Record::encode(typical_note(), kavro::kNoAnalysis);
  for (auto _ : state) {
    // Lets the record's address escape, so the compiler can't treat its bytes as unchanging and
    // move the decode out of the loop.
    benchmark::DoNotOptimize(r.data());
    benchmark::DoNotOptimize(kavro::Record::decode_header(r));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDecodeHeader);

void BM_RecordTagKeys(benchmark::State& state) {
  const kavro::Bytes r = kavro::Record::encode(typical_note(), kavro::kNoAnalysis);
  // Decoded once before the loop, which keeps header decoding out of the time for building keys.
  const kavro::RecordView v = *kavro::Record::decode_header(r);
  for (auto _ : state) benchmark::DoNotOptimize(kavro::Record::tag_keys(kIndexed, v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordTagKeys);

void BM_RecordToEvent(benchmark::State& state) {
  const kavro::Bytes r = kavro::Record::encode(typical_note(), kavro::kNoAnalysis);
  const kavro::RecordView v = *kavro::Record::decode_header(r);
  // Each iteration also destroys the event it built, so freeing its strings and tags is part of
  // the time.
  for (auto _ : state) benchmark::DoNotOptimize(kavro::Record::to_event(v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordToEvent);

}  // namespace record_bench
}  // namespace
