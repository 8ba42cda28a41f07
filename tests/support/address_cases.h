// "a" values of a deletion beside the event each may name, and whether it does.
// The record tests and the store tests read the same table, so the address an
// insert looks up and the addresses a queued deletion removes are held to the
// same cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/record.h"

namespace kavro {

struct AddressCase {
  const char* name;
  std::string value;  // with placeholders (fill_address_case): the deleting author is {pk}
  bool others_event;  // the event is by the other pubkey
  uint16_t kind;      // the event's kind and d tag
  std::optional<std::string> d;
  bool names;  // the value names the event's address for a deletion by that author
};

// The case's text with its placeholders filled: "{pk}", "{PK}" (in upper case) and "{other}".
inline std::string fill_address_case(std::string text, std::string_view pk, std::string_view other) {
  std::string upper(pk);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  const std::pair<std::string_view, std::string_view> fills[] = {{"{pk}", pk}, {"{PK}", upper}, {"{other}", other}};
  for (auto [from, to] : fills) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// The event's tags: its d tag, if any.
inline TagList address_case_tags(const AddressCase& c, std::string_view pk, std::string_view other) {
  if (!c.d) return {};
  return {{"d", fill_address_case(*c.d, pk, other)}};
}

inline std::vector<AddressCase> address_cases() {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string longest(220, 'd');  // the longest d an indexed "a" value holds
  return {
      {"addressable", "30023:{pk}:x", false, 30023, "x", true},
      {"empty d, event without a d tag", "30023:{pk}:", false, 30023, std::nullopt, true},
      {"empty d, event with an empty d tag", "30023:{pk}:", false, 30023, "", true},
      {"d with colons kept whole", "30023:{pk}:a:b", false, 30023, "a:b", true},
      {"d of 64 hex digits", "30023:{pk}:" + hex, false, 30023, hex, true},
      {"d that is an address itself", "30023:{pk}:1:{pk}:z", false, 30023, "1:{pk}:z", true},
      {"longest indexed d", "30023:{pk}:" + longest, false, 30023, longest, true},
      {"d too long to be indexed", "30023:{pk}:" + longest + "d", false, 30023, longest + "d", false},
      {"d differs in case", "30023:{pk}:X", false, 30023, "x", false},
      {"another d", "30023:{pk}:y", false, 30023, "x", false},
      {"profile", "0:{pk}:", false, 0, std::nullopt, true},
      {"contact list", "3:{pk}:", false, 3, std::nullopt, true},
      {"replaceable", "10002:{pk}:", false, 10002, std::nullopt, true},
      {"replaceable with a d part", "10002:{pk}:x", false, 10002, std::nullopt, false},
      {"replaceable with a d part matching its d tag", "10002:{pk}:x", false, 10002, "x", false},
      {"profile with a d part", "0:{pk}:junk", false, 0, std::nullopt, false},
      {"replaceable without a second colon", "10002:{pk}", false, 10002, std::nullopt, false},
      {"addressable without a second colon", "30023:{pk}", false, 30023, std::nullopt, false},
      {"kind with a plus sign", "+30023:{pk}:x", false, 30023, "x", false},
      {"kind with a leading zero", "030023:{pk}:x", false, 30023, "x", false},
      {"kind with a space", " 30023:{pk}:x", false, 30023, "x", false},
      {"kind that wraps to 30023 in 16 bits", "95559:{pk}:x", false, 30023, "x", false},
      {"kind of a regular event", "1:{pk}:x", false, 1, "x", false},
      {"kind of an ephemeral event", "20001:{pk}:", false, 20001, std::nullopt, false},
      {"pubkey in upper case", "30023:{PK}:x", false, 30023, "x", false},
      {"another author's address", "30023:{other}:x", true, 30023, "x", false},
  };
}

}  // namespace kavro
