// The engine's log lines go to a sink its user installs: the relay's logger,
// which filters them by their targets ("skarvel::..."), so that its
// directives ("skarvel=warn") apply to the engine. Without a sink the engine
// logs nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace skarvel {

// Most to least severe, the relay's numbering.
enum class LogLevel : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogSink {
  // Whether a line of this target and level would be written; asked before
  // the line is formatted.
  bool (*enabled)(LogLevel level, std::string_view target) = nullptr;
  void (*write)(LogLevel level, std::string_view target, std::string_view message) = nullptr;
};

// Installs the process-wide sink; a sink with a null function removes it.
// Call it before the engine runs: lines logged meanwhile may go to either.
void install_log_sink(LogSink sink);

}  // namespace skarvel
