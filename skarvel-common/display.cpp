/*
 * Builds display texts for byte counts, dates, floating-point numbers and quoted strings. Dates
 * are split into days and seconds with floor division, so times before 1970 come out right. Both
 * float widths share one template, which keeps each type's own shortest digits.
 */
#include "skarvel-common/display.h"

#include <cmath>

#include <fmt/format.h>

#include "skarvel-common/error.h"

namespace skarvel {

std::string format_byte_count(uint64_t bytes) {
  struct Unit {
    double divisor;
    const char* name;
  };
  // Ordered from the largest, so the first unit reached wins: 1500 passes over MB and gives 1.50
  // KB.
  static constexpr Unit kUnits[] = {{1e15, "PB"}, {1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"}};
  const auto v = static_cast<double>(bytes);
  for (const Unit& u : kUnits)
    if (v >= u.divisor) return fmt::format("{:.2f} {}", v / u.divisor, u.name);
  return fmt::format("{} B", bytes);
}

namespace {

// Year, month and day of a count of days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, which puts the leap day at the end of a year. Day 0 becomes 719468:
  // era 4, year 369 of it, day 306, so month index 10, which is January, and the year moves on by
  // one to 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::string format_datetime(int64_t nanos) {
  // Floor division by hand: secs * 10^9 itself overflows at the type's ends.
  int64_t rem = nanos % 1000000000;
  int64_t secs = nanos / 1000000000;
  // The remainder takes the sign of nanos, so -1 becomes second -1 with 999999999 nanoseconds and
  // shows as 1969-12-31T23:59:59.999999999Z.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  const auto frac = static_cast<uint32_t>(rem);
  const int64_t days = floor_div(secs, 86400);
  const int64_t in_day = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, in_day / 3600, in_day / 60 % 60,
                                in_day % 60);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 gives 005. The non-zero test above
    // guarantees a digit that stops the trimming.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

namespace {
template <typename F>
std::string format_float(F f) {
  // NaN and the infinities return early, or the whole-number step below would append .0 to them.
  if (f != f) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", f);
  if (auto plus = s.find("e+"); plus != std::string::npos) s.erase(plus + 1, 1);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string format_f64(double f) { return format_float(f); }
std::string format_f32(float f) { return format_float(f); }

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence_len(text, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      // Only one byte is escaped before decoding resumes, so valid text right after a bad byte is
      // still shown raw.
      ++i;
      continue;
    }
    if (n == 1) {
      const auto c = static_cast<unsigned char>(text[i]);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
          else out += static_cast<char>(c);
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace skarvel
