/*
 * Renders the "/stats" JSON from the store's event count and the relay's counters, and caches it
 * in StatsCache. read_stats does the work under the cache's mutex, then publishes a copy that
 * fresh() can read without that mutex. Two snapshots of the totals, taken at least a minute apart,
 * turn ever-growing counters into a recent average.
 */
#include "landing/stats.h"

#include <lmdb.h>

#include <charconv>

#include "json/json.h"
#include "lmdb/lmdb.h"
#include "relay/counters.h"
#include "store/store.h"

namespace kavro {

namespace {

constexpr std::chrono::seconds kReuse{1};
constexpr std::chrono::seconds kWindow{60};

// Takes the entry count LMDB keeps for the table, inside a read transaction, so no events are
// scanned.
LmdbResult<uint64_t> stored_event_count(const Store& store) {
  auto txn = store.begin_read();
  if (!txn) return txn.error();
  MDB_stat st;
  if (int rc = mdb_stat(txn->raw(store.tables.events.env), store.tables.events.dbi, &st); rc != 0)
    return LmdbError{rc};
  return static_cast<uint64_t>(st.ms_entries);
}

}  // namespace

StatsCache::StatsCache(const RelayCounters& counters, Clock clock) : counters_(counters), clock_(std::move(clock)) {}

StatsCache::StatsCache() : StatsCache(relay_counters()) {}

void StatsCache::mark_start() {
  MutexLock g(mu_);
  if (!started_) started_ = now();
}

bool StatsCache::young(const Rendered& r, Instant now) { return now < r.made_at || now - r.made_at < kReuse; }

std::shared_ptr<const std::string> StatsCache::fresh() const {
  auto r = published_.load();
  if (!r || !young(*r, now())) return nullptr;
  return r->text;
}

std::string stats_number(double ms) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms);
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";  // "nan"/"inf" never reach here
  return out;
}

Result<std::string> read_stats(const Store& store, StatsCache& cache) {
  using std::chrono::nanoseconds;
  // Held through the store read, so a caller that waited here finds the new text by the check
  // below instead of rendering again.
  MutexLock g(cache.mu_);
  if (cache.rendered_ && StatsCache::young(*cache.rendered_, cache.now())) return *cache.rendered_->text;

  auto events = stored_event_count(store);
  if (!events) return events.error().to_error();

  const RelayCounters& c = cache.counters_;
  const uint64_t requests = c.reqs.count.load(std::memory_order_relaxed) + c.counts.count.load(std::memory_order_relaxed);
  const uint64_t micros = c.reqs.micros.load(std::memory_order_relaxed) + c.counts.micros.load(std::memory_order_relaxed);
  const nanoseconds total = std::chrono::microseconds(micros);
  const auto now = cache.now();
  if (!cache.started_) cache.started_ = now;

  // The previous snapshot moves to `older_` before being replaced. With steady polling, the
  // average therefore reaches back between one and two minutes.
  if (!cache.latest_ || (now >= cache.latest_->at && now - cache.latest_->at >= kWindow)) {
    cache.older_ = cache.latest_;
    cache.latest_ = StatsCache::Snapshot{requests, now, total};
  }

  uint64_t m = requests;
  nanoseconds d = total;
  if (cache.older_) {
    // With 120 requests now and 100 in the older snapshot, m is 20; if those took 50 ms together,
    // the answer is 2.5 ms. A total below its snapshot counts as zero instead of wrapping around.
    m = requests >= cache.older_->requests ? requests - cache.older_->requests : 0;
    d = total >= cache.older_->time ? total - cache.older_->time : nanoseconds(0);
  }
  // With no request since the older snapshot, the average over all requests is shown; with none at
  // all it stays 0.0.
  if (m == 0) {
    m = requests;
    d = total;
  }
  double answer_ms = 0.0;
  if (m != 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const double whole = static_cast<double>(secs.count());
    const double frac = static_cast<double>((d - secs).count()) / 1e9;
    answer_ms = (whole + frac) * 1000.0 / static_cast<double>(m);
  }

  const int64_t open = c.connections.load(std::memory_order_relaxed);
  const uint64_t uptime =
      now >= *cache.started_
          ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *cache.started_).count())
          : 0;

  std::string out = "{\"events\":";
  json::append_uint(out, *events);
  out += ",\"connections\":";
  json::append_uint(out, open < 0 ? 0 : static_cast<uint64_t>(open));
  out += ",\"answer_ms\":";
  out += stats_number(answer_ms);
  out += ",\"requests\":";
  json::append_uint(out, requests);
  out += ",\"uptime_secs\":";
  json::append_uint(out, uptime);
  out += '}';

  auto text = std::make_shared<const std::string>(out);
  // The age counts from the end of the rendering, so a slow store read doesn't shorten the text's
  // reuse.
  cache.rendered_ = StatsCache::Rendered{text, cache.now()};
  cache.published_.store(std::make_shared<const StatsCache::Rendered>(*cache.rendered_));
  cache.renderings_.fetch_add(1, std::memory_order_relaxed);
  return out;
}

}  // namespace kavro
