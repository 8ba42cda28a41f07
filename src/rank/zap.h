// Zaps as the rankings count them: a zap receipt (kind 9735) whose zap
// request verifies, or a kind-8333 event with an amount; no storage access.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tables/score_record.h"

namespace kavro {

struct RecordView;

using Key32 = std::array<uint8_t, 32>;
inline constexpr u128 kU128Max = ~u128{0};

// A 32-byte key as bytes.
inline std::string_view bytes_of(const Key32& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }
inline std::string_view bytes_of(const uint8_t* p) { return {reinterpret_cast<const char*>(p), 32}; }
Key32 key_of(const uint8_t* p);

// Above this a zap counts as this: 21 million bitcoin in millisatoshi.
inline constexpr u128 kMaxZapMsat = 2100000000000000000ull;

struct Zap {
  Key32 sender{};
  u128 amount = 0;  // millisatoshi, 1 to kMaxZapMsat
  // Sorted by bytes, without duplicates; never the sender.
  std::vector<Key32> recipients;
  // kind:pubkey:d as the zap carries it.
  std::optional<std::string> address;
  std::optional<Key32> event;
  // A receipt's zap request id: one request counts once, however many
  // receipts wrap it.
  std::optional<Key32> request;

  // The zap the record is, or none. A receipt's zap request is verified here
  // (its id and BIP-340 signature) unless `request_verified` says it was
  // already, by whoever read the record ahead.
  static std::optional<Zap> from_record(const RecordView& record, bool request_verified = false);
};

// The millisatoshi of a mainnet bolt11 invoice's human-readable part; none
// without an amount, for another network, or for anything malformed.
std::optional<u128> bolt11_amount_msat(std::string_view invoice);

// Decimal digits (with a leading "+" when `plus` allows it) as a 128-bit
// number; none for anything else or on overflow.
std::optional<u128> parse_u128_decimal(std::string_view text, bool plus);

}  // namespace kavro
