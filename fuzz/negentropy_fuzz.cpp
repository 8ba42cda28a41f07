// Reconciliation on arbitrary messages over seeded item lists: it never
// crashes or reads past the message, a reply begins with the version byte and
// keeps within the frame size limit, and our own reply, read as a message,
// is answered without error.
//
// Input: 4 header bytes (item count, timestamp spread, limit choice, list
// seed), then the message.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>

#include "negentropy/reconcile.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr uint64_t kLimits[] = {kavro::kNegentropyFrameSizeLimit, 0, 300, 1000, 4096};

kavro::ReconcileItems seeded_items(uint8_t count_byte, uint8_t spread_byte, uint8_t seed) {
  std::mt19937_64 rng(seed);
  // Up to 255 * 4 items: enough for two levels of 16 buckets.
  const size_t n = static_cast<size_t>(count_byte) * 4;
  // A spread of 0 puts every item at one time, so bounds need id prefixes.
  const uint64_t spread = spread_byte;
  std::vector<kavro::ReconcileItem> items(n);
  for (auto& it : items) {
    it.timestamp = spread == 0 ? 5 : rng() % (spread * 8 + 1);
    // Ids from a few bytes only, so that some share long prefixes.
    const uint64_t r = rng();
    for (size_t b = 0; b < 32; ++b) it.id[b] = static_cast<uint8_t>(b < 4 ? (r >> (8 * b)) & 3 : rng());
  }
  return kavro::make_reconcile_items(std::move(items));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavro;
  if (size < 4) return 0;
  const ReconcileItems items = seeded_items(data[0], data[1], data[3]);
  const uint64_t limit = kLimits[data[2] % std::size(kLimits)];
  // An exact-size copy, so that ASan sees any read past the message.
  const std::string message(reinterpret_cast<const char*>(data + 4), size - 4);

  Reconciler r{items, limit};
  auto reply = reconcile(r, message);
  if (!reply.ok()) {
    require(NegentropyError::is(reply.error()));
    return 0;
  }
  require(!reply->empty() && static_cast<uint8_t>((*reply)[0]) == kNegentropyVersion);
  if (limit > 200) require(reply->size() <= limit);

  // Our reply as the next message, over the same list and a fresh reconciler.
  Reconciler again{items, limit};
  auto answer = reconcile(again, *reply);
  require(answer.ok());
  require(!answer->empty() && static_cast<uint8_t>((*answer)[0]) == kNegentropyVersion);
  return 0;
}
