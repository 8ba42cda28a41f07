/*
 * Builds events and their encoded records for tests. make_record encodes what make_event signs,
 * while quick_record fills the same fields itself and skips signing, so its records suit only
 * tests that don't verify signatures.
 */
#include "support/events.h"

#include "base/text.h"

namespace kavro {

std::string Author::hex() const { return to_hex(key.pubkey()); }

Event make_event(const Author& author, uint16_t kind, uint64_t created_at, TagList tags, std::string content) {
  Event e;
  e.pubkey = author.hex();
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  // The id is the hash of the event, so the fields above must be set first; the signature covers
  // its raw bytes, not the hex.
  const auto id = e.compute_id();
  e.id = to_hex(id);
  e.sig = to_hex(author.key.sign(id.data()));
  return e;
}

// The last line ends in a line feed too, as lines_of demands; no events give an empty string.
std::string json_lines(const std::vector<Event>& events) {
  std::string lines;
  for (const Event& e : events) lines += e.to_json() + "\n";
  return lines;
}

Bytes make_record(const Author& author, uint16_t kind, uint64_t created_at, TagList tags, std::string content) {
  return Record::encode(make_event(author, kind, created_at, std::move(tags), std::move(content)), kNoAnalysis);
}

Bytes quick_record(const std::string& pubkey_hex, uint16_t kind, uint64_t created_at, TagList tags,
                   std::string content) {
  Event e;
  e.pubkey = pubkey_hex;
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.id = to_hex(e.compute_id());
  // 128 hex digits fill the place of a 64-byte signature.
  e.sig = std::string(128, '0');
  return Record::encode(e, kNoAnalysis);
}

RecordView view_of(const Bytes& record) {
  auto v = Record::decode_header(record);
  // Without a decoded header there is no view to return, so the failure is recorded before the
  // abort.
  if (!v) {
    ADD_FAILURE() << "test record does not decode";
    std::abort();
  }
  return *v;
}

}  // namespace kavro
