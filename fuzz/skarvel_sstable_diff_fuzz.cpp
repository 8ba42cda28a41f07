// Fuzzed keys written into sorted-string tables, with and without range
// values, then read back against a std::map: every key by key and by
// ordinal with its value, non-keys absent, a full stream in order, and a
// bounded stream as the map's range.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-fst/raw/build.h"
#include "skarvel-sstable/dictionary.h"
#include "skarvel-sstable/writer.h"

namespace {

using namespace skarvel::sstable;

void require(bool ok) {
  if (!ok) std::abort();
}

// The input as keys: a length byte (a large one repeats the key's bytes,
// so that blocks fill), that many key bytes, a byte giving the range's
// length. At most 200 keys.
std::map<std::string, uint64_t> parse(std::string_view in) {
  std::map<std::string, uint64_t> keys;
  size_t at = 0;
  while (at < in.size() && keys.size() < 200) {
    const uint8_t l = static_cast<uint8_t>(in[at++]);
    std::string key(in.substr(at, l % 32));
    at += key.size();
    if (l >= 224 && !key.empty()) {
      while (key.size() < 3000) key += key;
    }
    const uint64_t len = at < in.size() ? static_cast<uint8_t>(in[at++]) : 0;
    keys[key] = len;
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::map<std::string, uint64_t> keys = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const ValueKind kind : {ValueKind::kVoid, ValueKind::kRange}) {
    skarvel::VecSink sink;
    SSTableWriter w(sink, kind);
    std::vector<std::pair<std::string, ByteRange>> want;
    uint64_t at = 0;
    for (const auto& [k, len] : keys) {
      const ByteRange r{at, at + len};
      at += len;
      require(kind == ValueKind::kVoid ? w.insert(k).ok() : w.insert(k, r).ok());
      want.emplace_back(k, r);
    }
    require(w.finish().ok());
    auto d = Dictionary::open(skarvel::FileSlice(skarvel::OwnedBytes(std::move(sink.bytes))), kind);
    require(d.ok() && d->num_terms() == keys.size());
    std::string key;
    for (uint64_t o = 0; o < want.size(); ++o) {
      const std::string& k = want[o].first;
      auto ord = d->term_ord(k);
      require(ord.ok() && ord->has_value() && **ord == o);
      require(d->ord_to_term(o, key).ok() && key == k);
      if (kind == ValueKind::kRange) {
        auto r = d->get(k);
        require(r.ok() && r->has_value() && **r == want[o].second);
      }
      const std::string longer = k + '\x01';
      auto more = d->term_ord(longer);
      require(more.ok() && more->has_value() == (keys.count(longer) != 0));
    }
    auto past = d->ord_to_term(want.size(), key);
    require(past.ok() && !*past);
    auto s = d->stream();
    require(s.ok());
    for (uint64_t o = 0; o < want.size(); ++o) {
      auto more = s->advance();
      require(more.ok() && *more && s->key() == want[o].first && s->term_ord() == o);
      if (kind == ValueKind::kRange) require(s->value() == want[o].second);
    }
    auto end = s->advance();
    require(end.ok() && !*end);
    if (want.size() >= 3) {
      const std::string& lo = want[1].first;
      const std::string& hi = want[want.size() - 2].first;
      auto r = d->range(Bound::included(lo), Bound::excluded(hi));
      require(r.ok());
      for (size_t o = 1; o + 2 < want.size(); ++o) {
        auto m = r->advance();
        require(m.ok() && *m && r->key() == want[o].first && r->term_ord() == o);
      }
      auto m = r->advance();
      require(m.ok() && !*m);
    }
  }
  return 0;
}
