// FST and term-dictionary bytes as a damaged segment might hold them: the
// first byte picks an FST (opened, looked up and streamed between bounds
// taken from the input) or a term dictionary's sub-file (opened, its terms
// looked up by term, by ordinal and by range). Nothing may crash or read
// past the bytes; damage is an error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-fst/raw/fst.h"
#include "skarvel-fst/raw/ops.h"
#include "skarvel/src/termdict/termdict.h"

namespace {

using skarvel::fst::FstBound;
using skarvel::fst::FstStream;

// A few keys to look up: fixed ones, and slices of the input's tail.
std::vector<std::string> probe_keys(std::string_view input) {
  std::vector<std::string> keys = {"", "a", "abc", std::string(1, '\xff'), "term"};
  for (size_t at = 0; at + 1 < input.size() && keys.size() < 12; at += 1 + input.size() / 8) {
    keys.emplace_back(input.substr(at, 1 + static_cast<uint8_t>(input[at]) % 6));
  }
  return keys;
}

FstBound bound(uint8_t kind, const std::string& key) {
  switch (kind % 3) {
    case 0: return FstBound::unbounded();
    case 1: return FstBound::included(key);
    default: return FstBound::excluded(key);
  }
}

// Walks at most `limit` keys of a stream; stops at its end or its error.
void walk(skarvel::Result<FstStream> s, int limit) {
  if (!s.ok()) return;
  for (int i = 0; i < limit; ++i) {
    auto more = s->next();
    if (!more.ok() || !*more) return;
    // The key is a view of the stream's buffer: touch it whole.
    volatile size_t sum = 0;
    for (const char c : s->key()) sum = sum + static_cast<uint8_t>(c);
  }
}

void fuzz_fst(std::string_view input, const std::vector<std::string>& keys) {
  auto fst = skarvel::fst::open_fst(skarvel::OwnedBytes(std::vector<uint8_t>(input.begin(), input.end())));
  if (!fst.ok()) return;
  for (const std::string& k : keys) (void)fst->get(k);
  walk(FstStream::all(*fst), 500);
  for (size_t i = 0; i + 1 < keys.size(); i += 2) {
    walk(FstStream::seek_min(*fst, bound(static_cast<uint8_t>(i), keys[i]), bound(static_cast<uint8_t>(i / 2), keys[i + 1])),
         50);
  }
  std::vector<FstStream> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = FstStream::all(*fst);
    if (s.ok()) streams.push_back(std::move(s).value());
  }
  auto u = skarvel::fst::FstUnion::create(std::move(streams));
  for (int i = 0; u.ok() && i < 200; ++i) {
    auto more = u->next();
    if (!more.ok() || !*more) break;
  }
}

void fuzz_termdict(std::string_view input, const std::vector<std::string>& keys) {
  auto dict = skarvel::TermDictionary::open(
      skarvel::FileSlice(skarvel::OwnedBytes(std::vector<uint8_t>(input.begin(), input.end()))));
  if (!dict.ok()) return;
  for (const std::string& k : keys) (void)dict->get(k);
  for (uint64_t ord : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, dict->num_terms() - 1, dict->num_terms()}) {
    (void)dict->term_info_from_ord(ord);
  }
  auto s = dict->range();
  for (int i = 0; s.ok() && i < 500; ++i) {
    auto more = s->next();
    if (!more.ok() || !*more) break;
    (void)dict->term_info_from_ord(s->value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> keys = probe_keys(input);
  if (data[0] % 2 == 0) {
    fuzz_fst(input, keys);
  } else {
    fuzz_termdict(input, keys);
  }
  return 0;
}
