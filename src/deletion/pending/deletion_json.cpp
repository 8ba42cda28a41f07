/*
 * Turns a queued deletion's Spec into JSON text and reads that text back. Writing appends to one
 * string: spec_to_json puts down the watermark, then the append_target overload for the target's
 * type adds its member. Reading parses the whole text, finds the one member that names a target
 * and hands its value to the reader for that kind, which returns a complete target or the first
 * error. The two directions spell the member names separately, so a name changed in one must
 * change in the other.
 */
#include "deletion/pending/deletion_json.h"

#include <fmt/format.h>

#include "base/text.h"
#include "deletion/pending/json_fields.h"
#include "json/json.h"

namespace kavro {

namespace {

namespace pj = pending_json;

void append_hex_string(std::string& out, const uint8_t* data, size_t n) {
  out += '"';
  append_hex(out, data, n);
  out += '"';
}

// The filter goes out as a JSON string holding its own text, not as a nested object, so
// FilterTarget::parse gets the same text back. An absent bound is written as null, which
// read_filter takes the same as a missing member.
void append_target(std::string& out, const FilterTarget& t) {
  out += "\"filter\":{\"filter\":";
  json::append_string(out, t.text);
  out += ",\"until\":";
  if (t.until) json::append_uint(out, *t.until);
  else out += "null";
  out += '}';
}
void append_target(std::string& out, const SeqsTarget&) { out += "\"seqs\":null"; }
void append_target(std::string& out, const DeletionTarget& t) {
  out += "\"deletion\":{\"author\":";
  append_hex_string(out, t.author.data(), 32);
  out += ",\"ids\":[";
  for (size_t i = 0; i < t.ids.size(); ++i) {
    if (i) out += ',';
    append_hex_string(out, t.ids[i].data(), 32);
  }
  out += "],\"addresses\":[";
  for (size_t i = 0; i < t.addresses.size(); ++i) {
    if (i) out += ',';
    append_hex_string(out, reinterpret_cast<const uint8_t*>(t.addresses[i].data()), t.addresses[i].size());
  }
  out += "],\"until\":";
  json::append_uint(out, t.until);
  out += '}';
}
void append_target(std::string& out, const VanishTarget& t) {
  out += "\"vanish\":{\"author\":";
  append_hex_string(out, t.author.data(), 32);
  out += ",\"until\":";
  json::append_uint(out, t.until);
  out += '}';
}

Result<Bytes32> key32(const json::Value& v, std::string_view key) {
  auto s = pj::string(v, key);
  if (!s) return std::move(s).error();
  auto bytes = parse_hex32(**s);
  if (!bytes) return Error("not 32 bytes of hex");
  return *bytes;
}

Result<const std::vector<json::Value>*> array(const json::Value& v, std::string_view key) {
  if (v.type() != json::Type::Array) return json::invalid_type(v, fmt::format("{} as a sequence", key));
  return &v.as_array();
}

// The named members of a target object, each required.
template <size_t N>
Result<std::array<const json::Value*, N>> fields(const json::Value& v, std::string_view what,
                                                const std::array<std::string_view, N>& names) {
  // Results follow the order of `names`, not of the JSON, so callers index them by position: for
  // author and until, [1] is until even when it was written first. The pointers lead into v, which
  // must outlive them.
  auto m = pj::members(v, what);
  if (!m) return std::move(m).error();
  std::array<const json::Value*, N> out{};
  for (size_t i = 0; i < N; ++i) {
    auto f = pj::need(**m, names[i]);
    if (!f) return std::move(f).error();
    out[i] = *f;
  }
  return out;
}

Result<SpecTarget> read_filter(const json::Value& v, const std::vector<std::string>& indexed_tags) {
  auto m = pj::members(v, "filter");
  if (!m) return std::move(m).error();
  auto text = pj::need(**m, "filter");
  if (!text) return std::move(text).error();
  auto s = pj::string(**text, "filter");
  if (!s) return std::move(s).error();
  std::optional<uint32_t> until;
  if (const json::Value* u = pj::find(**m, "until"); u && !u->is_null()) {
    auto n = pj::u32(*u, "until");
    if (!n) return std::move(n).error();
    until = *n;
  }
  // The stored text is parsed anew against the indexed_tags passed in, so a filter can be refused
  // here. A bound replaces the filter's own until; with a bound of 50 and a since of 100 the
  // filter is marked as never matching.
  auto t = FilterTarget::parse(**s, until, indexed_tags);
  if (!t) return std::move(t).error();
  return SpecTarget(std::move(t).value());
}

Result<SpecTarget> read_deletion(const json::Value& v) {
  auto f = fields<4>(v, "deletion", {"author", "ids", "addresses", "until"});
  if (!f) return std::move(f).error();
  DeletionTarget t;
  auto author = key32(*(*f)[0], "author");
  if (!author) return std::move(author).error();
  t.author = *author;
  auto ids = array(*(*f)[1], "ids");
  if (!ids) return std::move(ids).error();
  // Ids and addresses keep the order they were stored in. The matcher looks both up by binary
  // search, so they have to be sorted already when the spec is written.
  for (const json::Value& id : **ids) {
    auto k = key32(id, "ids");
    if (!k) return std::move(k).error();
    t.ids.push_back(*k);
  }
  auto addresses = array(*(*f)[2], "addresses");
  if (!addresses) return std::move(addresses).error();
  for (const json::Value& a : **addresses) {
    auto s = pj::string(a, "addresses");
    if (!s) return std::move(s).error();
    auto bytes = parse_hex(**s);
    if (!bytes) return Error(fmt::format("invalid hex in an address: {}", quoted(**s)));
    t.addresses.push_back(std::move(*bytes));
  }
  auto until = pj::u32(*(*f)[3], "until");
  if (!until) return std::move(until).error();
  t.until = *until;
  return SpecTarget(std::move(t));
}

Result<SpecTarget> read_vanish(const json::Value& v) {
  auto f = fields<2>(v, "vanish", {"author", "until"});
  if (!f) return std::move(f).error();
  VanishTarget t;
  auto author = key32(*(*f)[0], "author");
  if (!author) return std::move(author).error();
  t.author = *author;
  auto until = pj::u32(*(*f)[1], "until");
  if (!until) return std::move(until).error();
  t.until = *until;
  return SpecTarget(t);
}

}  // namespace

std::string spec_to_json(const Spec& spec) {
  std::string out = "{\"watermark\":";
  json::append_uint(out, spec.watermark);
  out += ',';
  // A watermark of 7 with a picked set comes out as {"watermark":7,"seqs":null}.
  std::visit([&](const auto& t) { append_target(out, t); }, spec.target);
  out += '}';
  return out;
}

Result<StoredSpec> spec_from_json(std::string_view text, const std::vector<std::string>& indexed_tags) {
  auto v = json::parse(text);
  if (!v) return std::move(v).error();
  auto m = pj::members(*v, "a spec");
  if (!m) return std::move(m).error();
  StoredSpec out;
  auto watermark = pj::need(**m, "watermark");
  if (!watermark) return std::move(watermark).error();
  auto w = pj::u64(**watermark, "watermark");
  if (!w) return std::move(w).error();
  out.watermark = *w;
  const json::Member* target = nullptr;
  // A repeated name was already refused by members, so a second hit here is another kind of
  // target, such as "filter" beside "vanish".
  for (const json::Member& member : **m) {
    if (member.key != "filter" && member.key != "seqs" && member.key != "deletion" && member.key != "vanish")
      continue;
    if (target) return Error("a spec names two targets");
    target = &member;
  }
  if (!target) return Error("a spec names no target");
  Result<SpecTarget> t = Error("");
  if (target->key == "filter") {
    t = read_filter(target->value, indexed_tags);
  } else if (target->key == "seqs") {
    // The member's value isn't looked at. Matching reads through the target's seqs, so the set has
    // to be put in before the spec is asked about a record.
    t = SpecTarget(SeqsTarget{});
  } else if (target->key == "deletion") {
    t = read_deletion(target->value);
  } else {
    // Only "vanish" is left: a name added to the loop above without its own branch would be read
    // as a request to vanish.
    t = read_vanish(target->value);
  }
  if (!t) return std::move(t).error();
  out.target = std::move(t).value();
  return out;
}

}  // namespace kavro
