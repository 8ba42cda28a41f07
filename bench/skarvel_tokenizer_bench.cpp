// Tokens folded to ASCII a second: mostly ASCII words, which take the fast
// path, with accented ones among them.
#include <benchmark/benchmark.h>

#include <skarvel/tokenizer.h>

#include <string>
#include <vector>

namespace {

void BM_FoldTokens(benchmark::State& state) {
  const std::vector<std::string> words = {"relay", "caf\xC3\xA9", "nostr", "\xC3\x86r\xC3\xB8sk\xC3\xB8" "bing",
                                          "zap", "stra\xC3\x9F" "e", "event", "na\xC3\xAFve"};
  std::string out;
  size_t tokens = 0;
  for (auto _ : state) {
    for (const std::string& w : words) {
      if (skarvel::is_ascii(w)) {
        benchmark::DoNotOptimize(w.data());
      } else {
        out.clear();
        skarvel::fold_to_ascii_into(w, out);
        benchmark::DoNotOptimize(out.data());
      }
    }
    tokens += words.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(tokens));
}
BENCHMARK(BM_FoldTokens);

}  // namespace
