/*
 * Computes one round of trends on a single read transaction and turns it into signed label events.
 * find_trends walks the kinds table over the last day; each value leads tally_event_hashtags to a
 * live record, whose hashtags go into the tallies that hashtag_items ranks at the end. The notes
 * come from the ranked search passed in, and note_items adds their engagement scores and reference
 * counts. Author weights are cached for the round and shared by the whole tally. label_event then
 * makes an event of a list that isn't empty, and the events are returned, not stored.
 */
#include "trends/find.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/text.h"
#include "base/unicode.h"
#include "json/json.h"
#include "key/key.h"
#include "memtable/walks.h"
#include "nip85/own_event.h"
#include "query/counts.h"
#include "query/query.h"
#include "store/store.h"
#include "wot/wot.h"

namespace kavro {

namespace {

constexpr uint32_t kDay = 86400;
// Counted in bytes after lower-casing, not in characters.
constexpr size_t kMaxHashtagBytes = 255;
constexpr const char* kNotesFilter = R"({"kinds":[1],"search":"sort:hot protocol:nostr distinct:author","limit":40})";

// Rounded half away from zero into 64 bits, saturated (NaN and below zero:
// 0), then at least 1.
uint64_t rounded_score(double score) {
  const double r = std::round(score);
  uint64_t out = 0;
  // As a double this literal is 2^64, so what reaches the cast below fits 64 bits; casting a
  // larger double would be undefined.
  if (r >= 18446744073709551615.0) {
    out = std::numeric_limits<uint64_t>::max();
  } else if (r > 0) {
    out = static_cast<uint64_t>(r);
  }
  return std::max<uint64_t>(out, 1);
}

// Looks in the round's cache first and goes to the store on a miss. An error returns before the
// emplace, so a failed lookup leaves no weight behind.
LmdbResult<double> author_weight(const Store& store, Txn& txn, AuthorWeights& weights, const uint8_t* pubkey) {
  PubkeyBytes key;
  std::memcpy(key.data(), pubkey, key.size());
  if (auto it = weights.find(key); it != weights.end()) return it->second;
  double w = 1.0;
  if (const auto& wot = store.settings().wot) {
    auto found = wot_weight(txn, store.tables, *wot, pubkey);
    if (!found) return found.error();
    w = *found;
  }
  weights.emplace(key, w);
  return w;
}

// Builds a 10-byte bound in the layout of a kinds value: 4 big-endian bytes of time, then 6 bytes
// of sequence number set to `fill`. 0x00 sorts at or before the first sequence number of that
// second and 0xFF at or after the last.
std::string kinds_bound(uint32_t created_at, uint8_t fill) {
  std::string out;
  append_u32be(out, created_at);
  out.append(6, static_cast<char>(fill));
  return out;
}

// The trending notes' items: hits with a positive engagement score.
Result<std::vector<TrendItem>> note_items(const Store& store, Txn& txn, uint32_t now, const RankedRun& ranked,
                                          const CancelToken& stop) {
  auto value = json::parse(kNotesFilter);
  if (!value) return Error("couldn't read the trending notes' filter", value.error());
  auto filter = Filter::parse(*value, store.settings().indexed_tags, kTrendingNotes);
  if (!filter) return Error(filter.error().message());
  // Nothing cancels this token: the round looks at `stop` itself.
  const CancelToken own;
  // The week is the round's own: the search takes it at the round's clock.
  auto hits = ranked(store, txn, *filter, kTrendingNotes, now, own);
  if (!hits) return std::move(hits).error();
  // The items keep the order of the hits; the score decides whether a note stays, not where it
  // stands.
  std::vector<TrendItem> items;
  for (const StoredMatch& hit : *hits) {
    if (stop.is_cancelled()) return Cancelled::into_error();
    const std::string_view id(reinterpret_cast<const char*>(hit.record.id()), 32);
    auto scores = txn.get(store.tables.scores, id);
    if (!scores) return scores.error().to_error();
    double score = 0;
    // A missing value or one of another size leaves the score at 0, which drops the note below.
    // The first 8 bytes hold signed thousandths, so 2500 reads as 2.5.
    if (*scores && (*scores)->size() == 87)
      score = static_cast<double>(static_cast<int64_t>(load_u64le((*scores)->data()))) / 1000;
    if (!(score > 0)) continue;
    std::string key = "\x01";
    key.append(id);
    // References by "e" tags count from five kinds, those by "q" tags from kind 1 alone; the two
    // counts are added up as the item's second number.
    auto e_refs = count_tag_references(store, txn, "e", key, {1, 6, 7, 16, 1111});
    if (!e_refs) return e_refs.error().to_error();
    auto q_refs = count_tag_references(store, txn, "q", key, {1});
    if (!q_refs) return q_refs.error().to_error();
    items.push_back({to_hex(hit.record.id(), 32), score, rounded_score(score), *e_refs + *q_refs});
  }
  return items;
}

}  // namespace

std::optional<std::string> next_hashtag(RecordTags& tags) {
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    std::optional<TagValue> name = values.next();
    if (!name || !name->is_text() || name->text() != "t") continue;
    std::optional<TagValue> value = values.next();
    if (!value) continue;
    // Lower-casing can change the number of bytes, so the length is checked on the result.
    std::string hashtag = unicode_lowercase(value->to_text());
    if (!hashtag.empty() && hashtag.size() <= kMaxHashtagBytes) return hashtag;
  }
  return std::nullopt;
}

// An early return of true passes over this value and lets the walk go on.
LmdbResult<bool> tally_event_hashtags(const Store& store, Txn& txn, AuthorWeights& weights, HashtagTallies& tallies,
                                      std::string_view kinds_value) {
  if (kinds_value.size() != 10) return true;
  // The sequence number sits in the last 6 bytes, behind the 4 bytes of created_at.
  const uint64_t seq = load_be(kinds_value.data() + 4, 6);
  auto record = store.live_record(txn, seq);
  if (!record) return record.error();
  if (!*record) return true;
  const RecordView& view = **record;
  std::vector<std::string> hashtags;
  RecordTags walk(view.tags_block);
  while (std::optional<std::string> h = next_hashtag(walk)) hashtags.push_back(std::move(*h));
  // Notes without a hashtag leave here, before the author's weight may cost a store lookup.
  if (hashtags.empty()) return true;
  if (std::optional<TagValue> proxy = Tags::first_value(view.tags_block, "proxy"); proxy && proxy->is_text())
    return true;
  auto w = author_weight(store, txn, weights, view.pubkey());
  if (!w) return w.error();
  // An author without weight raises neither the total nor the note count, so a hashtag used by
  // such authors alone never gets a tally.
  if (!(*w > 0)) return true;
  // A note tagged both "Nostr" and "nostr" counts once, since both are the same text by now.
  std::sort(hashtags.begin(), hashtags.end());
  hashtags.erase(std::unique(hashtags.begin(), hashtags.end()), hashtags.end());
  PubkeyBytes author;
  std::memcpy(author.data(), view.pubkey(), author.size());
  for (std::string& h : hashtags) {
    HashtagTally& t = tallies[std::move(h)];
    ++t.note_count;
    // The set's insert tells whether the author is new to this hashtag: three notes by an author
    // of weight 0.5 add 3 to note_count but 0.5 to total.
    if (t.author_keys.insert(author).second) t.total += *w;
  }
  return true;
}

std::vector<TrendItem> hashtag_items(const HashtagTallies& tallies) {
  std::vector<TrendItem> items;
  items.reserve(tallies.size());
  // The two numbers shown with a hashtag are its distinct authors and its notes, in that order.
  for (const auto& [hashtag, t] : tallies) items.push_back({hashtag, t.total, t.author_keys.size(), t.note_count});
  std::sort(items.begin(), items.end(), [](const TrendItem& a, const TrendItem& b) {
    // strong_order ranks doubles without gaps, as std::sort needs, and its swapped arguments put
    // the highest first. The text is unique in the map, so the last comparison leaves no ties that
    // hash order could decide.
    if (auto c = std::strong_order(b.score, a.score); c != 0) return c < 0;
    if (a.second != b.second) return a.second > b.second;
    return a.item_text < b.item_text;
  });
  if (items.size() > kTrendingHashtags) items.resize(kTrendingHashtags);
  return items;
}

std::optional<Event> label_event(const TrendLabel& label, uint32_t now, uint32_t expiration, const Keypair& key) {
  if (label.items.empty()) return std::nullopt;
  TagList tags;
  tags.push_back({"L", std::string(kTrendsNamespace)});
  tags.push_back({"l", label.label, std::string(kTrendsNamespace)});
  // For a hashtag with 12 authors and 30 notes this gives {"t", "nostr", "", "12", "30"}.
  for (const TrendItem& item : label.items)
    tags.push_back(
        {label.tag, item.item_text, label.hint, fmt::format("{}", item.first), fmt::format("{}", item.second)});
  if (expiration != 0) {
    // Added in 64 bits so that the sum can't wrap before it is capped; in 32 bits, 4294967290 + 10
    // would become 4.
    const uint64_t at = std::min<uint64_t>(uint64_t{now} + expiration, std::numeric_limits<uint32_t>::max());
    tags.push_back({"expiration", fmt::format("{}", at)});
  }
  Event event = own_event(key, kLabelKind, now, std::move(tags));
  sign_own_event(key, event);
  return event;
}

Result<std::vector<Event>> find_trends(const Store& store, const std::string& url, const Keypair& key,
                                       uint32_t expiration, uint32_t now, const RankedRun& ranked,
                                       const CancelToken& stop) {
  auto txn = store.begin_read();
  if (!txn) return txn.error().to_error();

  ValueBounds bounds;
  // A clock below one day would wrap the subtraction, so the range then starts at 0. Notes dated
  // after `now` lie beyond the upper bound.
  bounds.lo = kinds_bound(now > kDay ? now - kDay : 0, 0x00);
  bounds.hi = kinds_bound(now, 0xFF);
  // The key is kind 1 as two big-endian bytes; the length is given because the literal starts with
  // a zero byte.
  auto cursor = ValueCursor::open(*txn, txn->memtable_view(), store.tables.kinds, std::string("\0\1", 2), bounds,
                                  false);
  if (!cursor) return cursor.error().to_error();
  AuthorWeights weights;
  HashtagTallies tallies;
  // Counting from 0 puts the first look at the token before the first value is read.
  for (uint64_t n = 0;; ++n) {
    if (n % kValuesPerTokenCheck == 0 && stop.is_cancelled()) return Cancelled::into_error();
    auto value = cursor->next();
    if (!value) return value.error().to_error();
    if (!*value) break;
    auto more = tally_event_hashtags(store, *txn, weights, tallies, **value);
    if (!more) return more.error().to_error();
    if (!*more) break;
  }
  std::vector<TrendItem> hashtags = hashtag_items(tallies);
  if (stop.is_cancelled()) return Cancelled::into_error();

  auto notes = note_items(store, *txn, now, ranked, stop);
  if (!notes) return std::move(notes).error();

  std::vector<Event> out;
  const TrendLabel labels[] = {{"#t", "t", "", std::move(hashtags)}, {"#e", "e", url, std::move(notes).value()}};
  for (const TrendLabel& label : labels)
    if (std::optional<Event> e = label_event(label, now, expiration, key)) out.push_back(std::move(*e));
  return out;
}

}  // namespace kavro
