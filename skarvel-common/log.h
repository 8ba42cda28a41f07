// The engine's level-checked log call. Lines go to the sink the engine's
// user installed (<skarvel/log.h>) under a target naming the module,
// "skarvel::indexer::segment_updater"; the sink is asked first, so a line
// below its filter costs no formatting.
//   SKARVEL_LOG(Warn, "skarvel::indexer::merge", "merge of {} failed", ids);
#pragma once

#include <skarvel/log.h>

#include <string_view>

#include <fmt/format.h>

namespace skarvel::log {

void set_sink(LogSink sink);
bool enabled(LogLevel level, std::string_view target);
void write(LogLevel level, std::string_view target, std::string_view message);

}  // namespace skarvel::log

#define SKARVEL_LOG(LEVEL, TARGET, ...)                                                           \
  do {                                                                                            \
    if (::skarvel::log::enabled(::skarvel::LogLevel::LEVEL, TARGET))                             \
      ::skarvel::log::write(::skarvel::LogLevel::LEVEL, TARGET, fmt::format(__VA_ARGS__));       \
  } while (0)
