/*
 * Turns requests and replies into one-line JSON and back, and reads such lines off a file
 * descriptor. Writing appends the text piece by piece in a fixed field order. Reading parses the
 * whole line, takes the single key as the tag and hands its value to the code for that variant,
 * where the first error ends the work. For raw input, a buffer is filled from the descriptor, cut
 * at the line feed or the limit, and the finished line is checked for length before UTF-8.
 */
#include "control/protocol.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "json/json.h"
#include "runtime/runtime.h"

namespace kavro::control {

namespace {

// ---- writing ----

void append_field(std::string& out, std::string_view key) {
  // The last character tells whether the key is the first of its object: right after `{` no comma
  // is due, after a value such as `null` one is. `out` must not be empty, as its last character is
  // read.
  if (out.back() != '{') out += ',';
  json::append_string(out, key);
  out += ':';
}

void append_duration(std::string& out, const WireDuration& d) {
  out += "{\"secs\":";
  json::append_uint(out, d.secs);
  out += ",\"nanos\":";
  json::append_uint(out, d.nanos);
  out += '}';
}

void append_tally(std::string& out, const Tally& t) {
  out += "{\"stored\":";
  json::append_uint(out, t.stored);
  out += ",\"archived\":";
  json::append_uint(out, t.archived);
  out += ",\"duplicate\":";
  json::append_uint(out, t.duplicate);
  out += ",\"refused\":{";
  bool first = true;
  // The map iterates in key order, so equal tallies give the same text. With no reasons the loop
  // adds nothing and `"refused":{}` is written.
  for (const auto& [reason, n] : t.refused) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, reason);
    out += ':';
    json::append_uint(out, n);
  }
  // Closes `refused` and then the tally itself.
  out += "}}";
}

void append_repacked(std::string& out, const Repacked& r) {
  out += "{\"tables\":[";
  // Each table is an array of two, as in `["a",5]`, not a member of an object, so the order of the
  // tables is kept and a name may repeat. repacked_from accepts exactly this shape.
  for (size_t i = 0; i < r.tables.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json::append_string(out, r.tables[i].first);
    out += ',';
    json::append_uint(out, r.tables[i].second);
    out += ']';
  }
  out += "],\"before\":";
  json::append_uint(out, r.before);
  out += ",\"after\":";
  json::append_uint(out, r.after);
  out += ",\"elapsed\":";
  append_duration(out, r.elapsed);
  out += ",\"paused\":";
  append_duration(out, r.paused);
  out += '}';
}

// ---- reading ----

// An object's members picked by name: each of `names` found at most once,
// nullptr where missing. No key may be given twice, known or not; other keys
// are skipped, or refused when `only_these`.
template <size_t N>
Result<std::array<const json::Value*, N>> pick_fields(const json::Value& v, const std::array<std::string_view, N>& names,
                                                      bool only_these = false) {
  // The pointers returned lead into `v`, so the caller must keep the parsed value alive while it
  // uses them.
  if (v.type() != json::Type::Object) return json::invalid_type(v, "a map");
  std::array<const json::Value*, N> found{};
  std::set<std::string_view> seen;
  for (const json::Member& m : v.as_object()) {
    // Tested before the lookup, so that a repeated key is refused even where a single unknown one
    // would be skipped.
    if (!seen.insert(m.key).second) return Error(fmt::format("duplicate field `{}`", m.key));
    auto at = std::find(names.begin(), names.end(), m.key);
    if (at != names.end()) {
      // A name's place in `names` is its slot in the result: with `secs`, `nanos` the value of
      // `nanos` lands in slot 1, whatever the order in the line.
      found[at - names.begin()] = &m.value;
    } else if (only_these) {
      return Error(fmt::format("unknown field `{}`", m.key));
    }
  }
  return found;
}

Error missing(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

// A null pointer is how pick_fields reports a missing field. A number the parser holds as any kind
// but Uint is refused, not converted.
Result<uint64_t> read_u64(const json::Value* v, std::string_view name) {
  if (!v) return missing(name);
  if (v->type() != json::Type::Number || v->as_number().kind != json::Number::Kind::Uint)
    return json::invalid_type(*v, "u64");
  return v->as_number().u;
}

Result<bool> read_bool(const json::Value* v, std::string_view name) {
  if (!v) return missing(name);
  if (v->type() != json::Type::Bool) return json::invalid_type(*v, "a boolean");
  return v->as_bool();
}

Result<std::string> read_string(const json::Value* v, std::string_view name) {
  if (!v) return missing(name);
  if (v->type() != json::Type::String) return json::invalid_type(*v, "a string");
  return v->as_string();
}

// The one member of an externally tagged object: its tag and value.
Result<const json::Member*> only_member(const json::Value& v, std::string_view what) {
  if (v.type() != json::Type::Object) return json::invalid_type(v, fmt::format("a {}", what));
  const auto& members = v.as_object();
  // Refuses the empty object as well, so there is a member for front() to return.
  if (members.size() != 1)
    return Error(fmt::format("a {} is an object of one key, not {}", what, members.size()));
  return &members.front();
}

Error unknown_variant(std::string_view tag, std::string_view expected) {
  return Error(fmt::format("unknown variant `{}`, expected one of {}", tag, expected));
}

// The indexes into `f` below follow the order of the names given to pick_fields, so the two must
// change together. Unknown fields pass, since `only_these` is left false.
Result<Request> request_from(const json::Value& v) {
  auto member = only_member(v, "request");
  if (!member) return std::move(member).error();
  const std::string& tag = (*member)->key;
  const json::Value& body = (*member)->value;
  if (tag == "delete") {
    auto f = pick_fields(body, std::array<std::string_view, 3>{"filter", "age", "ids"});
    if (!f) return std::move(f).error();
    Request::Delete d;
    // Missing and null both leave the filter unset, while an empty string is kept as a filter that
    // was given.
    if (const json::Value* filter = (*f)[0]; filter && !filter->is_null()) {
      auto text = read_string(filter, "filter");
      if (!text) return std::move(text).error();
      d.filter = std::move(text).value();
    }
    if (const json::Value* age = (*f)[1]; age && !age->is_null()) {
      auto n = read_u64(age, "age");
      if (!n) return std::move(n).error();
      d.age = *n;
    }
    // Unlike the two fields above, null isn't taken as absent here: it fails as not being a
    // boolean.
    if ((*f)[2]) {
      auto ids = read_bool((*f)[2], "ids");
      if (!ids) return std::move(ids).error();
      d.ids = *ids;
    }
    return Request{d};
  }
  if (tag == "cancel") {
    auto f = pick_fields(body, std::array<std::string_view, 1>{"id"});
    if (!f) return std::move(f).error();
    auto id = read_u64((*f)[0], "id");
    if (!id) return std::move(id).error();
    return Request{Request::Cancel{*id}};
  }
  if (tag == "import") {
    auto f = pick_fields(body, std::array<std::string_view, 1>{"verify"});
    if (!f) return std::move(f).error();
    auto verify = read_bool((*f)[0], "verify");
    if (!verify) return std::move(verify).error();
    return Request{Request::Import{*verify}};
  }
  if (tag == "repack") {
    auto f = pick_fields(body, std::array<std::string_view, 2>{"bodies", "threads"});
    if (!f) return std::move(f).error();
    auto bodies = read_bool((*f)[0], "bodies");
    if (!bodies) return std::move(bodies).error();
    auto threads = read_u64((*f)[1], "threads");
    if (!threads) return std::move(threads).error();
    // Clamped while decoding, so the request holds a count within this machine's own bound
    // whatever number the client sent.
    return Request{Request::Repack{*bodies, clamp_repack_threads(*threads)}};
  }
  return unknown_variant(tag, "`delete`, `cancel`, `import`, `repack`");
}

// The strict one among the readers: a key other than `secs` and `nanos` is an error here, where
// the enclosing object would skip it.
Result<WireDuration> duration_from(const json::Value* v, std::string_view name) {
  if (!v) return missing(name);
  auto f = pick_fields(*v, std::array<std::string_view, 2>{"secs", "nanos"}, true);
  if (!f) return std::move(f).error();
  auto secs = read_u64((*f)[0], "secs");
  if (!secs) return std::move(secs).error();
  auto nanos = read_u64((*f)[1], "nanos");
  if (!nanos) return std::move(nanos).error();
  // Comes before the cast below: a value under 1000000000 fits in 32 bits, a larger one could be
  // cut to a wrong but plausible number.
  if (*nanos >= 1000000000) return Error(fmt::format("nanos must be below 1000000000, not {}", *nanos));
  return WireDuration{*secs, static_cast<uint32_t>(*nanos)};
}

Result<Tally> tally_from(const json::Value& v) {
  auto f = pick_fields(v, std::array<std::string_view, 4>{"stored", "archived", "duplicate", "refused"});
  if (!f) return std::move(f).error();
  Tally t;
  // Runs in step with `names` and with the first three slots of `f`. A count added to one must go
  // at the same place in all three.
  uint64_t* counts[] = {&t.stored, &t.archived, &t.duplicate};
  const std::string_view names[] = {"stored", "archived", "duplicate"};
  for (size_t i = 0; i < 3; ++i) {
    auto n = read_u64((*f)[i], names[i]);
    if (!n) return std::move(n).error();
    *counts[i] = *n;
  }
  const json::Value* refused = (*f)[3];
  if (!refused) return missing("refused");
  if (refused->type() != json::Type::Object) return json::invalid_type(*refused, "a map");
  // The reasons aren't known beforehand, so pick_fields can't read them. A repeated reason is
  // caught by the failed emplace instead of overwriting the first count.
  for (const json::Member& m : refused->as_object()) {
    auto n = read_u64(&m.value, m.key);
    if (!n) return std::move(n).error();
    if (!t.refused.emplace(m.key, *n).second) return Error(fmt::format("duplicate reason {}", quoted(m.key)));
  }
  return t;
}

Result<Repacked> repacked_from(const json::Value& v) {
  auto f = pick_fields(v, std::array<std::string_view, 5>{"tables", "before", "after", "elapsed", "paused"});
  if (!f) return std::move(f).error();
  Repacked r;
  const json::Value* tables = (*f)[0];
  if (!tables) return missing("tables");
  if (tables->type() != json::Type::Array) return json::invalid_type(*tables, "a sequence");
  for (const json::Value& t : tables->as_array()) {
    if (t.type() != json::Type::Array) return json::invalid_type(t, "a sequence");
    // The length is settled before elements 0 and 1 are touched, so a short array gives an error
    // and not a read past its end.
    if (t.as_array().size() != 2)
      return Error(fmt::format("a table is [name, entries], not {} elements", t.as_array().size()));
    auto name = read_string(&t.as_array()[0], "name");
    if (!name) return std::move(name).error();
    auto entries = read_u64(&t.as_array()[1], "entries");
    if (!entries) return std::move(entries).error();
    r.tables.emplace_back(std::move(name).value(), *entries);
  }
  auto before = read_u64((*f)[1], "before");
  if (!before) return std::move(before).error();
  auto after = read_u64((*f)[2], "after");
  if (!after) return std::move(after).error();
  auto elapsed = duration_from((*f)[3], "elapsed");
  if (!elapsed) return std::move(elapsed).error();
  auto paused = duration_from((*f)[4], "paused");
  if (!paused) return std::move(paused).error();
  r.before = *before;
  r.after = *after;
  r.elapsed = *elapsed;
  r.paused = *paused;
  return r;
}

Result<Reply> reply_from(const json::Value& v) {
  auto member = only_member(v, "reply");
  if (!member) return std::move(member).error();
  const std::string& tag = (*member)->key;
  const json::Value& body = (*member)->value;
  // These two carry a bare number, as in `{"queued":7}`, with no object of fields around it. The
  // tag doubles as the field name for read_u64.
  if (tag == "queued" || tag == "cancelled") {
    auto id = read_u64(&body, tag);
    if (!id) return std::move(id).error();
    if (tag == "queued") return Reply{Reply::Queued{*id}};
    return Reply{Reply::Cancelled{*id}};
  }
  if (tag == "imported") {
    auto t = tally_from(body);
    if (!t) return std::move(t).error();
    return Reply{Reply::Imported{std::move(t).value()}};
  }
  if (tag == "progress" || tag == "error") {
    auto text = read_string(&body, tag);
    if (!text) return std::move(text).error();
    if (tag == "progress") return Reply{Reply::Progress{std::move(text).value()}};
    return Reply{Reply::Error{std::move(text).value()}};
  }
  if (tag == "repacked") {
    auto r = repacked_from(body);
    if (!r) return std::move(r).error();
    return Reply{Reply::Repacked{std::move(r).value()}};
  }
  return unknown_variant(tag, "`queued`, `cancelled`, `imported`, `progress`, `repacked`, `error`");
}

}  // namespace

uint64_t clamp_repack_threads(uint64_t requested) {
  // The smaller of the fixed cap and four a processor: on 2 processors the bound is min(64, 8), so
  // 1000 becomes 8 and 3 stays 3. Zero passes through unchanged.
  const uint64_t most = std::min<uint64_t>(kMaxRepackThreads, 4 * uint64_t{available_parallelism()});
  return std::min(requested, most);
}

std::string Request::to_json() const {
  std::string out;
  out.reserve(128);
  // One overload for each alternative of the variant: std::visit doesn't compile if a new request
  // kind is left without one.
  struct Visitor {
    std::string& out;
    void operator()(const Delete& d) const {
      out += "{\"delete\":{";
      // `filter` and `age` are written even when unset. With only an age of 3600 the line is
      // `{"delete":{"filter":null,"age":3600}}`.
      append_field(out, "filter");
      if (d.filter) json::append_string(out, *d.filter);
      else out += "null";
      append_field(out, "age");
      if (d.age) json::append_uint(out, *d.age);
      else out += "null";
      // Only when true: a relay reads a missing `ids` as false.
      if (d.ids) out += ",\"ids\":true";
      out += "}}";
    }
    void operator()(const Cancel& c) const {
      out += "{\"cancel\":{\"id\":";
      json::append_uint(out, c.id);
      out += "}}";
    }
    void operator()(const Import& i) const {
      out += i.verify ? "{\"import\":{\"verify\":true}}" : "{\"import\":{\"verify\":false}}";
    }
    void operator()(const Repack& r) const {
      // Writes the thread count as it is held; the decoding end clamps it.
      out += r.bodies ? "{\"repack\":{\"bodies\":true,\"threads\":" : "{\"repack\":{\"bodies\":false,\"threads\":";
      json::append_uint(out, r.threads);
      out += "}}";
    }
  };
  std::visit(Visitor{out}, what);
  return out;
}

Result<Request> decode_request(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return Error("not a request", std::move(v).error());
  // The request owns its strings, so nothing in it points into `v` or `line` once this returns.
  auto r = request_from(*v);
  if (!r) return Error("not a request", std::move(r).error());
  return r;
}

uint64_t Tally::total() const {
  uint64_t n = stored + archived + duplicate;
  // Sums the refusals over all reasons: 5 stored, 2 archived, 1 duplicate and refusals of 3 and 1
  // make 12.
  for (const auto& [reason, count] : refused) n += count;
  return n;
}

// Inside Reply the plain name Error means the reply variant, so the parameter needs its namespace.
// one_line() is used because a reply must fit on a single line.
Reply Reply::failure(const kavro::Error& error) { return Reply{Error{error.one_line()}}; }

std::string Reply::to_json() const {
  std::string out;
  out.reserve(128);
  struct Visitor {
    std::string& out;
    void operator()(const Queued& q) const {
      out += "{\"queued\":";
      json::append_uint(out, q.id);
    }
    void operator()(const Cancelled& c) const {
      out += "{\"cancelled\":";
      json::append_uint(out, c.id);
    }
    void operator()(const Imported& i) const {
      out += "{\"imported\":";
      append_tally(out, i.tally);
    }
    void operator()(const Progress& p) const {
      out += "{\"progress\":";
      json::append_string(out, p.text);
    }
    void operator()(const Repacked& r) const {
      out += "{\"repacked\":";
      append_repacked(out, r.repacked);
    }
    void operator()(const Error& e) const {
      out += "{\"error\":";
      json::append_string(out, e.text);
    }
  };
  std::visit(Visitor{out}, what);
  // Closes the outer object, which each overload above leaves open: `{"queued":7` becomes
  // `{"queued":7}`. A new overload must leave it open too.
  out += '}';
  return out;
}

Result<Reply> decode_reply(std::string_view line) {
  auto v = json::parse(line);
  // Passed on as it is, without the common heading that decode_request puts over its errors.
  if (!v) return std::move(v).error();
  return reply_from(*v);
}

Status check_line_length(std::string_view line, size_t limit) {
  // Reaching the limit is fine if the last byte is the line feed: with a limit of 4, `abc` and its
  // line feed pass, `abcd` fails. The empty test keeps back() from being called on nothing when
  // the limit is 0.
  if (line.size() >= limit && (line.empty() || line.back() != '\n'))
    return Error(fmt::format("a line is longer than {} bytes", limit));
  return {};
}

Status check_line(std::string_view line, size_t limit) {
  if (auto st = check_line_length(line, limit); !st) return st;
  if (!is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
  return {};
}

size_t append_line_part(std::string& line, const char* data, size_t size, size_t limit, bool& ended) {
  // `line` must not be longer than `limit` already, or the subtraction wraps. With a limit of 10,
  // 8 bytes held and 5 offered, 2 are taken, and a line feed among the other 3 isn't looked for.
  const size_t take = std::min(size, limit - line.size());
  if (const void* lf = std::memchr(data, '\n', take)) {
    // One more than the line feed's offset, so that it is appended and counted as taken.
    const size_t upto = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
    line.append(data, upto);
    ended = true;
    return upto;
  }
  line.append(data, take);
  ended = false;
  return take;
}

// The buffer outlasts the call, so bytes read past one line feed begin the next line; nothing else
// should read the descriptor in between. After a line that was too long, the next call goes on
// from the middle of it.
Result<size_t> LineReader::read_line(std::string& line, size_t limit) {
  line.clear();
  while (line.size() < limit) {
    // Reads only once the buffer is used up, as a read overwrites it from the start.
    if (at_ == end_) {
      ssize_t n;
      do n = ::read(fd_, buf_, sizeof buf_);
      while (n < 0 && errno == EINTR);
      if (n < 0) return Error::from_errno(errno);
      // The end of the stream also ends a last line that has no line feed; what was gathered is
      // still checked and returned.
      if (n == 0) break;
      at_ = 0;
      end_ = static_cast<size_t>(n);
    }
    bool ended = false;
    at_ += append_line_part(line, buf_ + at_, end_ - at_, limit, ended);
    if (ended) break;
  }
  // A blank line still holds its line feed and counts 1, so 0 can't be mistaken for one.
  if (line.empty()) return size_t{0};
  if (auto st = check_line(line, limit); !st) return std::move(st).error();
  return line.size();
}

}  // namespace kavro::control
