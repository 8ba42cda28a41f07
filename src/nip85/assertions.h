// NIP-85 trusted assertions: kinds 30382 to 30385 by the relay's own key,
// computed from the indexes when a REQ filter asks the relay for them, signed
// on the spot and never stored.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "filter/filter.h"

namespace kavro {

class Keypair;
class Store;
class Txn;

inline constexpr uint16_t kUserAssertionKind = 30382;
inline constexpr uint16_t kEventAssertionKind = 30383;
inline constexpr uint16_t kAddressAssertionKind = 30384;
inline constexpr uint16_t kExternalAssertionKind = 30385;

// How many subjects are worked on between two looks at the token.
inline constexpr uint64_t kSubjectsPerTokenCheck = 64;

// One assertion made for a subject: its event id and JSON text.
struct Assertion {
  std::array<uint8_t, 32> id{};
  std::shared_ptr<const std::string> json;
};

// The ids of the assertions one REQ has delivered.
using AssertionIds = absl::flat_hash_set<std::array<uint8_t, 32>>;

// The assertions the filter asks the relay for, kinds in the filter's order,
// for each its "d" values in the condition's order, at most `room` of them;
// none unless the filter is not `never`, has no ids and no search, has
// authors holding the relay's key and kinds, a "d" condition, since <= now
// <= until, and room > 0. A subject whose "d" value does not fit its kind,
// or whose counters are all 0 (but a web-of-trust rank), gives none; an
// assertion that doesn't match the whole filter is dropped. An assertion
// whose id is in `delivered` counts against `room` but is neither signed nor
// returned. Cancelled when the token has fired at one of its looks (every
// kSubjectsPerTokenCheck subjects, the first before any); a store error as
// it is.
Result<std::vector<Assertion>> answer_assertions(const Store& store, Txn& txn, const Filter& g, uint64_t room,
                                                 uint32_t now, const Keypair& key, const AssertionIds& delivered,
                                                 const CancelToken& token);

// A "d" value in key form as text: none for an empty value, an unknown type
// byte, text that is not UTF-8, a 32-byte value of another length, or an
// address shorter than 35 bytes in all or whose identifier is not UTF-8.
std::optional<std::string> subject_text(std::string_view key_form);

// kind:pubkey:identifier as a 30384 subject: a decimal kind of at most 16
// bits (digits, at most one leading "+"), then exactly 64 of 0-9 and a-f up
// to a second colon; what follows is not looked at.
bool is_address_subject(std::string_view text);

}  // namespace kavro
