// Zaps and engagement items from arbitrary record bytes: nothing crashes, a
// zap's amount and recipients hold their bounds, and the items come merged,
// in order, each count at most one.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "rank/engagement.h"
#include "rank/zap.h"
#include "record/record.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavro;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<RecordView> view = Record::decode_header(bytes);
  if (!view) return 0;
  // The signature check is the costly part and guards nothing here.
  const std::optional<Zap> zap = Zap::from_record(*view, true);
  if (zap) {
    require(zap->amount >= 1 && zap->amount <= kMaxZapMsat);
    require(std::is_sorted(zap->recipients.begin(), zap->recipients.end()));
    require(std::adjacent_find(zap->recipients.begin(), zap->recipients.end()) == zap->recipients.end());
    require(!std::binary_search(zap->recipients.begin(), zap->recipients.end(), zap->sender));
  }
  const std::vector<EngagementItem> items = engagement_items(*view, zap);
  auto order = [](const EngagementItem& i) { return std::tie(i.engager, i.target_kind, i.target); };
  for (size_t i = 0; i < items.size(); ++i) {
    const EngagementItem& it = items[i];
    require(it.engaged <= 1 && it.replied <= 1 && it.reacted <= 1);
    require(!zap || it.amount <= zap->amount);
    if (!zap) require(it.amount == 0);
    if (i > 0) require(order(items[i - 1]) < order(it));
  }
  return 0;
}
