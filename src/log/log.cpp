/*
 * Filters log lines by target and level, formats them and writes them to standard output. setup
 * parses the directives into a Filter and installs it once for the whole process; before that,
 * emit drops what it gets. A call site asks Site::enabled, which caches the filter's answer, and
 * emit checks the filter again before it builds the line with the calling thread's spans. The
 * search engine's lines join the same path through skarvel_sink.
 */
#include "log/log.h"
#include "log/engine_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>

#include <unistd.h>

#include "base/file_sync.h"
#include "base/text.h"
#include "base/thread_annotations.h"

namespace kavro::log {

// Off until setup stores the highest level that a directive lets through.
std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(Level::Off)};

// ---- directives ----

namespace {

constexpr std::string_view kBadLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only a is lowered, so b must already be in lower case: "WARN" matches "warn", but not the other
// way round.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A word's position in the list is its Level value, so the order must follow the enum: "Info" and
// "3" both give 3.
std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::string_view kWords[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (size_t i = 0; i < std::size(kWords); ++i)
    if (iequals(word, kWords[i])) return static_cast<Level>(i);
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') return static_cast<Level>(word[0] - '0');
  return std::nullopt;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == ':';
}

// An empty target passes, so a caller that needs a name must test for that itself.
Status check_target(std::string_view target) {
  for (char c : target)
    if (!is_target_char(c))
      return Error(fmt::format("invalid target {}: a target is made of letters, digits, \"_\", \"-\" and \":\"",
                               quoted(target)));
  return {};
}

// One trimmed, non-empty piece: a level, a target, or target=level.
Result<Directive> parse_directive(std::string_view piece) {
  if (piece.find_first_of("[{") != std::string_view::npos)
    return Error(fmt::format("span and field conditions are not supported: {}", quoted(piece)));
  const size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // A bare level gets the empty target, which is a prefix of every target and so sets the
    // default. A bare word that is no level becomes a target with everything on: "skarvel" means
    // "skarvel=trace", and even "7" is taken as a target.
    if (auto level = parse_level(piece)) return Directive{std::string(), *level};
    if (auto st = check_target(piece); !st) return std::move(st).error();
    return Directive{std::string(piece), Level::Trace};
  }
  const std::string_view target = piece.substr(0, eq);
  if (target.empty()) return Error(fmt::format("expected a target before \"=\" in {}", quoted(piece)));
  if (auto st = check_target(target); !st) return std::move(st).error();
  // Spaces around "=" aren't trimmed: "skarvel= warn" fails here on the level, and "skarvel =warn"
  // failed above on the target.
  auto level = parse_level(piece.substr(eq + 1));
  if (!level) return Error(std::string(kBadLevel));
  return Directive{std::string(target), *level};
}

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::move(d).error();
      // One directive is kept per target and the last one wins, which is also what makes the
      // longest match in enabled unique.
      auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                               [&](const Directive& e) { return e.target == d->target; });
      if (same != f.directives_.end()) same->level = d->level;
      else f.directives_.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Taken after merging, so an overridden level doesn't count: "debug,warn" leaves a maximum of
  // warn. Empty text leaves no directives, and then nothing is enabled.
  for (const Directive& d : f.directives_)
    if (d.level > f.max_) f.max_ = d.level;
  return f;
}

// Higher levels are more verbose. With "info,skarvel=warn", an info line from "skarvel::index"
// matches both directives, but the longer one decides and 3 is above warn's 2, so it is dropped.
// The prefix is plain text, not a path segment: "skarvel" also covers "skarvel_x".
bool Filter::enabled(std::string_view target, Level level) const {
  // Two different targets of one length can't both be prefixes of a target, so the
  // longest match is unique.
  const Directive* best = nullptr;
  for (const Directive& d : directives_)
    if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) best = &d;
  return best && level != Level::Off && level <= best->level;
}

// ---- fields and colour ----

Field field(std::string name, std::string_view text) { return {std::move(name), quoted(text)}; }
Field field(std::string name, int64_t v) { return {std::move(name), fmt::to_string(v)}; }
Field field(std::string name, uint64_t v) { return {std::move(name), fmt::to_string(v)}; }

// An empty NO_COLOR, or one that isn't valid UTF-8, counts as not set.
bool colour_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  return !(v && *v && is_valid_utf8(v));
}

// ---- the line ----

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

void styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
  if (colour) out += style;
  out += text;
  if (colour) out += kReset;
}

// Labels are padded to five characters so that the text after them lines up.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

// Takes UTC microseconds: 1500000 gives 1970-01-01T00:00:01.500000Z. A negative value, which
// now_micros returns when the clock can't be read, gives the placeholder.
std::string timestamp(int64_t micros) {
  if (micros < 0) return "<unknown time>";
  const time_t secs = static_cast<time_t>(micros / 1'000'000);
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1'000'000);
}

}  // namespace

std::string format_line(int64_t micros_since_epoch, Level level, const std::vector<std::string>& spans,
                        std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool colour) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  styled(out, kDim, timestamp(micros_since_epoch), colour);
  out += ' ';
  styled(out, level_colour(level), level_label(level), colour);
  out += ' ';
  // A span such as "batch{id=3}" is split at the first brace, so the name is bold and its fields
  // plain. With no brace, substr takes the whole string.
  for (const std::string& span : spans) {
    const std::string_view s = span;
    const size_t brace = s.find('{');
    styled(out, kBold, s.substr(0, brace), colour);
    if (brace != std::string_view::npos) out += s.substr(brace);
    out += ':';
  }
  if (!spans.empty()) out += ' ';
  if (colour) out += kDim;
  out += target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += message;
  for (const Field& f : fields) {
    out += ' ';
    styled(out, kItalic, f.name, colour);
    styled(out, kDim, "=", colour);
    out += f.value;
  }
  out += '\n';
  return out;
}

// ---- output ----

namespace {

struct Installed {
  Filter filter;
  bool colour;
};
// Set once and never freed: the logger lives as long as the process.
std::atomic<const Installed*> g_installed{nullptr};

// Spans are kept per thread, so a line shows those open on the thread that logs it and work handed
// to another thread doesn't carry them along.
thread_local std::vector<std::string> t_spans;

// Function-local so that prints from static initialisers find it constructed.
// It guards no field: it keeps whole lines from interleaving on standard output.
Mutex& stdout_mutex() {
  static Mutex m;
  return m;
}

// 0, or the errno of the write that failed (base/file_sync.h's write_all).
int locked_write_stdout(std::string_view bytes) {
  MutexLock lock(stdout_mutex());
  return write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

// The note goes straight to standard error rather than through emit, which would try the failing
// output again. A failure to write the note is ignored.
void write_line(std::string_view line) {
  if (int err = locked_write_stdout(line); err != 0) {
    // The line is lost; say so where the user may still see it, and carry on.
    const std::string note = fmt::format("a log line could not be written to standard output and is lost: {}\n",
                                         Error::from_errno(err).message());
    (void)write_all(STDERR_FILENO, note.data(), note.size());
  }
}

int64_t now_micros() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}

}  // namespace

// Takes the same lock as the log lines, so printed text and log lines don't cut into each other. A
// write error is dropped.
void write_stdout(std::string_view bytes) { (void)locked_write_stdout(bytes); }

Status setup(std::string_view directives, bool colour) {
  // Parsed before anything is published, so bad directives leave the logger uninstalled.
  auto filter = Filter::parse(directives);
  if (!filter) return Error("invalid log directives", std::move(filter).error());
  const Level max = filter->max_level();
  auto* installed = new Installed{std::move(*filter), colour};
  const Installed* expected = nullptr;
  // The exchange succeeds for one caller only; a second setup frees its own copy and fails hard
  // instead of replacing a filter other threads may be reading.
  if (!g_installed.compare_exchange_strong(expected, installed, std::memory_order_acq_rel)) {
    delete installed;
    invariant_failed("Unable to install global subscriber");
  }
  // Published after the filter, so a site that sees the level also finds the filter.
  g_max_level.store(static_cast<uint8_t>(max), std::memory_order_release);
  // The search engine's lines, under their "skarvel::..." targets, go through the same filter.
  skarvel::install_log_sink(skarvel_sink());
  return {};
}

skarvel::LogSink skarvel_sink() {
  skarvel::LogSink sink;
  sink.enabled = [](skarvel::LogLevel level, std::string_view target) {
    const Installed* installed = g_installed.load(std::memory_order_acquire);
    // The cast needs the engine's level numbers to equal those of Level.
    return installed != nullptr && installed->filter.enabled(target, static_cast<Level>(level));
  };
  sink.write = [](skarvel::LogLevel level, std::string_view target, std::string_view message) {
    // target is a view that may not end in a null character, while emit wants a C string, hence
    // the copy.
    emit(static_cast<Level>(level), std::string(target).c_str(), message);
  };
  return sink;
}

// A cache slot holds 0 for not asked yet, 1 for off and 2 for on. Relaxed order is enough because
// the installed filter doesn't change: threads that race here work out and store the same answer.
bool Site::enabled(Level level) {
  const auto i = static_cast<size_t>(level);
  if (i == 0 || i >= std::size(cache_)) return false;
  if (uint8_t c = cache_[i].load(std::memory_order_relaxed); c != 0) return c == 2;
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  if (!installed) return false;  // not cached: set-up is still to come
  const bool on = installed->filter.enabled(target_, level);
  cache_[i].store(on ? 2 : 1, std::memory_order_relaxed);
  return on;
}

// The filter is asked here as well, since callers such as the engine's sink come without a Site.
void emit(Level level, const char* target, std::string_view message, const std::vector<Field>& fields) {
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  if (!installed || !installed->filter.enabled(target, level)) return;
  write_line(format_line(now_micros(), level, t_spans, target, message, fields, installed->colour));
}

// Spans must end in reverse order on the thread that opened them, because the destructor removes
// whichever is last.
Span::Span(std::string name_and_fields) { t_spans.push_back(std::move(name_and_fields)); }
Span::~Span() { t_spans.pop_back(); }

}  // namespace kavro::log
