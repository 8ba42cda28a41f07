// The process-wide logger: levelled lines under a target, filtered by directives,
// written to standard output one whole line per write.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace kavro::log {

// Most to least severe; Off lets nothing through.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
  std::string target;  // empty: every target
  Level level = Level::Trace;
};

// The parsed `log` text. Empty text: no directives, nothing is written.
class Filter {
 public:
  // Fails with the parser's reason for the first piece that doesn't parse.
  static Result<Filter> parse(std::string_view text);
  bool enabled(std::string_view target, Level level) const;
  // The most verbose level any directive allows (Off when none).
  Level max_level() const { return max_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // later duplicates folded in
  Level max_ = Level::Off;
};

// A field of an event: its name and its value in debugging form (texts quoted).
struct Field {
  std::string name;
  std::string value;
};
Field field(std::string name, std::string_view text);  // value shown quoted
Field field(std::string name, int64_t v);
Field field(std::string name, uint64_t v);
// Any other integer, e.g. field("port", 8080), which would otherwise be ambiguous
// between the two above.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, int64_t> && !std::same_as<T, uint64_t>)
Field field(std::string name, T v) {
  if constexpr (std::is_signed_v<T>) return field(std::move(name), static_cast<int64_t>(v));
  else return field(std::move(name), static_cast<uint64_t>(v));
}

// Colour is on unless NO_COLOR is set to a non-empty, valid UTF-8 value.
bool colour_from_environment();

// Installs the process-wide logger once. Fails with "invalid log directives" whose
// cause is the parser's reason. A second installation stops the program with
// "Unable to install global subscriber".
Status setup(std::string_view directives, bool colour);

// One line, as written (with its final newline). `micros_since_epoch` < 0 means the
// clock couldn't be read. `spans` are "name" or "name{fields}" from the outermost in.
std::string format_line(int64_t micros_since_epoch, Level level, const std::vector<std::string>& spans,
                        std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool colour);

// Writes bytes to standard output with one write under the lock log lines take, so
// that the program's own prints never split a log line.
void write_stdout(std::string_view bytes);

// ---- event sites ----
extern std::atomic<uint8_t> g_max_level;  // the installed filter's max level; Off before set-up

// The cached decision of one event site; the directives never change once installed.
class Site {
 public:
  explicit constexpr Site(const char* target) : target_(target) {}
  bool enabled(Level level);
  const char* target() const { return target_; }

 private:
  const char* target_;
  std::atomic<uint8_t> cache_[6] = {};  // 0 unknown, 1 off, 2 on; per level
};

// Checks the installed filter itself, so a direct call is safe: before set-up, or
// below the filter, it writes nothing. Sites check first only to skip formatting.
void emit(Level level, const char* target, std::string_view message, const std::vector<Field>& fields = {});

// A span entered on this thread until the guard ends; guards end in reverse order.
class Span {
 public:
  explicit Span(std::string name_and_fields);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

}  // namespace kavro::log

// KLOG(Info, "kavro_relay::control", "waiting for the lock on {}", path);
#define KLOG(LEVEL, TARGET, ...)                                                          \
  do {                                                                                    \
    if (static_cast<uint8_t>(::kavro::log::Level::LEVEL) <=                               \
        ::kavro::log::g_max_level.load(std::memory_order_relaxed)) {                      \
      static ::kavro::log::Site kavro_log_site_(TARGET);                                  \
      if (kavro_log_site_.enabled(::kavro::log::Level::LEVEL))                            \
        ::kavro::log::emit(::kavro::log::Level::LEVEL, TARGET, fmt::format(__VA_ARGS__)); \
    }                                                                                     \
  } while (0)
