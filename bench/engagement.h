// Engagement on notes as the ranking benchmarks generate it: reactions,
// replies, reposts, quotes and zap receipts in fixed shares, each made as
// the ranking side reads it. The ranking data benchmark (rank_data_bench.cpp)
// and the search corpus with engagement (search_corpus.h) share it.
#pragma once

#include <cstdint>
#include <string>

#include "event/event.h"
#include "key/key.h"

namespace kavro::bench {

enum class Engagement : uint8_t { reaction, reply, repost, quote, zap };

// The engagement of a draw in [0, 75): 35 reactions, 20 replies, 8 reposts,
// 5 quotes and 7 zaps in every 75.
inline Engagement engagement_of(uint64_t draw) {
  if (draw < 35) return Engagement::reaction;
  if (draw < 55) return Engagement::reply;
  if (draw < 63) return Engagement::repost;
  if (draw < 68) return Engagement::quote;
  return Engagement::zap;
}

// What one engagement event is made of.
struct EngagementOf {
  Engagement kind = Engagement::reaction;
  std::string target;  // the note's id, 64 hex digits
  // The engager: a zap's sender (whose signed request the receipt carries),
  // else the event's author.
  const Keypair* by = nullptr;
  std::string by_hex;
  std::string zap_recipient_hex;  // a zap's p tag
  std::string zapper_hex;         // a zap receipt's author
  uint64_t zap_nanobitcoin = 0;   // a zap's amount, as its bolt11 says it
  uint64_t at = 0;
  std::string text;  // a reply's or a quote's content
};

// The event at `at`, its id and signature left to the caller (its author
// is by_hex, or a zap's zapper_hex). A zap receipt comes a second after its
// request, which is signed here: the ranking side checks it.
inline Event engagement_event(const EngagementOf& e) {
  Event out;
  out.pubkey = e.by_hex;
  out.created_at = e.at;
  switch (e.kind) {
    case Engagement::reaction:
      out.kind = 7;
      out.tags = {{"e", e.target}};
      break;
    case Engagement::reply:
      out.kind = 1;
      out.tags = {{"e", e.target, "", "reply"}};
      out.content = e.text;
      break;
    case Engagement::repost:
      out.kind = 6;
      out.tags = {{"e", e.target}};
      break;
    case Engagement::quote:
      out.kind = 1;
      out.tags = {{"q", e.target}};
      out.content = e.text;
      break;
    case Engagement::zap: {
      Event request;
      request.pubkey = e.by_hex;
      request.created_at = e.at;
      request.kind = 9734;
      request.tags = {{"p", e.zap_recipient_hex}, {"e", e.target}};
      const auto id = request.compute_id();
      request.id = to_hex(id);
      request.sig = to_hex(e.by->sign(id.data()));
      out.pubkey = e.zapper_hex;
      out.created_at = e.at + 1;
      out.kind = 9735;
      out.tags = {{"description", request.to_json()}, {"bolt11", "lnbc" + std::to_string(e.zap_nanobitcoin) + "n1x"}};
      break;
    }
  }
  return out;
}

}  // namespace kavro::bench
