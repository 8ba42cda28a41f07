// TOML documents from arbitrary bytes: the reader never crashes; a refusal is
// the laid-out message, its reason on one line; every position it keeps lies
// in the text; and a document it reads, written back, reads as the same tree,
// which the writer then writes the same again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "toml/toml.h"

namespace {

using namespace kavro::toml;

void require(bool ok) {
  if (!ok) std::abort();
}

bool same(const Value& a, const Value& b);

bool same(const Table& a, const Table& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || !same(i->second.value, j->second.value)) return false;
  return true;
}

bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::String:
    case Kind::OffsetDateTime:
    case Kind::LocalDateTime:
    case Kind::LocalDate:
    case Kind::LocalTime: return a.as_string() == b.as_string();
    case Kind::Integer:
      return a.as_integer().negative == b.as_integer().negative &&
             a.as_integer().magnitude == b.as_integer().magnitude;
    case Kind::Float: {
      const double x = a.as_float(), y = b.as_float();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Kind::Boolean: return a.as_bool() == b.as_bool();
    case Kind::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case Kind::Table: return same(a.as_table(), b.as_table());
  }
  return false;
}

void check_position(const Position& p, std::string_view text) {
  require(p.line >= 1 && p.column >= 1 && p.offset <= text.size());
}

void check_positions(const Value& v, std::string_view text) {
  check_position(v.position(), text);
  if (v.kind() == Kind::Array) {
    for (const Value& item : v.as_array()) check_positions(item, text);
  } else if (v.kind() == Kind::Table) {
    for (const auto& [key, entry] : v.as_table()) {
      check_position(entry.key_position, text);
      check_positions(entry.value, text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = parse(text);
  if (!doc) {
    const std::string& m = doc.error().message();
    // The place, the gutter, the line, the caret, the reason: one line each.
    require(m.starts_with("TOML parse error at line ") && std::count(m.begin(), m.end(), '\n') == 4);
    return 0;
  }
  for (const auto& [key, entry] : *doc) {
    check_position(entry.key_position, text);
    check_positions(entry.value, text);
  }
  const std::string written = write(*doc);
  auto again = parse(written);
  require(again.ok() && same(*again, *doc));
  require(write(*again) == written);
  return 0;
}
