// The write-policy plugin: calls per second and p99 latency through
// ask_plugin to a trivial accepting plugin (the tests' plugin, mode
// "accept"), with 1, 64 and 1,024 calls in flight; beside the floor of the
// same program driven directly over its pipes by one thread, the same number
// of lines in flight, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "plugin/ask.h"
#include "plugin/plugin.h"
#include "runtime/runtime.h"
#include "support/paths.h"

// Both benchmarks push the same 40,000 request lines, built before timing starts, through one
// plugin process started from a shell command, and report calls per second and p99 latency from
// manual timing. In the first, as many coroutines as there are calls in flight share one client
// and draw indexes from an atomic counter. In the second, a writer thread and the reading thread
// share an answered count under a mutex, which limits the unanswered lines.
extern char** environ;

namespace {
namespace plugin_bench {

using namespace kavro;
using Clock = std::chrono::steady_clock;

constexpr size_t kCalls = 40'000;
const std::string kPlugin = test::beside_executable(KAVRO_TEST_PLUGIN);

// Pads the decimal number with zeros on the left to 64 characters, so 42 becomes 62 zeros and
// "42". A size_t has at most 20 digits, so the subtraction cannot wrap.
std::string id_of(size_t n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), '0') + s;
}

// The id is the only field that varies with n, so it must come from the same id_of(n) that the
// caller hands to ask_plugin beside this line.
std::string line_of(size_t n) {
  Event e;
  e.id = id_of(n);
  e.pubkey = std::string(64, 'b');
  e.created_at = 1700000000;
  e.kind = 1;
  e.tags = {{"t", "bench"}};
  e.content = "a short note of the usual size, with a few words in it";
  e.sig = std::string(128, 'c');
  return plugin_request_line(e, 1700000001, PluginSource{PluginSource::Kind::ip4, "10.0.0.1"}, std::nullopt);
}

// Sorts the caller's vector in place. With 40,000 samples it picks index 39,600; the empty check
// must come first, since size() - 1 would wrap.
double p99_micros(std::vector<double>& micros) {
  if (micros.empty()) return 0;
  std::sort(micros.begin(), micros.end());
  return micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_AskPlugin(benchmark::State& state) {
  const size_t in_flight = static_cast<size_t>(state.range(0));
  auto rt = std::move(Runtime::build()).value();
  std::atomic<uint64_t> errors{0};
  auto client = start_plugin_driver(*rt, "KAVRO_TEST_PLUGIN_MODE=accept " + kPlugin, 30, errors);
  std::vector<std::string> lines;
  for (size_t i = 0; i < kCalls; ++i) lines.push_back(line_of(i));
  // The first call starts the process outside the timing.
  auto warm = [](std::shared_ptr<PluginClient> c, std::string line) -> Awaitable<bool> {
    // The timed calls use ids 0 to 39,999, so kCalls gives the warm-up an id that none of them
    // repeats.
    std::string id = id_of(kCalls);
    const std::optional<PluginDecision> d = co_await ask_plugin(*c, std::move(id), std::move(line));
    co_return d.has_value();
  };
  if (!asio::co_spawn(make_strand(*rt), warm(client, line_of(kCalls)), asio::use_future).get()) {
    state.SkipWithError("the plugin did not answer");
    return;
  }
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    std::mutex mu;
    std::vector<double> micros;
    micros.reserve(kCalls);
    // The coroutines use this closure and the locals it captures by reference, so both must
    // outlive them; waiting on every future below ensures that. The client is a parameter so that
    // each coroutine frame holds its own reference.
    auto worker = [&](std::shared_ptr<PluginClient> c) -> Awaitable<bool> {
      std::vector<double> mine;
      // fetch_add gives each index to one worker. Each worker stops on its first index past the
      // end, so with 64 workers the counter finishes at 40,064.
      for (size_t i; (i = next.fetch_add(1)) < kCalls;) {
        const auto t0 = Clock::now();
        std::string id = id_of(i);
        std::optional<PluginDecision> d = co_await ask_plugin(*c, std::move(id), lines[i]);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // A call without a decision still leaves its latency in the p99 sample.
        if (!d) failed.fetch_add(1);
      }
      // Samples are merged once per worker, so the timed calls never contend for this lock, and it
      // is not held across a co_await.
      std::lock_guard lock(mu);
      micros.insert(micros.end(), mine.begin(), mine.end());
      co_return true;
    };
    const auto start = Clock::now();
    std::vector<std::future<bool>> done;
    for (size_t w = 0; w < in_flight; ++w) {
      done.push_back(asio::co_spawn(make_strand(*rt), worker(client), asio::use_future));
    }
    for (auto& f : done) f.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["calls/s"] = kCalls / seconds;
    state.counters["p99_us"] = p99_micros(micros);
    state.counters["failed"] = static_cast<double>(failed.load());
  }
  client.reset();
  rt->shutdown();
}
// One iteration is a whole pass of 40,000 calls, so the time shown is for the pass, not for a
// call.
BENCHMARK(BM_AskPlugin)->ArgName("in_flight")->Arg(1)->Arg(64)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// The floor: the same plugin program driven over blocking pipes by two
// threads, one writing lines while fewer than `in_flight` are unanswered,
// one reading the answers; the latency is a line's, from its write to its
// answer.
void BM_PlainPipeFloor(benchmark::State& state) {
  const size_t in_flight = static_cast<size_t>(state.range(0));
  int in[2], out[2];
  // Close-on-exec keeps the original descriptors out of the plugin; the copies dup2 makes on 0 and
  // 1 do not carry the flag. A plugin holding its own in[1] would never see end of input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // exec replaces the shell with the plugin, so pid names the plugin itself for waitpid.
  std::string sh = "sh", c = "-c", cmd = "KAVRO_TEST_PLUGIN_MODE=accept exec " + kPlugin;
  char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sh", &fa, nullptr, argv, environ) != 0) {
    state.SkipWithError("no sh");
    return;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  std::vector<std::string> lines;
  for (size_t i = 0; i < kCalls; ++i) lines.push_back(line_of(i));
  for (auto _ : state) {
    std::vector<Clock::time_point> written(kCalls);
    std::vector<double> micros;
    micros.reserve(kCalls);
    std::mutex mu;
    std::condition_variable room;
    size_t answered = 0;
    const auto start = Clock::now();
    std::thread writer([&] {
      for (size_t i = 0; i < kCalls; ++i) {
        {
          std::unique_lock lock(mu);
          room.wait(lock, [&] { return i - answered < in_flight; });
        }
        written[i] = Clock::now();
        // A pipe may accept only part of a line, so the loop resumes from the bytes already
        // written.
        for (size_t done = 0; done < lines[i].size();) {
          const ssize_t w = write(in[1], lines[i].data() + done, lines[i].size() - done);
          if (w <= 0) return;
          done += static_cast<size_t>(w);
        }
      }
    });
    std::string pending;
    char buf[8192];
    size_t seen = 0;
    while (seen < kCalls) {
      const ssize_t got = read(out[0], buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<size_t>(got));
      size_t nl, from = 0;
      // All answers completed by one read share this arrival time.
      const auto now = Clock::now();
      size_t more = 0;
      while ((nl = pending.find('\n', from)) != std::string::npos) {
        from = nl + 1;
        // Answers are matched to lines by order alone: the nth newline read closes the nth line
        // written.
        micros.push_back(std::chrono::duration<double, std::micro>(now - written[seen + more]).count());
        ++more;
      }
      // Keeps an incomplete last answer for the next read to finish.
      pending.erase(0, from);
      seen += more;
      {
        std::lock_guard lock(mu);
        answered = seen;
      }
      room.notify_one();
    }
    writer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["calls/s"] = kCalls / seconds;
    state.counters["p99_us"] = p99_micros(micros);
  }
  // Gives the plugin end of input before waitpid blocks for its exit.
  close(in[1]);
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
}
BENCHMARK(BM_PlainPipeFloor)->ArgName("in_flight")->Arg(1)->Arg(64)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace plugin_bench
}  // namespace
