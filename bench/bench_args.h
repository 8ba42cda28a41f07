// The command line of the hand-run benchmarks: "--name value" options with
// defaults (whole numbers, reals, texts, comma lists), flags, and --help
// listing them. What it can't take (an unknown option, a missing value, a
// value out of its range) is one line on stderr and exit 2, so that a typo
// never runs an hour-long benchmark with a default it didn't mean.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::bench {

class Args {
 public:
  // `program` names the binary in --help and in every error line; `about`
  // is --help's line under the usage.
  Args(std::string program, std::string about) : program_(std::move(program)), about_(std::move(about)) {}

  // Each option below writes *out only when given; what *out holds when it
  // is registered is the default --help shows, unless `shown` says it (for a
  // default worked out later, or one that is no number).

  Args& flag(std::string name, bool* out, std::string help) {
    return add(std::move(name), "", std::move(help), "", [out](std::string_view) -> std::optional<std::string> {
      *out = true;
      return std::nullopt;
    });
  }

  // A decimal whole number from `min` to `max` (and within T): no sign, no
  // other base, nothing after it.
  template <std::integral T>
  Args& integer(std::string name, T* out, std::string help, uint64_t min = 0,
                uint64_t max = std::numeric_limits<uint64_t>::max(), std::string shown = "") {
    max = std::min<uint64_t>(max, static_cast<uint64_t>(std::numeric_limits<T>::max()));
    if (shown.empty()) shown = std::to_string(*out);
    return add(std::move(name), "N", std::move(help), std::move(shown),
               [out, min, max](std::string_view v) -> std::optional<std::string> {
                 const std::optional<uint64_t> n = whole(v, min, max);
                 if (!n) return "takes a whole number" + bounds_text(min, max);
                 *out = static_cast<T>(*n);
                 return std::nullopt;
               });
  }

  // A finite decimal number of at least `min`.
  Args& real(std::string name, double* out, std::string help, double min, std::string shown = "") {
    if (shown.empty()) shown = fmt_real(*out);
    return add(std::move(name), "X", std::move(help), std::move(shown),
               [out, min](std::string_view v) -> std::optional<std::string> {
                 double x = NAN;
                 const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
                 if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(x) || x < min)
                   return "takes a number of at least " + fmt_real(min);
                 *out = x;
                 return std::nullopt;
               });
  }

  // Any text, or with `allowed` one of those.
  template <typename S>
  Args& text(std::string name, S* out, std::string help, std::vector<std::string> allowed = {},
             std::string shown = "") {
    if (shown.empty()) shown = std::string(*out);
    std::string value_name = allowed.empty() ? "TEXT" : joined(allowed, "|");
    return add(std::move(name), std::move(value_name), std::move(help), std::move(shown),
               [out, allowed = std::move(allowed)](std::string_view v) -> std::optional<std::string> {
                 if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), v) == allowed.end())
                   return "takes one of " + joined(allowed, ", ");
                 *out = S(std::string(v));
                 return std::nullopt;
               });
  }

  // Whole numbers from `min` to `max`, separated by commas; the list given
  // replaces the default.
  template <std::integral T>
  Args& integers(std::string name, std::vector<T>* out, std::string help, uint64_t min = 0,
                 uint64_t max = std::numeric_limits<uint64_t>::max(), std::string shown = "") {
    max = std::min<uint64_t>(max, static_cast<uint64_t>(std::numeric_limits<T>::max()));
    if (shown.empty()) {
      std::vector<std::string> items;
      for (T n : *out) items.push_back(std::to_string(n));
      shown = joined(items, ",");
    }
    return add(std::move(name), "N,N...", std::move(help), std::move(shown),
               [out, min, max](std::string_view v) -> std::optional<std::string> {
                 std::vector<T> got;
                 for (std::string_view item : items_of(v)) {
                   const std::optional<uint64_t> n = whole(item, min, max);
                   if (!n) return "takes whole numbers" + bounds_text(min, max) + " separated by commas";
                   got.push_back(static_cast<T>(*n));
                 }
                 *out = std::move(got);
                 return std::nullopt;
               });
  }

  // Names out of `allowed`, separated by commas, into a set or vector; the
  // list given replaces the default.
  template <typename C>
  Args& names(std::string name, C* out, std::string help, std::vector<std::string> allowed) {
    std::vector<std::string> items(out->begin(), out->end());
    std::string shown = joined(items, ",");
    std::string value_name = joined(allowed, ",");
    return add(std::move(name), std::move(value_name), std::move(help), std::move(shown),
               [out, allowed = std::move(allowed)](std::string_view v) -> std::optional<std::string> {
                 C got;
                 for (std::string_view item : items_of(v)) {
                   if (std::find(allowed.begin(), allowed.end(), item) == allowed.end())
                     return "takes names out of " + joined(allowed, ",");
                   got.insert(got.end(), std::string(item));
                 }
                 *out = std::move(got);
                 return std::nullopt;
               });
  }

  // Reads argv[first..argc): --help prints the options and exits 0.
  void parse(int argc, char** argv, int first = 1) {
    for (int i = first; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a == "--help") {
        print_help();
        std::exit(0);
      }
      const auto it = std::find_if(options_.begin(), options_.end(), [&](const Option& o) { return o.name == a; });
      if (it == options_.end())
        fail(std::string(a.starts_with("--") ? "unknown option " : "unexpected argument ") + std::string(a) +
             " (--help lists the options)");
      std::string_view value;
      if (!it->value_name.empty()) {
        if (i + 1 >= argc) fail(it->name + " wants a value");
        value = argv[++i];
      }
      if (std::optional<std::string> why = it->take(value))
        fail(it->name + " " + *why + ", not \"" + std::string(value) + "\"");
    }
  }

  // A check of the benchmark's own on what was read, reported as the
  // parser's own errors are.
  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), why.c_str());
    std::exit(2);
  }

 private:
  struct Option {
    std::string name;        // "--events"
    std::string value_name;  // "N"; empty for a flag
    std::string help;
    std::string shown;  // the default as --help shows it
    // Takes a value, or says what the option takes.
    std::function<std::optional<std::string>(std::string_view)> take;
  };

  Args& add(std::string name, std::string value_name, std::string help, std::string shown,
            std::function<std::optional<std::string>(std::string_view)> take) {
    options_.push_back({std::move(name), std::move(value_name), std::move(help), std::move(shown), std::move(take)});
    return *this;
  }

  void print_help() const {
    std::printf("usage: %s [options]\n%s\n", program_.c_str(), about_.c_str());
    std::vector<std::string> left;
    size_t width = 0;
    for (const Option& o : options_) {
      left.push_back(o.value_name.empty() ? o.name : o.name + " " + o.value_name);
      width = std::max(width, left.back().size());
    }
    for (size_t i = 0; i < options_.size(); ++i) {
      const Option& o = options_[i];
      std::printf("  %-*s  %s", static_cast<int>(width), left[i].c_str(), o.help.c_str());
      if (!o.value_name.empty()) std::printf(" (default %s)", o.shown.empty() ? "none" : o.shown.c_str());
      std::printf("\n");
    }
    std::printf("  %-*s  %s\n", static_cast<int>(width), "--help", "this list");
  }

  static std::optional<uint64_t> whole(std::string_view v, uint64_t min, uint64_t max) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < min || n > max) return std::nullopt;
    return n;
  }

  static std::string bounds_text(uint64_t min, uint64_t max) {
    if (max == std::numeric_limits<uint64_t>::max()) return min > 0 ? " of at least " + std::to_string(min) : "";
    return " from " + std::to_string(min) + " to " + std::to_string(max);
  }

  static std::vector<std::string_view> items_of(std::string_view v) {
    std::vector<std::string_view> out;
    for (size_t at = 0;;) {
      const size_t comma = v.find(',', at);
      out.push_back(v.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) return out;
      at = comma + 1;
    }
  }

  static std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += sep;
      out += items[i];
    }
    return out;
  }

  static std::string fmt_real(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
  }

  std::string program_;
  std::string about_;
  std::vector<Option> options_;
};

}  // namespace kavro::bench
