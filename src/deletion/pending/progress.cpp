/*
 * Turns a deletion's progress into compact JSON and reads it back. Both directions share one name
 * table indexed by the stage's enum value, so the writer and the reader must change together.
 * Reading stops at the first error, and from_json reduces that error to no progress at all.
 */
#include "deletion/pending/progress.h"

#include "deletion/pending/json_fields.h"
#include "json/json.h"

namespace kavro {

namespace {

// Indexed by Progress::Kind, so the order must follow the enum's values; reordering either one
// alone would make stored progress resume in the wrong stage.
constexpr std::string_view kNames[] = {"each", "records", "table", "forget"};

void append_optional(std::string& out, const std::optional<uint64_t>& v) {
  if (v) json::append_uint(out, *v);
  else out += "null";
}

Result<Progress> read_progress(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::move(v).error();
  auto top = pending_json::members(*v, "a progress");
  if (!top) return std::move(top).error();
  // Members of no variant are passed over; exactly one variant is named.
  const json::Member* named = nullptr;
  size_t kind = 0;
  // The scan goes on after a match, so that a second stage name is refused rather than ignored.
  for (const json::Member& m : **top) {
    for (size_t k = 0; k < std::size(kNames); ++k) {
      if (m.key != kNames[k]) continue;
      if (named) return Error("a progress names two stages");
      named = &m;
      kind = k;
    }
  }
  if (!named) return Error("a progress names no stage");
  const json::Member& m = *named;
  Progress p;
  p.kind = static_cast<Progress::Kind>(kind);
  auto inner = pending_json::members(m.value, m.key);
  if (!inner) return std::move(inner).error();
  // The three stages other than table share one shape: {"each":{"after":7}} gives after = 7.
  if (p.kind != Progress::Kind::table) {
    auto after = pending_json::need(**inner, "after");
    if (!after) return std::move(after).error();
    auto n = pending_json::optional_u64(**after, "after");
    if (!n) return std::move(n).error();
    p.after = *n;
    return p;
  }
  auto table = pending_json::need(**inner, "table");
  if (!table) return std::move(table).error();
  auto t = pending_json::u64(**table, "table");
  if (!t) return std::move(t).error();
  p.table = *t;
  auto at = pending_json::need(**inner, "at");
  if (!at) return std::move(at).error();
  // Null is the table's start, so `at` stays empty.
  if ((*at)->is_null()) return p;
  if ((*at)->type() != json::Type::Array || (*at)->as_array().size() != 2) return Error("at is not a pair");
  const auto& pair = (*at)->as_array();
  auto key = pending_json::string(pair[0], "at");
  if (!key) return std::move(key).error();
  auto value = pending_json::string(pair[1], "at");
  if (!value) return std::move(value).error();
  // Copies both strings into the result, which outlives the parsed tree `v`.
  p.at.emplace(**key, **value);
  return p;
}

}  // namespace

// Table 2 at key 0a, value ff becomes {"table":{"table":2,"at":["0a","ff"]}}.
std::string Progress::to_json() const {
  std::string out = "{\"";
  out += kNames[static_cast<size_t>(kind)];
  out += "\":{";
  if (kind == Kind::table) {
    out += "\"table\":";
    json::append_uint(out, table);
    out += ",\"at\":";
    if (at) {
      out += '[';
      json::append_string(out, at->first);
      out += ',';
      json::append_string(out, at->second);
      out += ']';
    } else {
      out += "null";
    }
  } else {
    out += "\"after\":";
    append_optional(out, after);
  }
  out += "}}";
  return out;
}

std::optional<Progress> Progress::from_json(std::string_view text) {
  auto p = read_progress(text);
  if (!p) return std::nullopt;
  return std::move(p).value();
}

}  // namespace kavro
