// The sink the logger's set-up installs into the search engine: the
// engine's lines, under their "skarvel::..." targets, pass the same filter
// and are written as the relay's own, so "skarvel=warn" applies to them.
#pragma once

#include <skarvel/log.h>

namespace kavro::log {

skarvel::LogSink skarvel_sink();

}  // namespace kavro::log
