/*
 * Answers a filter with assertion events built on the fly from index counts. answer_assertions
 * checks that the filter asks for them, then for each kind and "d" value turns the key form into
 * text, has count_subject collect the counters, builds and encodes the event, and matches that
 * record against the filter. The signature comes last and is patched into the encoded record, so
 * only events about to be returned are signed.
 */
#include "nip85/assertions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "analysis/analysis.h"
#include "base/endian.h"
#include "base/fail_point.h"
#include "base/text.h"
#include "key/key.h"
#include "memtable/memtable.h"
#include "nip85/own_event.h"
#include "query/counts.h"
#include "record/event_json.h"
#include "record/record.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "wot/wot.h"

namespace kavro {

namespace {

using Counters = std::vector<std::pair<std::string_view, uint64_t>>;

// round(w * 100), halves away from zero, saturated; at least 1 for any trust.
uint64_t rank_of(double w) {
  // Written as a negation so that NaN also gives 0.
  if (!(w > 0)) return 0;
  const double r = std::round(w * 100);
  // The literal rounds to 2^64, the first double that the cast below could not hold.
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  // A weight of 0.004 rounds to 0 and is lifted to 1.
  return std::max<uint64_t>(1, static_cast<uint64_t>(r));
}

bool asks_for_assertions(const Filter& g, uint64_t room, uint32_t now, const Keypair& key) {
  if (g.never || g.ids || g.search || room == 0) return false;
  if (!g.authors || !g.kinds) return false;
  // The binary search needs the filter's authors in sorted order.
  if (!std::binary_search(g.authors->begin(), g.authors->end(), key.pubkey())) return false;
  return g.since <= now && now <= g.until;
}

const TagCondition* d_condition(const Filter& g) {
  for (const TagCondition& c : g.tags)
    if (c.name == "d") return &c;
  return nullptr;
}

// The counters of one subject in their order, none when the value doesn't
// fit the kind; zeros still in.
LmdbResult<std::optional<Counters>> count_subject(const Store& store, Txn& txn, uint16_t kind,
                                                  std::string_view v, const std::string& d) {
  const auto refs = [&](std::string_view tag, std::vector<uint16_t> kinds) {
    return count_tag_references(store, txn, tag, v, kinds);
  };
  switch (kind) {
    case kUserAssertionKind: {
      // Key form of a 32-byte value: the type byte 1, then the bytes, 33 in all.
      if (v.size() != 33 || v[0] != 1) return std::optional<Counters>();
      const auto* pubkey = reinterpret_cast<const uint8_t*>(v.data() + 1);
      Counters out;
      auto followers = refs("p", {3});
      if (!followers) return followers.error();
      out.emplace_back("followers", *followers);
      // The rank appears only with a web of trust configured.
      if (const auto& wot = store.settings().wot) {
        auto w = wot_weight(txn, store.tables, *wot, pubkey);
        if (!w) return w.error();
        out.emplace_back("rank", rank_of(*w));
      }
      // The key is 34 bytes: the pubkey without its type byte, then 1 as two big-endian bytes.
      std::string key(v.substr(1));
      key.push_back('\0');
      key.push_back('\1');
      auto posts = count_values(txn, txn.memtable_view(), store.tables.author_kinds, key);
      if (!posts) return posts.error();
      out.emplace_back("post_cnt", *posts);
      return std::optional<Counters>(std::move(out));
    }
    case kEventAssertionKind: {
      if (v.size() != 33 || v[0] != 1) return std::optional<Counters>();
      std::array<uint8_t, 32> id;
      std::memcpy(id.data(), v.data() + 1, id.size());
      auto rows = engagement_counters(store, txn, "e", v, ZapTarget(id));
      if (!rows) return rows.error();
      return std::optional<Counters>(std::move(rows).value());
    }
    case kAddressAssertionKind: {
      // The text is tested instead of the type byte, so an address that came as plain text passes
      // too.
      if (!is_address_subject(d)) return std::optional<Counters>();
      auto rows = engagement_counters(store, txn, "a", v, ZapTarget(d));
      if (!rows) return rows.error();
      return std::optional<Counters>(std::move(rows).value());
    }
    // answer_assertions lets only the four assertion kinds through, so this is the external one,
    // which takes any subject.
    default: {
      auto comments_nip22 = refs("I", {1111});
      if (!comments_nip22) return comments_nip22.error();
      auto comments_note = refs("i", {1});
      if (!comments_note) return comments_note.error();
      auto reactions = refs("i", {7, 17});
      if (!reactions) return reactions.error();
      auto reposts = refs("i", {16});
      if (!reposts) return reposts.error();
      const uint64_t comments = *comments_nip22 + *comments_note;
      // Unsigned addition wraps, so a sum below one of its parts means overflow and is held at the
      // maximum.
      return std::optional<Counters>(Counters{{"comment_cnt", comments < *comments_nip22 ? UINT64_MAX : comments},
                                              {"reaction_cnt", *reactions},
                                              {"repost_cnt", *reposts}});
    }
  }
}

}  // namespace

std::optional<std::string> subject_text(std::string_view key_form) {
  if (key_form.empty()) return std::nullopt;
  const std::string_view body = key_form.substr(1);
  switch (static_cast<uint8_t>(key_form[0])) {
    case 0:
      if (!is_valid_utf8(body)) return std::nullopt;
      return std::string(body);
    case 1:
      if (body.size() != 32) return std::nullopt;
      return to_hex(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    case 2: {
      // 35 is one type byte, two of kind and 32 of pubkey; the identifier after them may be empty.
      if (key_form.size() < 35) return std::nullopt;
      const std::string_view ident = key_form.substr(35);
      if (!is_valid_utf8(ident)) return std::nullopt;
      const uint16_t kind = load_u16be(key_form.data() + 1);
      return TagValue::address(kind, reinterpret_cast<const uint8_t*>(key_form.data() + 3), ident).to_text();
    }
    default:
      return std::nullopt;
  }
}

bool is_address_subject(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view kind = text.substr(0, colon);
  if (!kind.empty() && kind[0] == '+') kind.remove_prefix(1);
  if (kind.empty()) return false;
  uint32_t value = 0;
  for (char c : kind) {
    if (c < '0' || c > '9') return false;
    // Testing after every digit keeps value at 655359 or less, so it cannot wrap however long the
    // digits run; 65535 passes and 65536 doesn't.
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  const std::string_view rest = text.substr(colon + 1);
  const size_t second = rest.find(':');
  if (second == std::string_view::npos) return false;
  return is_lower_hex64(rest.substr(0, second));
}

Result<std::vector<Assertion>> answer_assertions(const Store& store, Txn& txn, const Filter& g, uint64_t room,
                                                 uint32_t now, const Keypair& key, const AssertionIds& delivered,
                                                 const CancelToken& token) {
  std::vector<Assertion> out;
  if (!asks_for_assertions(g, room, now, key)) return out;
  const TagCondition* d = d_condition(g);
  if (d == nullptr) return out;
  // Assertions made, the ones already delivered among them.
  uint64_t made = 0;
  uint64_t subjects = 0;
  for (uint16_t kind : *g.kinds) {
    if (kind < kUserAssertionKind || kind > kExternalAssertionKind) continue;
    for (const std::string& v : d->values) {
      // Tested before each subject, so a full room ends the work without another index read.
      if (made >= room) return out;
      // A subject with no counter costs index reads and no room: the token
      // bounds a long list of them.
      if (subjects++ % kSubjectsPerTokenCheck == 0 && token.is_cancelled()) return Cancelled::into_error();
      fail_point("nip85.subject");
      std::optional<std::string> text = subject_text(v);
      if (!text) continue;
      auto counted = count_subject(store, txn, kind, v, *text);
      if (!counted) return counted.error().to_error();
      if (!*counted) continue;
      TagList tags;
      tags.push_back({"d", *text});
      // Zero counters are left out, but rank stays even at 0, so a web of trust alone is enough
      // for an assertion.
      for (const auto& [name, value] : **counted)
        if (value != 0 || name == "rank") tags.push_back({std::string(name), fmt::format("{}", value)});
      // Only the "d" tag is there: nothing was counted.
      if (tags.size() == 1) continue;
      Event event = own_event(key, kind, now, std::move(tags));
      const std::array<uint8_t, 32> id = own_event_id(event);
      // Encoded unsigned: matching reads no signature, and a repeat is never signed.
      Bytes record = analyze_record(event);
      std::optional<RecordView> view = Record::decode_header(record);
      if (!view) invariant_failed("an assertion's record decodes");
      // Matched before counting, so an event the rest of the filter rejects uses no room.
      if (!g.matches_record(*view)) continue;
      ++made;
      if (delivered.contains(id)) continue;
      const std::array<uint8_t, 64> sig = key.sign_own(id.data());
      // The signature must be in the record before the view is turned into JSON, because the
      // record was encoded without one.
      std::memcpy(record.data() + kRecordSigOffset, sig.data(), sig.size());
      out.push_back({id, std::make_shared<const std::string>(record_to_event_json(*view))});
    }
  }
  return out;
}

}  // namespace kavro
