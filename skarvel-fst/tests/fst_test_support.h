// Building, opening and listing FSTs in the FST tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "skarvel-fst/raw/build.h"
#include "skarvel-fst/raw/error.h"
#include "skarvel-fst/raw/fst.h"

namespace skarvel::fst::test {

using KeyMap = std::map<std::string, uint64_t>;
using Pairs = std::vector<std::pair<std::string, uint64_t>>;

// The map hands its keys over in ascending byte order without duplicates. A rejected key fails the
// test but the loop goes on; a failed finish gives an empty vector.
inline std::vector<uint8_t> build(const KeyMap& keys) {
  FstBuilder b;
  for (const auto& [k, v] : keys) {
    auto r = b.insert(k, v);
    if (!r) ADD_FAILURE() << r.error().to_string();
  }
  auto bytes = b.finish();
  if (!bytes) {
    ADD_FAILURE() << bytes.error().to_string();
    return {};
  }
  return std::move(bytes).value();
}

// A failed open fails the test and falls back to an FST built from no keys, so the caller still
// has one to stream.
inline Fst open(const std::vector<uint8_t>& bytes) {
  auto f = open_fst(OwnedBytes(bytes));
  if (!f) {
    ADD_FAILURE() << f.error().to_string();
    return open_fst(OwnedBytes(build({}))).value();
  }
  return std::move(f).value();
}

// Every key the stream still yields; an error fails the test.
inline Pairs drain(FstStream& s) {
  Pairs out;
  while (true) {
    auto more = s.next();
    if (!more) {
      ADD_FAILURE() << more.error().to_string();
      return out;
    }
    if (!*more) return out;
    // The key is copied into a string of its own before next() moves the stream on.
    out.emplace_back(std::string(s.key()), s.value());
  }
}

inline Pairs stream(const Fst& fst, FstBound lower = {}, FstBound upper = {}) {
  auto s = FstStream::seek_min(fst, std::move(lower), std::move(upper));
  if (!s) {
    ADD_FAILURE() << s.error().to_string();
    return {};
  }
  return drain(*s);
}

// The map's sorted order lets the result be compared directly with what drain collects.
inline Pairs pairs(const KeyMap& keys) { return Pairs(keys.begin(), keys.end()); }

}  // namespace skarvel::fst::test
