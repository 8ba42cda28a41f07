// The counting walks: each key of a scan from since to until, LMDB a page at
// a time where no layer holds the key, stopping at the walk limit or when the
// token fires.
#include "query/count_scans.h"

#include <algorithm>
#include <string>

#include "base/endian.h"
#include "tables/tables.h"

namespace kavro {

Status walk_count_scan(Txn& txn, uint32_t since, uint32_t until, const Scan& scan, const CancelToken& token,
                       absl::FunctionRef<void(uint64_t seq)> found) {
  const std::string lo = second_bound(since, '\x00');
  const std::string hi = second_bound(until, '\xff');
  const std::vector<uint16_t>* kinds = scan.kinds ? &*scan.kinds : nullptr;
  uint64_t examined = 0;
  for (const std::string& key : scan.keys) {
    auto st = walk_key_values_while(txn, scan.table, key, lo, hi, [&](std::string_view v) {
      if (v.size() < IndexValue::kSize) invariant_failed("an index value of at least 10 bytes");
      ++examined;
      if (examined > kCountWalkLimit) return false;
      if (v.size() < AuthorValue::kSize || !kinds ||
          std::binary_search(kinds->begin(), kinds->end(), load_u16be(v.data() + IndexValue::kSize)))
        found(load_seq48(v.data() + 4));
      return examined % kCountCheckEvery != 0 || !token.is_cancelled();
    });
    if (!st) return st.error().to_error();
    if (examined > kCountWalkLimit) return TooExpensive::into_error();
    if (token.is_cancelled()) return Cancelled::into_error();
  }
  return {};
}

Status count_filter_scan(Txn& txn, uint32_t since, uint32_t until, const Scan& scan, const CancelToken& token,
                         uint64_t& count) {
  return walk_count_scan(txn, since, until, scan, token, [&](uint64_t) { ++count; });
}

Status count_scan_set(Txn& txn, uint32_t since, uint32_t until, const Scan& scan, const CancelToken& token,
                      MatchSet& set) {
  return walk_count_scan(txn, since, until, scan, token, [&](uint64_t seq) { set.insert(seq); });
}

}  // namespace kavro
