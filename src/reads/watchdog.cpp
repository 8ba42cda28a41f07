/*
 * Measures how long reads of each LMDB environment keep old pages from being reused. One
 * background thread runs a pass every few seconds: it clears dead reader slots now and then, takes
 * the last commit id and the reader list, and works out how long the oldest read has lagged
 * behind. Results go into atomics and logged warnings. The history kept between passes has no
 * lock, so passes on one watch must not overlap.
 */
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "reads/reads.h"

namespace kavro {

namespace {

constexpr auto kCheckEvery = std::chrono::seconds(60);
constexpr auto kPassEvery = std::chrono::seconds(5);
// A hold is timed from an entry in this history, so this also caps the reported hold at 48 hours.
constexpr auto kHistoryKept = std::chrono::seconds(172800);
constexpr int64_t kHeldWarnSeconds = 600;
constexpr auto kWarnEvery = std::chrono::seconds(600);

// The whole field must be a number that fits T: "57" passes, while "-", "57x" and an overflowing
// value fail.
template <typename T>
bool parse_int(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int collect_line(const char* msg, void* ctx) {
  static_cast<std::string*>(ctx)->append(msg);
  return 0;
}

void warn(std::vector<std::string>& out, std::string msg) {
  KLOG(Warn, "kavro_relay::lmdb", "{}", msg);
  out.push_back(std::move(msg));
}

}  // namespace

ReaderStats& reader_stats(size_t env) {
  static ReaderStats stats[2];
  return stats[env < 2 ? env : 1];
}

std::vector<uint64_t> parse_reader_list(std::string_view text) {
  std::vector<uint64_t> ids;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view fields[4];
    size_t n = 0;
    while (n < 4) {
      size_t b = line.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) break;
      line.remove_prefix(b);
      size_t e = line.find_first_of(" \t\r");
      fields[n++] = line.substr(0, e);
      line.remove_prefix(e == std::string_view::npos ? line.size() : e);
    }
    // Room for a fourth field lets a longer line be told apart and dropped. "4242 7f10 57" yields
    // 57.
    if (n != 3) continue;
    int64_t pid;
    uint64_t txnid;
    // The header line and slots without a read ("-") don't parse.
    if (parse_int(fields[0], pid) && parse_int(fields[2], txnid)) ids.push_back(txnid);
  }
  return ids;
}

ReaderWatch::ReaderWatch(std::shared_ptr<Environments> envs, ReaderStats* stats)
    : envs_(std::move(envs)), stats_(stats) {}

std::vector<std::string> ReaderWatch::pass(Clock::time_point now) {
  std::vector<std::string> warnings;
  bool check = !next_check_ || now >= *next_check_;
  if (check) next_check_ = now + kCheckEvery;
  // Loaded anew each pass: an environment a repack replaced is followed.
  EnvListPtr list = envs_->load_list();
  for (size_t i = 0; i < 2 && i < list->size(); ++i) {
    MDB_env* env = (*list)[i]->handle();
    ReaderStats& st = stats_ ? stats_[i] : reader_stats(i);
    const char* name = kEnvNames[i];
    if (check) {
      // Done before the listing so that slots freed here no longer count as reads below.
      int dead = 0;
      if (int rc = mdb_reader_check(env, &dead); rc != 0) {
        warn(warnings, fmt::format("checking the {} environment's readers failed: {}", name, mdb_strerror(rc)));
      } else if (dead > 0) {
        st.dead_readers_freed.fetch_add(static_cast<uint64_t>(dead), std::memory_order_relaxed);
        warn(warnings, fmt::format("freed {} {} in the {} environment's reader table of processes that died "
                                   "mid-read, which kept LMDB from reusing pages freed since",
                                   dead, dead == 1 ? "slot" : "slots", name));
      }
    }
    MDB_envinfo info;
    std::string text;
    int rc = mdb_env_info(env, &info);
    if (rc == 0) {
      // Negative on failure, else the callback's (nonnegative) result.
      int listed = mdb_reader_list(env, collect_line, &text);
      if (listed < 0) rc = listed;
    }
    if (rc != 0) {
      warn(warnings, fmt::format("listing the {} environment's readers failed: {}", name, mdb_strerror(rc)));
      // The gauges and the history stay as the last successful pass left them.
      continue;
    }
    uint64_t last = info.me_last_txnid;
    std::vector<uint64_t> reads = parse_reader_list(text);

    auto& hist = history_[i];
    // Only a changed id is added, with the time a pass first saw it, so commits between two passes
    // share one entry.
    if (hist.empty() || hist.back().txnid != last) hist.push_back({last, now});
    while (!hist.empty() && now - hist.front().at > kHistoryKept) hist.pop_front();

    if (reads.empty()) {
      st.pages_held_seconds.store(0, std::memory_order_relaxed);
      st.open_reads.store(0, std::memory_order_relaxed);
      continue;
    }
    uint64_t oldest = *std::min_element(reads.begin(), reads.end());
    // The first commit after the one the oldest read reads.
    auto after = std::upper_bound(hist.begin(), hist.end(), oldest,
                                  [](uint64_t id, const Seen& s) { return id < s.txnid; });
    // With entries 10 at 0 s and 13 at 5 s, a read of commit 11 counts from 5 s, so at 65 s it has
    // held pages for 60 s. A read of the newest commit gives 0.
    double held = after == hist.end() ? 0 : std::chrono::duration<double>(now - after->at).count();
    st.pages_held_seconds.store(held, std::memory_order_relaxed);
    st.open_reads.store(static_cast<int64_t>(reads.size()), std::memory_order_relaxed);

    // The cast drops the fraction, so 599.9 s doesn't warn yet. The time of the last warning is
    // kept per environment, so one doesn't silence the other.
    if (static_cast<int64_t>(held) >= kHeldWarnSeconds && (!last_warning_[i] || now - *last_warning_[i] >= kWarnEvery)) {
      last_warning_[i] = now;
      warn(warnings, fmt::format("a read of the {} environment, of commit {}, has kept LMDB from reusing pages for "
                                 "{}s, {} commits: every page written meanwhile goes on the end of its file",
                                 name, oldest, static_cast<int64_t>(held), last >= oldest ? last - oldest : 0));
    }
  }
  return warnings;
}

void start_reader_watchdog(std::shared_ptr<Environments> envs) {
  static std::once_flag once;
  // The exception is caught inside the callable, so call_once counts a failed start as done and
  // later calls don't retry.
  std::call_once(once, [&] {
    try {
      // The thread owns the watch, and with it a share of the environments, until the process
      // exits.
      std::thread t([watch = ReaderWatch(std::move(envs))]() mutable {
        for (;;) {
          watch.pass(ReaderWatch::Clock::now());
          std::this_thread::sleep_for(kPassEvery);  // resumes after interruptions itself
        }
      });
      pthread_setname_np(t.native_handle(), "reader-watch");
      t.detach();
    } catch (const std::system_error& e) {
      KLOG(Warn, "kavro_relay::lmdb", "couldn't start watching LMDB's readers: {}",
           Error::from_errno(e.code().value()).message());
    }
  });
}

}  // namespace kavro
