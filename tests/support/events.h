// Real, signed events and their records for tests, and `must` for the results a
// test can't go on without.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include <utility>

#include "event/event.h"
#include "key/key.h"
#include "record/record.h"

namespace kavro {

// The value of a result that must have succeeded; on an error the test fails and
// the binary stops, since nothing after it would mean anything.
template <typename R>
auto must(R r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  if constexpr (requires { std::move(r).value(); }) return std::move(r).value();
}

// An author with a fresh key pair.
struct Author {
  Keypair key = Keypair::generate();
  std::string hex() const;
  const std::array<uint8_t, 32>& pk() const { return key.pubkey(); }
};

// An event by `author`, with its id and signature.
Event make_event(const Author& author, uint16_t kind, uint64_t created_at, TagList tags = {},
                 std::string content = "");
// The events as an import reads them: a JSON line each.
std::string json_lines(const std::vector<Event>& events);
// The record of that event, with no analysis.
Bytes make_record(const Author& author, uint16_t kind, uint64_t created_at, TagList tags = {},
                  std::string content = "");
// The record of an unsigned event by the pubkey (64 hex digits): stored and
// read like any other, made without the cost of signing.
Bytes quick_record(const std::string& pubkey_hex, uint16_t kind, uint64_t created_at, TagList tags = {},
                   std::string content = "");
// The header of a record the test made; a record that doesn't decode stops the binary.
RecordView view_of(const Bytes& record);

}  // namespace kavro
