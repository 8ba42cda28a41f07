// `check`: what the relay would serve with these settings, read from the
// files they name without opening the database or starting anything.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kavro {

class Host;
struct Config;

// The whole report, text lines or the JSON document, each ending in a line
// feed. Everything is gathered before anything is written, so a failure
// leaves nothing half said. `now` is the wall clock in Unix seconds.
Result<std::string> check_report(const Config& config, bool json, Host& host, int64_t now);

// The report of this machine, now, on standard output.
Status run_check(const Config& config, bool json);

}  // namespace kavro
