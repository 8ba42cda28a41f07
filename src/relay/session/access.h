// Why a connection may not have what it asked for, and the text it is told.
#pragma once

#include <cstdint>
#include <string_view>

#include "relay/reason.h"

namespace kavro {

// Why a connection may not have what it asked for; the byte is the code the
// refusal texts are chosen by.
enum class AccessCode : uint8_t {
  // A protected kind asked for without authors or "p" values.
  no_selector = 0,
  // Authors or "p" values named, but neither all authors nor all "p" values authenticated.
  not_all_authenticated = 1,
  // A query found a stored event the connection may not see.
  results_not_visible = 2,
};

// The CLOSED text of a refusal with its reason: by the code and whether anyone
// authenticated.
ReplyText access_refusal_text(AccessCode code, bool authed_empty);

}  // namespace kavro
