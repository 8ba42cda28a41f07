#include "relay/protocol/checks.h"

#include <algorithm>

#include "query/search_port.h"
#include "relay/session/session.h"
#include "relay/state.h"
#include "store/store.h"

namespace kavro {

namespace {

bool has_kind(std::span<const uint16_t> sorted, uint16_t kind) {
  if (sorted.size() == 1) return sorted[0] == kind;
  return std::binary_search(sorted.begin(), sorted.end(), kind);
}

// The byte a tag value's key form starts with when it is a 32-byte hex value.
constexpr char kHex32Form = 0x01;

bool is_authed_key_form(std::string_view value, const std::set<std::array<uint8_t, 32>>& authed) {
  if (value.size() != 33 || value[0] != kHex32Form) return false;
  std::array<uint8_t, 32> key;
  std::copy(value.begin() + 1, value.end(), key.begin());
  return authed.contains(key);
}

// The kinds whose text the index leaves out can match no words: hidden from
// a filter without kinds, taken out of one with kinds (in place, keeping
// their order), which matches nothing once none is left.
void leave_out_textless_kinds(Filter& f, std::span<const uint16_t> excluded) {
  if (excluded.empty()) return;
  if (!f.kinds) {
    f.hidden_kinds.insert(f.hidden_kinds.end(), excluded.begin(), excluded.end());
    std::sort(f.hidden_kinds.begin(), f.hidden_kinds.end());
    f.hidden_kinds.erase(std::unique(f.hidden_kinds.begin(), f.hidden_kinds.end()), f.hidden_kinds.end());
    return;
  }
  std::erase_if(*f.kinds, [&](uint16_t k) { return has_kind(excluded, k); });
  if (f.kinds->empty()) f.never = true;
}

}  // namespace

Result<std::vector<Filter>> check_filters(const RelayState& relay, std::span<const json::Value> values) {
  const std::vector<std::string>& indexed = relay.store.settings().indexed_tags;
  std::vector<Filter> filters;
  filters.reserve(values.size());
  for (const json::Value& v : values) {
    auto f = Filter::parse(v, indexed, relay.settings.max_filter_values);
    if (!f) return std::move(f).error();
    filters.push_back(std::move(f).value());
  }
  // Counted only once all have parsed: a malformed filter in an over-long
  // list is the more useful answer.
  if (filters.size() > relay.settings.max_filters) return Error("invalid: too many filters");
  for (Filter& f : filters) {
    // A broad filter never returns protected events; a client gets them by
    // naming their kinds or their ids, and passing the access rules.
    if (!f.ids && !f.kinds) f.hidden_kinds = *relay.settings.auth_kinds;
    // Only words need the index; a search of conditions alone runs without it.
    if (!f.search || (f.search->terms.empty() && f.search->excluded.empty())) continue;
    if (relay.search_index == nullptr) return Error("unsupported: search is not enabled");
    // Profiles are searched by their names, which the index keeps for every kind.
    if (f.search->autocomplete) continue;
    leave_out_textless_kinds(f, relay.search_index->text_excluded_kinds());
  }
  return filters;
}

AccessVerdict access_verdict(std::span<const uint16_t> auth_kinds, const Filter& filter,
                             const std::set<std::array<uint8_t, 32>>& authed) {
  if (!filter.kinds || filter.kinds->empty() || auth_kinds.empty()) return std::nullopt;
  if (std::none_of(filter.kinds->begin(), filter.kinds->end(),
                   [&](uint16_t k) { return has_kind(auth_kinds, k); }))
    return std::nullopt;

  const bool has_authors = filter.authors && !filter.authors->empty();
  if (has_authors && !authed.empty() &&
      std::all_of(filter.authors->begin(), filter.authors->end(),
                  [&](const std::array<uint8_t, 32>& a) { return authed.contains(a); }))
    return std::nullopt;

  const TagCondition* p = nullptr;
  for (const TagCondition& c : filter.tags) {
    if (c.name == "p") {
      p = &c;
      break;
    }
  }
  if (!p || p->values.empty()) return has_authors ? AccessCode::not_all_authenticated : AccessCode::no_selector;
  if (authed.empty()) return AccessCode::not_all_authenticated;
  if (std::all_of(p->values.begin(), p->values.end(),
                  [&](const std::string& v) { return is_authed_key_form(v, authed); }))
    return std::nullopt;
  return AccessCode::not_all_authenticated;
}

std::optional<Visibility> visibility_of(const ClientSession& s) {
  if (s.relay->settings.auth_kinds->empty()) return std::nullopt;
  return Visibility{s.relay->settings.auth_kinds, {s.authed.begin(), s.authed.end()}};
}

}  // namespace kavro
