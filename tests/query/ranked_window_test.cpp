// The week a search sorted by hot starts from, and the filter beneath a search.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/ranked.h"
#include "store/store.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/store_access.h"
#include "support/test_store.h"
#include "wot/wot.h"

namespace kavro {
namespace {

// Checks two functions that rewrite a filter, against a fixed clock and without storing any
// events. ranked_filter_since gives back a narrowed copy, or none when the filter can stand, and
// depends on the store only through its trust settings. ranked_base_filter needs no store and
// takes the search part off.
constexpr uint32_t kNow = 1'700'000'000;
constexpr uint32_t kWeek = 604800;

TEST(RankedFilterSince, OnlyAHotSearchStartingBeforeItsWeekIsNarrowed) {
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  struct Case {
    std::string json;
    std::optional<uint32_t> since;  // none: the filter stands
  };
  // With this clock the week starts at 1700000000 - 604800 = 1699395200, and the two since cases
  // lie one second to either side of it. An earlier until moves the week back with it, a later one
  // does not move it forward. For until 1000 a week earlier would be below zero, so the filter
  // stands.
  const std::vector<Case> cases = {
      {R"({"kinds":[1],"search":"sort:hot"})", kNow - kWeek},
      {R"({"kinds":[1],"search":"sort:hot","until":1600000000})", 1600000000 - kWeek},
      {R"({"kinds":[1],"search":"sort:hot","until":1800000000})", kNow - kWeek},
      {R"({"kinds":[1],"search":"sort:hot","since":1699395201})", std::nullopt},
      {R"({"kinds":[1],"search":"sort:hot","since":1699395199})", kNow - kWeek},
      {R"({"kinds":[1],"search":"sort:hot","until":1000})", std::nullopt},
      {R"({"kinds":[1],"search":"sort:top"})", std::nullopt},
      {R"({"kinds":[1],"search":"pow:0"})", std::nullopt},
      {R"({"kinds":[1]})", std::nullopt},
      {R"({"kinds":[0],"search":"sort:hot"})", kNow - kWeek},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Filter f = filter_from_json(c.json);
    std::optional<Filter> g = ranked_filter_since(*store, f, kNow);
    ASSERT_EQ(g.has_value(), c.since.has_value());
    // None was expected too, by the assertion above, so there is no filter to look at.
    if (!g) continue;
    EXPECT_EQ(g->since, *c.since);
    EXPECT_EQ(g->until, f.until);
    EXPECT_TRUE(g->search);
  }
  // Profiles alone ranked by trust are not bound to a week.
  Author seed;
  // Set only after the table has run, because its last case expects profiles to be narrowed while
  // no trust seeds are set.
  StoreTestAccess::settings(*store).wot = WotParams::from_settings({seed.pk()}, 0.85, 1000, 0.01, 10000);
  EXPECT_FALSE(ranked_filter_since(*store, filter_from_json(R"({"kinds":[0],"search":"sort:hot"})"), kNow));
  EXPECT_TRUE(ranked_filter_since(*store, filter_from_json(R"({"kinds":[0,1],"search":"sort:hot"})"), kNow));
}

TEST(RankedBaseFilter, DropsTheSearchAndKeepsTheRest) {
  const Filter f = filter_from_json(R"({"kinds":[1],"since":5,"until":9,"limit":3,"search":"sort:hot"})");
  const Filter b = ranked_base_filter(f);
  EXPECT_FALSE(b.search);
  EXPECT_EQ(b.kinds, f.kinds);
  EXPECT_EQ(b.since, 5u);
  EXPECT_EQ(b.until, 9u);
  EXPECT_EQ(b.limit, f.limit);
}

}  // namespace
}  // namespace kavro
