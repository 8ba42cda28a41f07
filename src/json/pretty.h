// JSON for people to read: each member and element on its own line, indented
// by two spaces a level; empty arrays and objects stay "[]" and "{}".
#pragma once

#include <string>

#include "json/json.h"

namespace kavro::json {

// The value, without a final line feed.
std::string to_pretty_string(const Value& v);

}  // namespace kavro::json
