// How fast received events are read, hashed and checked, and signatures verified.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "event/event.h"
#include "key/key.h"

namespace {
namespace event_bench {

using kavro::Event;

// Two lower-case digits per byte, high half first: 0x0A becomes "0a".
std::string hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0x0F];
  }
  return out;
}

// Signed events shaped like ordinary notes: a few hundred bytes of text with a line
// break and a quote, an e tag, a p tag and two hashtags; 64 authors.
struct Corpus {
  // The vectors run in parallel: index i in each of them belongs to event i. The benchmarks pick
  // one index and can use the parsed, textual or raw form without converting inside the timed
  // loop.
  std::vector<Event> events;
  std::vector<std::string> texts;
  std::vector<std::array<uint8_t, 32>> ids;
  std::vector<std::array<uint8_t, 64>> sigs;
  std::vector<kavro::XOnlyPubkey> keys;
  std::vector<std::array<uint8_t, 32>> pubkeys;
};

// Built once, at the first call, and shared read-only by the benchmarks. The keys and the e tags
// are random, so ids and signatures differ between runs while the shape and the text length stay
// the same.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::vector<kavro::Keypair> authors;
    for (int i = 0; i < 64; ++i) authors.push_back(kavro::Keypair::generate());
    for (int i = 0; i < 1024; ++i) {
      // Authors take turns, so 1024 events give each of the 64 authors 16.
      const kavro::Keypair& kp = authors[static_cast<size_t>(i) % authors.size()];
      Event e;
      e.pubkey = hex(kp.pubkey().data(), 32);
      e.created_at = 1700000000u + static_cast<uint64_t>(i);
      e.kind = 1;
      e.content = "Note " + std::to_string(i) +
                  ": the relay read this text, hashed it and checked it.\nIt says \"hello\" to everyone "
                  "who reads it, and then goes on a while so that it is about as long as a real note. "
                  "Caf\xc3\xa9, emoji \xf0\x9f\x98\x80 and a link https://example.com/a/b?c=d.";
      uint8_t ref[32];
      kavro::random_bytes(ref, sizeof ref);
      e.tags = {{"e", hex(ref, 32), "wss://relay.example.com", "reply"},
                {"p", e.pubkey},
                {"t", "nostr"},
                {"t", "bench"}};
      // The order matters: the id hashes the fields set above, the signature signs the id, and
      // to_json needs both in place.
      const auto id = e.compute_id();
      e.id = hex(id.data(), id.size());
      const auto sig = kp.sign(id.data());
      e.sig = hex(sig.data(), sig.size());
      c.texts.push_back(e.to_json());
      c.ids.push_back(id);
      c.sigs.push_back(sig);
      // The dereference relies on the key being valid, which holds for one taken from a generated
      // pair.
      c.keys.push_back(*kavro::parse_xonly_pubkey(kp.pubkey().data()));
      c.pubkeys.push_back(kp.pubkey());
      // Moving the event comes last, because the text above is made from it.
      c.events.push_back(std::move(e));
    }
    // Warm the pubkey cache: the checks below measure the hit path.
    for (const Event& e : c.events) {
      // Also proves that the corpus is valid, so the parse-and-check benchmark times events that
      // pass rather than early rejections.
      if (!e.check()) std::abort();
    }
    return c;
  }();
  return c;
}

void BM_EventParseAndCheck(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& text = c.texts[i++ % c.texts.size()];
    // The result is dereferenced unchecked: the text came from to_json on an event that passed its
    // check.
    auto e = Event::from_json(text);
    auto checked = e->check();
    benchmark::DoNotOptimize(checked);
    bytes += text.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EventParseAndCheck);

// Parsing alone; the difference from BM_EventParseAndCheck is roughly the cost of the check.
void BM_EventParse(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Event::from_json(c.texts[i++ % c.texts.size()]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EventParse);

void BM_EventComputeId(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(c.events[i++ % c.events.size()].compute_id());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EventComputeId);

void BM_EventComputeIdLongContent(benchmark::State& state) {
  // A copy, so that the shared corpus keeps its short content. The loop below adds 30-byte lines
  // until 64 KiB is reached: 2185 lines, 65,550 bytes. Their quotes and line breaks need escaping
  // when the event is serialised for hashing.
  Event e = corpus().events[0];
  e.content.clear();
  while (e.content.size() < 64 * 1024) e.content += "a line of text with a \"quote\"\n";
  for (auto _ : state) benchmark::DoNotOptimize(e.compute_id());
  // Counts the content's bytes before escaping, and leaves out the other fields.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.content.size()));
}
BENCHMARK(BM_EventComputeIdLongContent);

void BM_EventToJson(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(c.events[i++ % c.events.size()].to_json());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EventToJson);

void BM_VerifySchnorr(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t i = 0;
  for (auto _ : state) {
    // One index for signature, id and key, since they only verify together. The keys are already
    // parsed, so this leaves out the cost that BM_ParseXonlyPubkey measures.
    const size_t k = i++ % c.ids.size();
    benchmark::DoNotOptimize(kavro::verify_schnorr(c.sigs[k].data(), c.ids[k].data(), 32, c.keys[k]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifySchnorr);

// The cache's miss path: what parsing an x-only key costs.
void BM_ParseXonlyPubkey(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t i = 0;
  // Cycles through 1024 entries that hold 64 different keys.
  for (auto _ : state) benchmark::DoNotOptimize(kavro::parse_xonly_pubkey(c.pubkeys[i++ % c.pubkeys.size()].data()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseXonlyPubkey);

}  // namespace event_bench
}  // namespace
