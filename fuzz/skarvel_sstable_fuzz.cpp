// Sorted-string table bytes as a damaged columnar file might hold them: the
// first byte picks the value kind (none, or byte ranges), the rest is
// opened as a table, its keys looked up by key and by ordinal and streamed
// between bounds taken from the input. Nothing may crash or read past the
// bytes; damage is an error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-sstable/dictionary.h"

namespace {

using skarvel::sstable::Bound;
using skarvel::sstable::Dictionary;
using skarvel::sstable::Streamer;
using skarvel::sstable::ValueKind;

std::vector<std::string> probe_keys(std::string_view input) {
  std::vector<std::string> keys = {"", "a", "abc", std::string(1, '\xff'), std::string("a\0\x01", 3)};
  for (size_t at = 0; at + 1 < input.size() && keys.size() < 12; at += 1 + input.size() / 8) {
    keys.emplace_back(input.substr(at, 1 + static_cast<uint8_t>(input[at]) % 6));
  }
  return keys;
}

Bound bound(uint8_t kind, const std::string& key) {
  switch (kind % 3) {
    case 0: return Bound::unbounded();
    case 1: return Bound::included(key);
    default: return Bound::excluded(key);
  }
}

// Walks at most `limit` keys; stops at the end or an error.
void walk(skarvel::Result<Streamer> s, ValueKind kind, int limit) {
  if (!s.ok()) return;
  for (int i = 0; i < limit; ++i) {
    auto more = s->advance();
    if (!more.ok() || !*more) return;
    volatile size_t sum = s->term_ord();
    for (const char c : s->key()) sum = sum + static_cast<uint8_t>(c);
    if (kind == ValueKind::kRange) sum = sum + s->value().end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ValueKind kind = data[0] % 2 == 0 ? ValueKind::kVoid : ValueKind::kRange;
  std::vector<uint8_t> bytes(data + 1, data + size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto d = Dictionary::open(skarvel::FileSlice(skarvel::OwnedBytes(std::move(bytes))), kind);
  if (!d.ok()) return 0;
  const std::vector<std::string> keys = probe_keys(input);
  walk(d->stream(), kind, 2000);
  for (size_t i = 0; i < keys.size(); ++i) {
    (void)d->term_ord(keys[i]);
    if (kind == ValueKind::kRange) (void)d->get(keys[i]);
    walk(d->range(bound(static_cast<uint8_t>(i), keys[i]), bound(static_cast<uint8_t>(i / 3), keys[(i + 1) % keys.size()])),
         kind, 200);
  }
  std::string key;
  const uint64_t n = d->num_terms();
  for (const uint64_t ord : {uint64_t{0}, uint64_t{1}, n / 2, n - 1, n, uint64_t{1} << 40}) (void)d->ord_to_term(ord, key);
  return 0;
}
