// The onion service's start: loading the onion key (target: under 1 ms) and
// launching the service on the real tor with its network disabled, from the
// call to the "serving on" line (target: under 3 s), its drop timed apart.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/use_future.hpp>

#include "runtime/asio.h"
#include "runtime/runtime.h"
#include "support/scratch_dir.h"
#include "tor/launch.h"
#include "tor/onion_key.h"
#include "support/paths.h"

namespace {
namespace tor_bench {

using namespace kavro;

const std::string kKeyFile = test::source_dir() + "/tests/data/onion/hs_ed25519_secret_key";

void BM_LoadOnionKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = tor::load_or_create_onion_key(kKeyFile);
    if (!key) {
      // SkipWithError only marks the run as failed; the return is what leaves the loop.
      state.SkipWithError(key.error().one_line().c_str());
      return;
    }
    benchmark::DoNotOptimize(key->public_key);
  }
}
BENCHMARK(BM_LoadOnionKey)->Unit(benchmark::kMicrosecond);

// Starts from an empty configuration and sets only what the benchmark needs, keeping state and
// cache in separate directories under dir.
tor::ClientConfig client_config(const std::string& dir) {
  std::vector<std::string> unknown;
  auto b = tor::ClientConfigBuilder::read({}, unknown);
  b->set_state_dir(dir + "/state");
  b->set_cache_dir(dir + "/cache");
  b->set_client_only(true);
  return *b->build();
}

tor::ServiceConfig service_config() {
  std::vector<std::string> unknown;
  auto b = tor::ServiceConfigBuilder::read({}, unknown);
  b->set_nickname("kavro-relay");
  return *b->build();
}

void BM_LaunchTor(benchmark::State& state) {
  auto rt = Runtime::build();
  auto key = tor::read_onion_key_file(kKeyFile);
  // Three failures are told apart from success here: no runtime, a failed read, and a read that
  // gave no key. The double dereferences below rely on all three checks.
  if (!rt || !key || !*key) {
    state.SkipWithError("no run time or key");
    return;
  }
  ScratchDir scratch;
  // One directory serves all iterations, so later launches find whatever earlier ones left there.
  const std::string dir = (scratch.path() / "tor").string();
  auto router = std::make_shared<const http::Router>();
  double drop_seconds = 0;
  for (auto _ : state) {
    // Built afresh each time because the launch moves the options away, and before the clock
    // starts so that it isn't timed.
    tor::LaunchOptions o;
    o.dir = dir;
    o.client = client_config(dir);
    o.service = service_config();
    o.keep_network_disabled = true;  // a benchmark's tor never joins the network
    // The coroutine returns nothing, so it leaves its result here.
    std::optional<Result<std::unique_ptr<tor::TorHandle>>> out;
    auto run = [&]() -> Awaitable<void> {
      auto launched = tor::launch_tor(**rt, **key, std::move(o), router, CancelToken());
      out.emplace(co_await std::move(launched));
    };
    const auto start = std::chrono::steady_clock::now();
    // Blocking on the future keeps the locals that the coroutine captured by reference alive until
    // it has finished.
    asio::co_spawn(io_context(**rt), run, asio::use_future).get();
    const auto launched = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(launched - start).count());
    if (!*out) {
      state.SkipWithError(out->error().one_line().c_str());
      // Breaks instead of returning so that the runtime is still shut down below.
      break;
    }
    // Destroys the handle now, after the launch time is recorded, so the drop is measured only in
    // drop_seconds.
    out->value().reset();
    drop_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
  }
  // The mean drop per iteration: 0.5 s in total over 10 iterations gives 50 ms. The max keeps the
  // divisor from being zero.
  state.counters["drop_ms"] = benchmark::Counter(drop_seconds * 1000 / std::max<int64_t>(1, state.iterations()));
  (*rt)->shutdown();
}
BENCHMARK(BM_LaunchTor)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace tor_bench
}  // namespace
