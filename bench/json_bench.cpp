// How fast an ordinary note's JSON is read: pulled field by field, and as a tree.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.h"

namespace {
namespace json_bench {

const std::string kEvent =
    R"({"id":"5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36",)"
    R"("pubkey":"f7234bd4c1394dda46d09f35bd384dd30cc552ad5541990f98844fb06676e9ca",)"
    R"("created_at":1700000000,"kind":1,"tags":[)"
    R"(["e","b3e392b11f5d4f28321cedd09303a748acfd0487aea5a7450b3481c60b6e4f87","wss://relay.example.com","root"],)"
    R"(["p","32e1827635450ebb3c5a7d12c1f8e7b2b514439ac10a67eef3d9fd9c5c68e245"],)"
    R"(["t","nostr"]],)"
    R"("content":"Good morning! Here is a short note with a line break\nand a \"quoted\" word, as notes often have. \u2615",)"
    R"("sig":"908a15e46fb4d8675bab026fc230a0e3542bfade63da02d542fb78b2a8513fcd0092619a2c8c1221e581946e0191f2af505dfdf8657a414dbca329186f009262"})";

void BM_PullReader(benchmark::State& state) {
  // Both live outside the loop, so any capacity they gain in one pass is there for the next.
  std::string scratch, key_scratch;
  for (auto _ : state) {
    kavro::json::Reader r(kEvent);
    std::string_view key;
    size_t bytes = 0;
    uint64_t sum = 0;
    (void)r.begin_object();
    // Two members are numbers and "tags" is an array of string arrays; every other one is read as
    // a string, so a member of another type added to kEvent needs its own branch.
    while (*r.next_key(key, key_scratch)) {
      if (key == "created_at" || key == "kind") {
        sum += r.read_number()->u;
      } else if (key == "tags") {
        (void)r.begin_array();
        while (*r.next_element()) {
          (void)r.begin_array();
          while (*r.next_element()) bytes += r.read_string(scratch)->size();
        }
      } else {
        bytes += r.read_string(scratch)->size();
      }
    }
    benchmark::DoNotOptimize(r.finish());
    // The lengths and numbers are summed and handed over so that the reads have a visible result
    // and can't be optimized away.
    benchmark::DoNotOptimize(bytes + sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEvent.size()));
}
BENCHMARK(BM_PullReader);

void BM_ParseTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kavro::json::parse(kEvent));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEvent.size()));
}
BENCHMARK(BM_ParseTree);

void BM_AppendString(benchmark::State& state) {
  auto tree = kavro::json::parse(kEvent);
  // Counting from 0 in kEvent: id, pubkey, created_at, kind, tags, then content at 5.
  const std::string content = tree->as_object()[5].value.as_string();
  std::string out;
  for (auto _ : state) {
    // Emptied each pass, since append_string adds to the end and out would otherwise grow with the
    // iterations.
    out.clear();
    kavro::json::append_string(out, content);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the unescaped bytes put in, not the longer escaped text that comes out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_AppendString);

}  // namespace json_bench
}  // namespace
