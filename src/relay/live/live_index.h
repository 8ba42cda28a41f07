// The index of one live-monitor shard: its connections, their subscriptions,
// every registered filter, and the few keys each filter is filed under, so that
// a new event is compared only with the filters filed under one of its keys.
// Every member is guarded by the shard's mutex (the caller holds it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "filter/filter.h"
#include "record/visibility.h"
#include "relay/live/inbox.h"
#include "relay/ws/outgoing.h"

namespace kavro {

// Live notices a connection's inbox takes before it is dropped as behind.
constexpr uint64_t kLiveInboxLimit = 16384;

// One key of the fixed-keys map. Equal when variant and data are equal.
struct LiveKey {
  enum class Variant : uint8_t { Id, Author, Kind, All };
  Variant variant = Variant::All;
  std::array<uint8_t, 32> bytes{};  // Id, Author
  uint16_t kind = 0;                // Kind

  static LiveKey id(const uint8_t* id32);
  static LiveKey author(const uint8_t* pubkey32);
  static LiveKey of_kind(uint16_t kind);
  static LiveKey all() { return LiveKey{}; }

  bool operator==(const LiveKey& o) const = default;
};

struct LiveKeyHash {
  size_t operator()(const LiveKey& k) const;
};

// The filter numbers filed under one key: up to 2 held in place, then a vector,
// both searched linearly while they hold at most 16; a hash set from the 17th
// on (never back).
class Subscribers {
 public:
  static constexpr size_t kSmallMax = 16;

  // A number already present is not added twice.
  void insert(uint64_t n);
  void erase(uint64_t n);
  bool empty() const { return size() == 0; }
  size_t size() const { return set_ ? set_->size() : !spilled_.empty() ? spilled_.size() : in_place_count_; }
  bool is_set() const { return set_ != nullptr; }
  void append_to(std::vector<uint64_t>& out) const;

 private:
  // In place while `spilled_` is empty and there is no set.
  std::array<uint64_t, 2> in_place_{};
  uint8_t in_place_count_ = 0;
  std::vector<uint64_t> spilled_;
  std::unique_ptr<std::unordered_set<uint64_t>> set_;
};

// The keys a filter is filed under: fixed keys or tag keys, never both.
struct LiveKeys {
  std::vector<LiveKey> fixed;
  std::vector<std::string> tags;  // tags_key forms without kind
};
LiveKeys live_keys_of(const Filter& filter);

// The event's tag keys as live filters are filed: every tag taking part (a
// reaction's other "p" tags do not), of any name, whose value's key form has
// at most 255 bytes.
void event_tag_keys(const RecordView& view, std::vector<std::string>& out);

// One registered filter.
struct LiveFilter {
  // Its identity (the allocation) tells one REQ from a later one reusing the id.
  std::shared_ptr<const std::string> subscription_id;
  std::shared_ptr<const std::string> subscription_id_json;  // quotes included
  Filter filter;
  uint64_t registration = 0;  // the same for every filter of one REQ
  uint64_t conn_id = 0;
  bool live = false;      // false while the REQ's stored query runs
  uint64_t boundary = 0;  // once live: stored events below it were already sent
  Visibility visibility;  // as it was when the REQ came
};

// One subscription of a connection: the REQ's shared id and its filter numbers in filter order.
struct LiveSubscription {
  std::shared_ptr<const std::string> identity;
  std::vector<uint64_t> filters;
};

// What a shard holds of one connection.
struct ConnectionEntry {
  std::shared_ptr<LiveInbox> inbox;
  uint64_t inbox_limit = kLiveInboxLimit;
  std::shared_ptr<OutgoingQueue> outgoing;  // none: everything goes through the inbox
  std::map<std::string, LiveSubscription, std::less<>> subscriptions;  // by subscription id
};

// Scratch a matcher reuses from event to event.
struct MatchScratch {
  std::vector<uint64_t> candidates;
  std::vector<uint64_t> delivered;  // registration numbers
  std::vector<std::string> tag_keys;
};

class ShardIndex {
 public:
  // False when the connection number is already there.
  bool add_connection(uint64_t conn_id, ConnectionEntry entry);
  // Takes the entry out with every filter of its subscriptions; the entry (its
  // queues' references) goes to the caller, to be released outside the lock.
  std::optional<ConnectionEntry> remove_connection(uint64_t conn_id);

  // Files a REQ's filters under a new registration number, replacing the
  // connection's earlier subscription with that id. Nothing when the connection
  // is not registered here (it is ending). Filters that can match nothing by
  // their time range are not filed.
  void register_subscription(uint64_t conn_id, std::shared_ptr<const std::string> sub_id, std::vector<Filter> filters,
                             const Visibility& visibility);
  // Removes one subscription of a connection (by text); nothing when absent.
  void unregister_subscription(uint64_t conn_id, std::string_view sub_id);
  // Removes those filters from the filters and from every key they are filed under.
  void remove_live_filters(std::vector<uint64_t> numbers);
  // Turns the REQ's filters live with the boundary, only those carrying this
  // very id (a REQ that replaced it meanwhile is left alone).
  void mark_subscription_live(uint64_t conn_id, const std::shared_ptr<const std::string>& sub_id, uint64_t boundary);

  // Calls `deliver` once per registration whose filter matches the event and
  // whose visibility lets it see the event, in registration order.
  void for_each_match(const RecordView& view, MatchScratch& scratch,
                      const std::function<void(const LiveFilter&, const ConnectionEntry&)>& deliver) const;

  const std::unordered_map<uint64_t, ConnectionEntry>& connections() const { return connections_; }
  const std::unordered_map<uint64_t, LiveFilter>& filters() const { return filters_; }
  const std::unordered_map<LiveKey, Subscribers, LiveKeyHash>& fixed_keys() const { return fixed_keys_; }
  const std::unordered_map<std::string, Subscribers>& tag_keys() const { return tag_keys_; }

 private:
  uint64_t next_number() { return ++counter_; }

  std::unordered_map<uint64_t, ConnectionEntry> connections_;
  std::unordered_map<uint64_t, LiveFilter> filters_;
  std::unordered_map<LiveKey, Subscribers, LiveKeyHash> fixed_keys_;
  std::unordered_map<std::string, Subscribers> tag_keys_;
  // Registration and filter numbers: unique in the shard, never reused.
  uint64_t counter_ = 0;
};

}  // namespace kavro
