// REQ filter runs on the shared walk, their final order, and the event JSON
// of results through the store's JSON cache.
#include "query/req.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "deletion/pending/pending_deletion.h"
#include "log/log.h"
#include "record/event_json.h"
#include "store/store.h"

namespace kavro {

namespace {

constexpr const char* kLogTarget = "kavro_relay::query";

bool result_newer_then_smaller_id(const QueryResult& a, const QueryResult& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return std::memcmp(a.id.data(), b.id.data(), a.id.size()) < 0;
}

// The record rendered now; null (and one ERROR line) when the rendering had
// to leave something out: sending it would pass off a different event, whose
// id and signature no longer match, as the stored one.
std::shared_ptr<const std::string> render(uint64_t seq, const RecordView& record) {
  bool complete = false;
  std::string json = record_to_event_json(record, &complete);
  if (!complete) {
    KLOG(Error, kLogTarget, "the stored event of seq {} can't be rendered as it was signed; it is left out", seq);
    return nullptr;
  }
  return std::make_shared<const std::string>(std::move(json));
}

// Entries in the cache are the relay's own copies, so one that doesn't decode
// means memory went bad.
RecordView decode_cached(const JsonCacheEntry& entry) {
  std::optional<RecordView> view = Record::decode_header(entry.record);
  if (!view) invariant_failed("a stored record");
  return *view;
}

}  // namespace

LmdbResult<ReqRun> run_req_filter(const Store& store, Txn& txn, const Filter& filter, const Scan& scan,
                                  uint64_t limit, uint64_t budget, const CancelToken& token) {
  auto reader = RecordReader::open(store, txn);
  if (!reader) return reader.error();
  // The reader's clock, read once as it opened, judges held entries too.
  const uint32_t now = reader->now();
  const JsonCache& cache = store.json_cache();
  ReqRun run;
  run.results.reserve(std::min(limit, kFilterExamineBudget) + 8);
  auto examined = walk_scan(
      txn, filter, scan, limit, budget, token, 0, [&](uint64_t seq, uint32_t) -> LmdbResult<bool> {
        std::shared_ptr<const JsonCacheEntry> held = cache.get(seq);
        RecordView record;
        if (held) {
          // A hit spares the store: the reader's own liveness tests, on the copy.
          record = decode_cached(*held);
          if (record.has_expiration && now >= record.expiration) return false;
          if (reader->matcher().hides(seq, record)) return false;
        } else {
          auto read = reader->read(seq);
          if (!read) return read.error();
          if (!*read) return false;
          record = **read;
        }
        if (!scan.exact && !filter.matches(record)) return false;
        QueryResult& r = run.results.emplace_back();
        std::memcpy(r.id.data(), record.id(), r.id.size());
        r.created_at = record.created_at();
        r.seq = seq;
        if (held) {
          r.body = std::move(held);
        } else {
          r.body = record;
        }
        return true;
      });
  if (!examined) return examined.error();
  run.examined = *examined;
  return run;
}

void sort_and_truncate_results(std::vector<QueryResult>& results, uint64_t limit) {
  // Ids are unique among results, so the order is fully determined.
  std::sort(results.begin(), results.end(), result_newer_then_smaller_id);
  if (results.size() > limit) results.resize(limit);
}

EventJson event_json_cached(QueryResult result, const Store& store, const Visibility* visibility) {
  if (auto* held = std::get_if<std::shared_ptr<const JsonCacheEntry>>(&result.body)) {
    const JsonCacheEntry& entry = **held;
    if (visibility && !may_see_record(*visibility, decode_cached(entry))) return {EventJson::Outcome::restricted, {}};
    return {EventJson::Outcome::ready, entry.json};
  }
  const RecordView& record = std::get<RecordView>(result.body);
  if (visibility && !may_see_record(*visibility, record)) return {EventJson::Outcome::restricted, {}};
  std::shared_ptr<const std::string> json = render(result.seq, record);
  if (!json) return {EventJson::Outcome::damaged, {}};
  // An entry over a shard's limit would be declined: the reply has its text
  // anyway, and the record isn't copied for nothing.
  if (json->size() + record.bytes.size() <= JsonCache::kLimit) {
    auto entry = std::make_shared<JsonCacheEntry>();
    entry->record.assign(record.bytes);
    entry->json = json;
    store.json_cache().insert(result.seq, std::move(entry));
  }
  return {EventJson::Outcome::ready, std::move(json)};
}

EventJson event_json_for(const JsonCache& cache, uint64_t seq, const RecordView& record) {
  if (auto held = cache.get(seq)) return {EventJson::Outcome::ready, held->json};
  std::shared_ptr<const std::string> json = render(seq, record);
  if (!json) return {EventJson::Outcome::damaged, {}};
  return {EventJson::Outcome::ready, std::move(json)};
}

}  // namespace kavro
