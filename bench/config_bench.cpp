// How long start-up spends reading and resolving a config file.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "config/config.h"
#include "toml/toml.h"
#include "support/paths.h"

namespace {
namespace config_bench {

std::string example_config() {
  std::ifstream in(kavro::test::source_dir() + "/kavro-relay.example.toml");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file is read once, ahead of the loop, so disk access stays out of the timing.
void BM_ParseToml(benchmark::State& state) {
  const std::string text = example_config();
  for (auto _ : state) benchmark::DoNotOptimize(kavro::toml::parse(text));
  // Bytes handled are passes times the text's length, from which the library reports a rate per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseToml);

void BM_SettingsFromFile(benchmark::State& state) {
  const std::string text = example_config();
  kavro::UserDirs dirs;
  dirs.home = "/home/bench";
  for (auto _ : state) {
    // Parsing is repeated in each pass because settings_from_file is handed the parsed value as an
    // rvalue, so one result can't serve twice.
    auto file = kavro::parse_file(text);
    auto config = kavro::settings_from_file(std::move(file).value(), "/etc/kavro-relay/kavro-relay.toml", dirs);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_SettingsFromFile);

}  // namespace config_bench
}  // namespace
