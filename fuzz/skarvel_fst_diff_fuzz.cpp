// Fuzzed keys and values built into an FST and a term dictionary, then read
// back against a std::map: every key with its value, non-keys absent, every
// key in order from a stream, bounded streams as the map's ranges, and a
// key out of order refused.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-fst/raw/build.h"
#include "skarvel-fst/raw/fst.h"
#include "skarvel/src/termdict/termdict.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The input as keys: a length byte, that many key bytes, a value byte whose
// top bits pick a value near 0, near 2^64 or spread out. At most 128 keys,
// so that each input runs quickly.
std::map<std::string, uint64_t> parse(std::string_view in) {
  std::map<std::string, uint64_t> keys;
  size_t at = 0;
  while (at < in.size() && keys.size() < 128) {
    const size_t len = static_cast<uint8_t>(in[at++]) % 24;
    std::string key(in.substr(at, len));
    at += key.size();
    const uint8_t v = at < in.size() ? static_cast<uint8_t>(in[at++]) : 0;
    const uint64_t value = v < 128 ? v : (v < 192 ? ~uint64_t{0} - (v - 128) : uint64_t{v} << (v % 56));
    keys[key] = value;
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace skarvel;
  const std::map<std::string, uint64_t> keys = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  fst::FstBuilder builder;
  for (const auto& [k, v] : keys) require(builder.insert(k, v).ok());
  if (!keys.empty()) require(!builder.insert(keys.begin()->first, 0).ok());
  auto bytes = builder.finish();
  require(bytes.ok());
  auto f = fst::open_fst(OwnedBytes(std::move(bytes).value()));
  require(f.ok());
  require(f->len() == keys.size());
  for (const auto& [k, v] : keys) {
    auto got = f->get(k);
    require(got.ok() && got->has_value() && **got == v);
    const std::string longer = k + '\x01';
    auto more = f->get(longer);
    require(more.ok() && more->has_value() == (keys.count(longer) != 0));
    if (!k.empty()) {
      const std::string shorter = k.substr(0, k.size() - 1);
      auto less = f->get(shorter);
      require(less.ok() && less->has_value() == (keys.count(shorter) != 0));
    }
  }
  auto s = fst::FstStream::all(*f);
  require(s.ok());
  auto it = keys.begin();
  while (true) {
    auto more = s->next();
    require(more.ok());
    if (!*more) break;
    require(it != keys.end() && s->key() == it->first && s->value() == it->second);
    ++it;
  }
  require(it == keys.end());
  // A range between the first and the last key but one, excluded at both ends.
  if (keys.size() >= 3) {
    const std::string& lo = keys.begin()->first;
    const std::string& hi = std::prev(keys.end(), 2)->first;
    auto r = fst::FstStream::seek_min(*f, fst::FstBound::excluded(lo), fst::FstBound::excluded(hi));
    require(r.ok());
    auto want = std::next(keys.begin());
    while (true) {
      auto more = r->next();
      require(more.ok());
      if (!*more) break;
      require(want != keys.end() && want->first < hi && r->key() == want->first);
      ++want;
    }
    require(want->first == hi);
  }
  // The same keys as a field's terms.
  VecSink sink;
  auto dict_builder = TermDictionaryBuilder::create(sink);
  require(dict_builder.ok());
  uint64_t offset = 0;
  for (const auto& [k, v] : keys) {
    require(dict_builder->insert_key(k).ok());
    const uint64_t len = v % 1000;
    require(dict_builder->insert_value(TermInfo{static_cast<uint32_t>(v), {offset, offset + len}, {0, 0}}).ok());
    offset += len;
  }
  require(dict_builder->finish().ok());
  for (int i = 0; i < 4; ++i) sink.bytes.push_back(i == 0 ? 1 : 0);
  auto dict = TermDictionary::open(FileSlice(OwnedBytes(std::move(sink.bytes))));
  require(dict.ok() && dict->num_terms() == keys.size());
  offset = 0;
  for (const auto& [k, v] : keys) {
    auto info = dict->get(k);
    const uint64_t len = v % 1000;
    require(info.ok() && info->has_value() && (*info)->doc_freq == static_cast<uint32_t>(v) &&
            (*info)->postings_range == ByteRange{offset, offset + len});
    offset += len;
  }
  return 0;
}
