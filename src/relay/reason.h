// Why a reply (OK, CLOSED, NEG-ERR) says what it says, as the kinds that
// NIP-01's machine-readable prefixes name. The relay decides by the kind
// (whether the AUTH challenge goes first, how an OK counts) and makes each of
// its own texts with its kind; only a write-policy plugin's texts are read for
// theirs, by plugin_reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro {

enum class Reason : uint8_t {
  // No prefix below: an acceptance without text, or a plugin's text with none
  // (or with one of NIP-01's the relay never sends itself).
  other = 0,
  duplicate,
  invalid,
  blocked,
  error,
  auth_required,
  restricted,
  unsupported,
  closed,
};

// "duplicate", "invalid", ..., "auth-required", ...; empty for other.
constexpr std::string_view reason_prefix(Reason reason) {
  switch (reason) {
    case Reason::other: return "";
    case Reason::duplicate: return "duplicate";
    case Reason::invalid: return "invalid";
    case Reason::blocked: return "blocked";
    case Reason::error: return "error";
    case Reason::auth_required: return "auth-required";
    case Reason::restricted: return "restricted";
    case Reason::unsupported: return "unsupported";
    case Reason::closed: return "closed";
  }
  return "";
}

// A constant reply text of the relay's own with its reason. Made when
// compiling, which refuses a text that does not begin with the reason's prefix
// and ":" (or, for other, one that is not empty).
struct ReplyText {
  Reason reason;
  const char* text;

  consteval ReplyText(Reason r, const char* t) : reason(r), text(t) {
    const std::string_view prefix = reason_prefix(r);
    const std::string_view whole = t;
    const bool begins = r == Reason::other ? whole.empty()
                                           : whole.size() > prefix.size() && whole.substr(0, prefix.size()) == prefix &&
                                                 whole[prefix.size()] == ':';
    if (!begins) throw "a reply text that does not begin with its reason's prefix";
  }
};

// The reason a write-policy plugin's reply text gives: its text before the
// first ":" when that is exactly one of the prefixes above, else other. The
// one place a reply text is read for its kind: a plugin's texts are all the
// relay has of its reasons.
Reason plugin_reason(std::string_view text);

// A refusal of the relay's own as an Error of kind `refused`: the reason's
// prefix, ": " and `rest` as its message, the reason as its variant.
// REQUIRES: reason is not other.
Error refusal(Reason reason, std::string_view rest);
// The reason of a refusal made by `refusal`, however much context was put on
// top; other for an error of any other kind.
Reason reason_of(const Error& e);

}  // namespace kavro
