#include "skarvel/src/indexer/json_term_writer.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "skarvel/src/schema/term.h"

namespace skarvel {
namespace {

constexpr int64_t kJsonNanosPerSecond = 1'000'000'000;
// 2^63 and 2^64, exact as doubles.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

std::array<uint8_t, 9> coded(TermType code, uint64_t v) {
  std::array<uint8_t, 9> out{};
  out[0] = static_cast<uint8_t>(code);
  for (size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  return out;
}

// An integral double as an "i" term within [-2^63, 2^63], a "u" term within
// (2^63, 2^64], each saturated at its type's largest value; else an "f".
std::array<uint8_t, 9> f64_term(double v) {
  if (v != std::trunc(v)) return coded(TermType::F64, f64_to_u64(v));
  if (std::fabs(v) <= kTwoPow63) {
    const int64_t i = v >= kTwoPow63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
    return coded(TermType::I64, i64_to_u64(i));
  }
  if (v > 0 && v <= kTwoPow64) {
    const uint64_t u = v >= kTwoPow64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
    return coded(TermType::U64, u);
  }
  return coded(TermType::F64, f64_to_u64(v));
}

void append_path_id(IndexingTerm& term, uint32_t id) {
  const std::array<uint8_t, 4> be{static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                  static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  term.append(be);
}

}  // namespace

std::optional<std::array<uint8_t, 9>> json_leaf_term_bytes(const ValueView& value) {
  switch (value.type()) {
    case ValueTypeId::U64: {
      const uint64_t v = value.as_u64();
      if (v < (uint64_t{1} << 63)) return coded(TermType::I64, i64_to_u64(static_cast<int64_t>(v)));
      return coded(TermType::U64, v);
    }
    case ValueTypeId::I64: return coded(TermType::I64, i64_to_u64(value.as_i64()));
    case ValueTypeId::F64: {
      const double v = value.as_f64();
      if (!std::isfinite(v)) return std::nullopt;
      return f64_term(v);
    }
    case ValueTypeId::Date:
      return coded(TermType::Date, i64_to_u64(value.as_date() / kJsonNanosPerSecond * kJsonNanosPerSecond));
    case ValueTypeId::Bool: return coded(TermType::Bool, value.as_bool() ? 1 : 0);
    default: invariant_failed("json_leaf_term_bytes: a leaf without a fixed-width JSON term");
  }
}

void index_json_value(DocId doc, const ValueView& value, TextAnalyzer& analyzer, IndexingTerm& term,
                      JsonPathWriter& path, PostingsWriter& writer, IndexingContext& ctx, JsonPositions& positions) {
  const size_t prefix_len = term.len();
  // For each container entered on the way to the current value, whether
  // its step pushed a key onto the path.
  std::vector<bool> pushed;
  ValueWalk walk(value);
  while (std::optional<ValueWalk::Step> step = walk.next()) {
    while (pushed.size() >= step->depth && !pushed.empty()) {
      if (pushed.back()) path.pop();
      pushed.pop_back();
    }
    if (step->depth > 0) {
      if (step->key && step->key->find('\0') != std::string_view::npos) {
        // Such a key cannot be written in a dictionary path: the entry is
        // left out, its subtree with it.
        walk.skip_children();
        pushed.push_back(false);
        continue;
      }
      if (step->key) path.push(*step->key);
      pushed.push_back(step->key.has_value());
    }
    const ValueView& leaf = step->value;
    std::optional<std::array<uint8_t, 9>> fixed;
    switch (leaf.type()) {
      case ValueTypeId::U64:
      case ValueTypeId::I64:
      case ValueTypeId::F64:
      case ValueTypeId::Date:
      case ValueTypeId::Bool:
        fixed = json_leaf_term_bytes(leaf);
        if (!fixed) continue;  // NaN or an infinity: its path is not registered either
        break;
      case ValueTypeId::Str: break;
      default: continue;  // null, containers, and the kinds JSON has no term for
    }
    const uint32_t path_id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path.as_str());
    term.truncate(prefix_len);
    append_path_id(term, path_id);
    if (fixed) {
      term.append(*fixed);
      writer.record_term(doc, 0, term.serialized(), ctx);
      continue;
    }
    term.append(std::string_view("s", 1));
    IndexingPosition& position = positions[path_id];
    std::unique_ptr<TokenStream> stream = analyzer.token_stream(leaf.as_str());
    writer.index_text(doc, *stream, term, ctx, position);
  }
  term.truncate(prefix_len);
}

}  // namespace skarvel
