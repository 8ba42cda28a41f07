/*
 * Turns JSON text, a JSON reader or a parsed JSON value into an event, checks the event's form and
 * id, and writes it back as JSON. Both parsing routes accept an object with named fields or an
 * array in fixed order, and share the field table and the number rules. Parsing tests only types
 * and ranges; check() then decodes the hex, hashes the canonical array, compares the result with
 * the id, and parses the pubkey through a sharded cache that all threads share.
 */
#include "event/event.h"

#include <openssl/evp.h>

#include "base/digest.h"
#include "base/text.h"
#include "base/thread_annotations.h"

#include <cstring>
#include <memory>
#include <unordered_map>

namespace kavro {
namespace {

// ---------------------------------------------------------------------------
// Reading

enum Field : uint8_t { kId, kPubkey, kCreatedAt, kKind, kTags, kContent, kSig, kFieldCount, kUnknown };

// Indexed by Field, and the order is also that of an event's array form, where element i is read
// as Field i; reordering either list would change what such an array means.
constexpr std::string_view kFieldNames[kFieldCount] = {"id",   "pubkey",  "created_at", "kind",
                                                      "tags", "content", "sig"};

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectEvent = "struct Event";

Field field_of(std::string_view key) {
  for (uint8_t i = 0; i < kFieldCount; ++i) {
    if (key == kFieldNames[i]) return static_cast<Field>(i);
  }
  return kUnknown;
}

Error invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return Error(std::move(m));
}

Error duplicate_field(Field f) { return Error("duplicate field `" + std::string(kFieldNames[f]) + "`"); }

// A short array names what it lacks; a long one only that it has too many.
Error invalid_length(size_t n) {
  const std::string_view expected = n < kFieldCount ? "struct Event with 7 elements" : "fewer elements in array";
  return Error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// The reader's own errors pass on as they are, except that text it refused as
// malformed Unicode (bytes that are not UTF-8, an escape leaving a lone
// surrogate) must read as a refusal of the event.
Error reader_error(Error e) {
  if (e.kind() != ErrorKind::malformed_unicode) return e;
  return Error("invalid: " + e.message());
}

// An integer of the wrong range is an invalid value; a fraction, an exponent or
// a number past 64 bits is of the wrong type.
Error out_of_range(const json::Number& n, std::string_view expected) {
  return Error("invalid value: " + json::describe(json::Value::number(n)) + ", expected " + std::string(expected));
}

Result<uint64_t> number_to_u64(const json::Number& n) {
  if (n.kind == json::Number::Kind::Uint) return n.u;
  if (n.kind == json::Number::Kind::Int) return out_of_range(n, "u64");
  return invalid_type(json::describe(json::Value::number(n)), "u64");
}

Result<uint16_t> number_to_u16(const json::Number& n) {
  if (n.kind == json::Number::Kind::Int) return out_of_range(n, "u16");
  if (n.kind != json::Number::Kind::Uint) return invalid_type(json::describe(json::Value::number(n)), "u16");
  // 65535 is the last kind taken; 65536 fits a u64 but is out of range here, and the cast below
  // would turn it into 0.
  if (n.u > 0xFFFF) return out_of_range(n, "u16");
  return static_cast<uint16_t>(n.u);
}

// --- from a pull reader

class ReaderSource {
 public:
  // The reader is borrowed and must outlive this object. On success each parsing method has
  // consumed exactly its own value, so the reader ends just after the event.
  explicit ReaderSource(json::Reader& r) : r_(r) {}

  Result<json::Type> peek() {
    auto t = r_.peek();
    if (!t) return reader_error(std::move(t).error());
    return *t;
  }

  // Consumes the value in the way, for the message.
  Error wrong_type(std::string_view expected) {
    auto d = r_.describe_value();
    if (!d) return reader_error(std::move(d).error());
    return invalid_type(*d, expected);
  }

  Status text(std::string& out) {
    auto t = peek();
    if (!t) return std::move(t).error();
    if (*t != json::Type::String) return wrong_type(kExpectString);
    auto s = r_.read_string(scratch_);
    if (!s) return reader_error(std::move(s).error());
    // Copied out because the next string read reuses scratch_.
    out.assign(s->data(), s->size());
    return {};
  }

  Result<json::Number> number(std::string_view expected) {
    auto t = peek();
    if (!t) return std::move(t).error();
    if (*t != json::Type::Number) return wrong_type(expected);
    auto n = r_.read_number();
    if (!n) return reader_error(std::move(n).error());
    return *n;
  }

  Status tags(TagList& out) {
    out.clear();
    if (Status s = begin_array(); !s) return s;
    for (;;) {
      auto more = next_element();
      if (!more) return std::move(more).error();
      if (!*more) return {};
      if (Status s = begin_array(); !s) return s;
      std::vector<std::string>& tag = out.emplace_back();
      for (;;) {
        auto more_texts = next_element();
        if (!more_texts) return std::move(more_texts).error();
        if (!*more_texts) break;
        if (Status s = text(tag.emplace_back()); !s) return s;
      }
    }
  }

  Status field(Field f, Event& e) {
    switch (f) {
      case kId: return text(e.id);
      case kPubkey: return text(e.pubkey);
      case kContent: return text(e.content);
      case kSig: return text(e.sig);
      case kTags: return tags(e.tags);
      case kCreatedAt: {
        auto n = number("u64");
        if (!n) return std::move(n).error();
        auto v = number_to_u64(*n);
        if (!v) return std::move(v).error();
        e.created_at = *v;
        return {};
      }
      case kKind: {
        auto n = number("u16");
        if (!n) return std::move(n).error();
        auto v = number_to_u16(*n);
        if (!v) return std::move(v).error();
        e.kind = *v;
        return {};
      }
      default: break;
    }
    // Reached for unknown keys: the value still has to be consumed, or the reader would stand in
    // front of it when the next key is asked for.
    return reader_status(r_.skip_value());
  }

  Status begin_array() {
    auto t = peek();
    if (!t) return std::move(t).error();
    if (*t != json::Type::Array) return wrong_type(kExpectSequence);
    return reader_status(r_.begin_array());
  }

  Result<bool> next_element() {
    auto more = r_.next_element();
    if (!more) return reader_error(std::move(more).error());
    return *more;
  }

  Result<Event> object() {
    if (Status s = reader_status(r_.begin_object()); !s) return std::move(s).error();
    Event e;
    // One bit per field, set when its key is first met; a repeated key finds the bit set and is
    // refused, and all seven must be set by the end. Unknown keys may repeat.
    uint8_t seen = 0;
    std::string key_scratch;
    for (;;) {
      std::string_view key;
      auto more = r_.next_key(key, key_scratch);
      if (!more) return reader_error(std::move(more).error());
      if (!*more) break;
      const Field f = field_of(key);
      if (f != kUnknown) {
        if (seen & (1u << f)) return duplicate_field(f);
        seen = static_cast<uint8_t>(seen | (1u << f));
      }
      if (Status s = field(f, e); !s) return std::move(s).error();
    }
    for (uint8_t i = 0; i < kFieldCount; ++i) {
      if (!(seen & (1u << i))) return Error("missing field `" + std::string(kFieldNames[i]) + "`");
    }
    return e;
  }

  Result<Event> array() {
    if (Status s = reader_status(r_.begin_array()); !s) return std::move(s).error();
    Event e;
    for (uint8_t i = 0; i < kFieldCount; ++i) {
      auto more = next_element();
      if (!more) return std::move(more).error();
      if (!*more) return invalid_length(i);
      if (Status s = field(static_cast<Field>(i), e); !s) return std::move(s).error();
    }
    // A further element: the rest is read only to count it for the message.
    size_t n = kFieldCount;
    for (;;) {
      auto more = next_element();
      if (!more) return std::move(more).error();
      if (!*more) break;
      if (Status s = reader_status(r_.skip_value()); !s) return std::move(s).error();
      ++n;
    }
    if (n != kFieldCount) return invalid_length(n);
    return e;
  }

  Result<Event> event() {
    auto t = peek();
    if (!t) return std::move(t).error();
    if (*t == json::Type::Object) return object();
    if (*t == json::Type::Array) return array();
    return wrong_type(kExpectEvent);
  }

 private:
  static Status reader_status(Status s) {
    if (!s) return reader_error(std::move(s).error());
    return s;
  }

  json::Reader& r_;
  std::string scratch_;
};

// --- from a parsed value

Status value_text(const json::Value& v, std::string& out) {
  if (v.type() != json::Type::String) return json::invalid_type(v, kExpectString);
  out = v.as_string();
  return {};
}

// The counterpart of ReaderSource::field for a value already in memory, with the same conversions,
// so a kind of 65536 or a number in place of a string is refused on both routes.
Status value_field(const json::Value& v, Field f, Event& e) {
  switch (f) {
    case kId: return value_text(v, e.id);
    case kPubkey: return value_text(v, e.pubkey);
    case kContent: return value_text(v, e.content);
    case kSig: return value_text(v, e.sig);
    case kTags: {
      if (v.type() != json::Type::Array) return json::invalid_type(v, kExpectSequence);
      e.tags.clear();
      e.tags.reserve(v.as_array().size());
      for (const json::Value& tv : v.as_array()) {
        if (tv.type() != json::Type::Array) return json::invalid_type(tv, kExpectSequence);
        std::vector<std::string>& tag = e.tags.emplace_back();
        tag.reserve(tv.as_array().size());
        for (const json::Value& s : tv.as_array()) {
          if (Status st = value_text(s, tag.emplace_back()); !st) return st;
        }
      }
      return {};
    }
    case kCreatedAt: {
      if (v.type() != json::Type::Number) return json::invalid_type(v, "u64");
      auto n = number_to_u64(v.as_number());
      if (!n) return std::move(n).error();
      e.created_at = *n;
      return {};
    }
    case kKind: {
      if (v.type() != json::Type::Number) return json::invalid_type(v, "u16");
      auto n = number_to_u16(v.as_number());
      if (!n) return std::move(n).error();
      e.kind = *n;
      return {};
    }
    default: return {};
  }
}

// ---------------------------------------------------------------------------
// The id: the canonical array streamed into SHA-256 through one small buffer.

class IdHasher {
 public:
  // The digest context is borrowed and not freed here. Initialising resets it, so one hash must be
  // finished before another starts on the same context.
  IdHasher() : ctx_(thread_md_ctx()) {
    if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) invariant_failed("SHA-256 init failed");
  }

  void put(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }

  void put(std::string_view s) {
    // Small pieces gather in buf_. One that doesn't fit the room left waits for a flush, which
    // keeps the byte order, and one of 2048 bytes or more skips the buffer: with 2000 bytes held,
    // a piece of 100 is buffered after the flush, one of 5000 is hashed directly.
    if (s.size() > sizeof buf_ - len_) {
      flush();
      if (s.size() >= sizeof buf_) {
        update(s.data(), s.size());
        return;
      }
    }
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
  }

  void put_uint(uint64_t v) {
    // The largest uint64_t, 18446744073709551615, has 20 digits. Digits come out last first, so
    // they fill tmp from its end; the do-while makes 0 give one digit.
    char tmp[20];
    size_t i = sizeof tmp;
    do {
      tmp[--i] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    put(std::string_view(tmp + i, sizeof tmp - i));
  }

  void put_string(std::string_view s) {
    static constexpr char kDigits[] = "0123456789abcdef";
    put('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t run = 0;  // start of the bytes not yet written
    for (size_t i = 0; i < s.size(); ++i) {
      const char e = json::kStringEscape[p[i]];
      if (e == 0) continue;
      put(s.substr(run, i - run));
      run = i + 1;
      if (e == 'u') {
        const char u[6] = {'\\', 'u', '0', '0', kDigits[p[i] >> 4], kDigits[p[i] & 0x0F]};
        put(std::string_view(u, sizeof u));
      } else {
        const char two[2] = {'\\', e};
        put(std::string_view(two, sizeof two));
      }
    }
    put(s.substr(run));
    put('"');
  }

  // Empties the buffer before closing the digest, or the tail would be missing from the id. Good
  // for one call: the context needs a new init afterwards.
  std::array<uint8_t, 32> finish() {
    flush();
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != out.size()) invariant_failed("SHA-256 final failed");
    return out;
  }

 private:
  void update(const char* data, size_t n) {
    if (EVP_DigestUpdate(ctx_, data, n) != 1) invariant_failed("SHA-256 update failed");
  }
  void flush() {
    if (len_ != 0) update(buf_, len_);
    len_ = 0;
  }

  EVP_MD_CTX* ctx_;
  size_t len_ = 0;
  char buf_[2048];
};

// ---------------------------------------------------------------------------
// The pubkey cache

using Key32 = std::array<uint8_t, 32>;

// A keyed multiply-fold hash; the key is drawn at random per shard so that nobody can
// pick pubkeys that pile up in one bucket.
struct KeyedHash {
  uint64_t k[4] = {};

  static KeyedHash random() {
    KeyedHash h;
    random_bytes(reinterpret_cast<uint8_t*>(h.k), sizeof h.k);
    return h;
  }

  // Multiplies to 128 bits and XORs the two halves, so the product's high bits aren't lost but
  // mixed into the result.
  static uint64_t fold(uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }

  size_t operator()(const Key32& key) const {
    uint64_t w[4];
    std::memcpy(w, key.data(), sizeof w);
    const uint64_t a = fold(w[0] ^ k[0], w[1] ^ k[1]);
    const uint64_t b = fold(w[2] ^ k[2], w[3] ^ k[3]);
    return static_cast<size_t>(fold(a ^ k[1], b ^ k[2]));
  }
};

// Each shard has its own lock, so lookups in different shards don't wait for each other. The map
// starts with at least kShardCapacity buckets, enough to fill to capacity without a rehash at the
// default load factor of 1.
struct Shard {
  Mutex mu;
  std::unordered_map<Key32, XOnlyPubkey, KeyedHash> map GUARDED_BY(mu){PubkeyCache::kShardCapacity,
                                                                       KeyedHash::random()};
};

// Created once by the first caller and never destroyed: threads may still be checking
// events while the process exits.
Shard* shards() {
  static Shard* const all = new Shard[PubkeyCache::kShards];
  return all;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<Event> Event::deserialize(json::Reader& reader) { return ReaderSource(reader).event(); }

Result<Event> Event::from_json(std::string_view text) {
  json::Reader reader(text);
  auto e = deserialize(reader);
  if (!e) return e;
  // deserialize doesn't call finish(), so an event can also be read from the middle of a larger
  // document; here the event has to be the whole text.
  if (Status s = reader.finish(); !s) return reader_error(std::move(s).error());
  return e;
}

Result<Event> Event::from_value(const json::Value& value) {
  Event e;
  if (value.type() == json::Type::Object) {
    uint8_t seen = 0;
    for (const json::Member& m : value.as_object()) {
      const Field f = field_of(m.key);
      if (f == kUnknown) continue;
      if (seen & (1u << f)) return duplicate_field(f);
      seen = static_cast<uint8_t>(seen | (1u << f));
      if (Status s = value_field(m.value, f, e); !s) return std::move(s).error();
    }
    for (uint8_t i = 0; i < kFieldCount; ++i) {
      if (!(seen & (1u << i))) return Error("missing field `" + std::string(kFieldNames[i]) + "`");
    }
    return e;
  }
  if (value.type() == json::Type::Array) {
    const auto& items = value.as_array();
    const size_t n = std::min<size_t>(items.size(), kFieldCount);
    // Elements are read in order so that a bad one is reported before a short array.
    for (size_t i = 0; i < n; ++i) {
      if (Status s = value_field(items[i], static_cast<Field>(i), e); !s) return std::move(s).error();
    }
    if (items.size() != kFieldCount) return invalid_length(items.size());
    return e;
  }
  return json::invalid_type(value, kExpectEvent);
}

// Decodes the three hex fields and bounds the time, with no hashing or curve work. parsed_pubkey
// is not filled in; check() does that.
Result<CheckedEvent> Event::check_form() const {
  CheckedEvent c;
  if (!decode_hex(id, c.id, HexLetters::lower)) return Error("invalid: id must be 64 lowercase hex chars");
  if (!decode_hex(pubkey, c.pubkey, HexLetters::lower)) return Error("invalid: pubkey must be 64 lowercase hex chars");
  if (!decode_hex(sig, c.sig, HexLetters::lower)) return Error("invalid: sig must be 128 lowercase hex chars");
  // The parser takes any 64-bit time; here 4294967295 is the last one accepted.
  if (created_at > 0xFFFFFFFFull) return Error("invalid: created_at is out of range");
  return c;
}

// Goes from form to id to pubkey, so malformed hex costs no hash and the curve point is parsed
// only once the id matches. Success says nothing about the signature, which is decoded but not
// verified here.
Result<CheckedEvent> Event::check() const {
  auto form = check_form();
  if (!form) return form;
  CheckedEvent& c = *form;
  if (compute_id() != c.id) return Error("invalid: event id does not match");
  auto parsed = PubkeyCache::lookup(c.pubkey);
  if (!parsed) return Error("invalid: bad pubkey");
  c.parsed_pubkey = *parsed;
  return form;
}

// Hashes [0,pubkey,created_at,kind,tags,content] without whitespace; a stray space or another
// order would give a different id. The event's own `id` and `sig` take no part, and the texts are
// hashed as they stand, valid hex or not.
std::array<uint8_t, 32> Event::compute_id() const {
  IdHasher h;
  h.put(std::string_view("[0,"));
  h.put_string(pubkey);
  h.put(',');
  h.put_uint(created_at);
  h.put(',');
  h.put_uint(kind);
  h.put(std::string_view(",["));
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i != 0) h.put(',');
    h.put('[');
    const auto& tag = tags[i];
    for (size_t j = 0; j < tag.size(); ++j) {
      if (j != 0) h.put(',');
      h.put_string(tag[j]);
    }
    h.put(']');
  }
  h.put(std::string_view("],"));
  h.put_string(content);
  h.put(']');
  return h.finish();
}

std::string Event::to_json() const {
  std::string out;
  // A size hint that spares regrowth: names, punctuation and quotes take 75 bytes, and a ten-digit
  // time with a five-digit kind makes 90 of the 96. Tags add three per list and three per string,
  // for brackets or quotes and a comma. Escapes can make the text longer, and then the string just
  // grows.
  size_t guess = id.size() + pubkey.size() + sig.size() + content.size() + 96;
  for (const auto& tag : tags) {
    guess += 3;
    for (const auto& s : tag) guess += s.size() + 3;
  }
  out.reserve(guess);
  out += "{\"id\":";
  json::append_string(out, id);
  out += ",\"pubkey\":";
  json::append_string(out, pubkey);
  out += ",\"created_at\":";
  json::append_uint(out, created_at);
  out += ",\"kind\":";
  json::append_uint(out, kind);
  out += ",\"tags\":[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i != 0) out += ',';
    out += '[';
    for (size_t j = 0; j < tags[i].size(); ++j) {
      if (j != 0) out += ',';
      json::append_string(out, tags[i][j]);
    }
    out += ']';
  }
  out += "],\"content\":";
  json::append_string(out, content);
  out += ",\"sig\":";
  json::append_string(out, sig);
  out += '}';
  return out;
}

namespace Tags {
// The first tag of that name with a value wins; a lone ["d"] is passed over. The view points into
// `tags`, so it must not outlive the list or a change to that string.
std::optional<std::string_view> value_of(const TagList& tags, std::string_view name) {
  for (const auto& tag : tags) {
    if (tag.size() >= 2 && tag[0] == name) return std::string_view(tag[1]);
  }
  return std::nullopt;
}
}  // namespace Tags

std::vector<std::array<uint8_t, 32>> key_list_from_option(const std::optional<std::array<uint8_t, 32>>& key) {
  if (!key) return {};
  return {*key};
}

namespace PubkeyCache {

// Returns nothing when the bytes don't parse as a key. Such a failure isn't remembered, so the
// same bad key is parsed again each time.
std::optional<XOnlyPubkey> lookup(const std::array<uint8_t, 32>& pubkey) {
  // The low four bits of the first byte choose one of 16 shards, 0x3a going to shard 10, so
  // kShards must be at least 16.
  Shard& shard = shards()[pubkey[0] & 0x0F];
  {
    MutexLock lock(shard.mu);
    auto it = shard.map.find(pubkey);
    if (it != shard.map.end()) return it->second;
  }
  // Decompressing the point is the costly part; it runs unlocked, so two threads may
  // parse the same key at once. Both give the same value.
  auto parsed = parse_xonly_pubkey(pubkey.data());
  if (!parsed) return std::nullopt;
  // Locked again for the insert; another thread may have put the key in meanwhile, and
  // insert_or_assign then overwrites it with an equal value.
  MutexLock lock(shard.mu);
  // Full: cleared wholesale, which keeps insertion free of eviction bookkeeping.
  if (shard.map.size() >= kShardCapacity) shard.map.clear();
  shard.map.insert_or_assign(pubkey, *parsed);
  return parsed;
}

// The index wraps at kShards, so any number is accepted. The size may be outdated as soon as the
// lock is released.
size_t shard_size(size_t shard) {
  Shard& s = shards()[shard % kShards];
  MutexLock lock(s.mu);
  return s.map.size();
}

}  // namespace PubkeyCache

}  // namespace kavro
