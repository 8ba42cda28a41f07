// The checks REQ, COUNT and NEG-OPEN share before they read anything: the
// filter list, whether one filter may run for this connection, and the
// snapshot of the connection's rights a query carries with it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/error.h"
#include "filter/filter.h"
#include "json/json.h"
#include "record/visibility.h"
#include "relay/session/access.h"
#include "relay/settings.h"

namespace kavro {

struct RelayState;
struct ClientSession;

// None: the filter may run.
using AccessVerdict = std::optional<AccessCode>;

// Parses the given filters in order, then limits their number, hides the
// protected kinds from broad filters, and for search words (terms or
// excluded words) refuses them without a search index, else leaves out the
// kinds whose text the index doesn't keep (but from autocomplete). The
// error's message is the client-facing text.
Result<std::vector<Filter>> check_filters(const RelayState& relay, std::span<const json::Value> values);

// Whether one checked filter may run for a connection authenticated as `authed`.
// `auth_kinds` sorted ascending.
AccessVerdict access_verdict(std::span<const uint16_t> auth_kinds, const Filter& filter,
                             const std::set<std::array<uint8_t, 32>>& authed);

// The connection's rights as a query or live subscription keeps them; later
// AUTHs don't change the copy. None when no kind is protected.
std::optional<Visibility> visibility_of(const ClientSession& s);

}  // namespace kavro
