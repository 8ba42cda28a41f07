#include "relay/reason.h"

#include <array>

namespace kavro {

namespace {

constexpr std::array kPrefixed = {Reason::duplicate,     Reason::invalid,    Reason::blocked,
                                  Reason::error,         Reason::auth_required, Reason::restricted,
                                  Reason::unsupported,   Reason::closed};

}  // namespace

Reason plugin_reason(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Reason::other;
  const std::string_view prefix = text.substr(0, colon);
  for (Reason r : kPrefixed) {
    if (reason_prefix(r) == prefix) return r;
  }
  return Reason::other;
}

Error refusal(Reason reason, std::string_view rest) {
  std::string text(reason_prefix(reason));
  text += ": ";
  text += rest;
  return Error(std::move(text), ErrorKind::refused, static_cast<uint8_t>(reason), 0);
}

Reason reason_of(const Error& e) {
  return e.kind() == ErrorKind::refused ? static_cast<Reason>(e.variant()) : Reason::other;
}

}  // namespace kavro
