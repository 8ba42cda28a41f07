#include "skarvel-common/log.h"

#include <atomic>

namespace skarvel::log {

namespace {
using EnabledFn = bool (*)(LogLevel, std::string_view);
using WriteFn = void (*)(LogLevel, std::string_view, std::string_view);
std::atomic<EnabledFn> g_enabled{nullptr};
std::atomic<WriteFn> g_write{nullptr};
}  // namespace

void set_sink(LogSink sink) {
  if (sink.enabled == nullptr || sink.write == nullptr) sink = {};
  // The filter goes last on and first off, so a caller it lets through
  // finds a writer.
  g_enabled.store(nullptr, std::memory_order_release);
  g_write.store(sink.write, std::memory_order_release);
  g_enabled.store(sink.enabled, std::memory_order_release);
}

bool enabled(LogLevel level, std::string_view target) {
  const EnabledFn f = g_enabled.load(std::memory_order_acquire);
  return f != nullptr && f(level, target);
}

void write(LogLevel level, std::string_view target, std::string_view message) {
  const WriteFn f = g_write.load(std::memory_order_acquire);
  if (f != nullptr) f(level, target, message);
}

}  // namespace skarvel::log
