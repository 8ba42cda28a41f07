// The inventory of tracked values: what it lists and counts as handles go,
// when it drops its dead entries, and its waiters.
#include "skarvel-common/weak_inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace skarvel {
namespace {

using Inventory = WeakInventory<std::string>;

// Reads through the strong handles list() returns and keeps the registry's order, so the tests can
// check where entries sit. The handles go when the loop ends, after list() has let go of the mutex
// that their release may need.
std::vector<std::string> listed(const Inventory& inventory) {
  std::vector<std::string> out;
  for (const Inventory::Tracked& t : inventory.list()) out.push_back(*t);
  return out;
}

TEST(WeakInventory, ListsAndCountsExactlyTheValuesSomeHandleStillHolds) {
  const Inventory inventory;
  Inventory::Tracked a = inventory.track("a");
  Inventory::Tracked b = inventory.track("b");
  const Inventory copy = inventory;  // the same registry
  Inventory::Tracked c = copy.track("c");
  EXPECT_EQ(listed(inventory), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(inventory.live_count(), 3u);

  const Inventory::Tracked b_too = b;
  b.reset();
  EXPECT_EQ(inventory.live_count(), 3u) << "a copy of the handle keeps the value alive";
  // Three entries with two alive stay below the limit, as 3 < 2 * 2, so a's dead entry is only
  // skipped and b and c keep their order.
  a.reset();
  EXPECT_EQ(inventory.live_count(), 2u);
  EXPECT_EQ(listed(inventory), (std::vector<std::string>{"b", "c"}));
}

TEST(WeakInventory, DeadEntriesGoOnceTheyAreHalfTheListEachReplacedByTheLast) {
  const Inventory inventory;
  std::vector<Inventory::Tracked> held;
  for (const char* v : {"a", "b", "c", "d"}) held.push_back(inventory.track(v));
  held[0].reset();  // 4 entries, 3 alive: kept in place
  EXPECT_EQ(listed(inventory), (std::vector<std::string>{"b", "c", "d"}));
  held[1].reset();  // 4 entries, 2 alive: a's place takes d, b's takes c
  EXPECT_EQ(listed(inventory), (std::vector<std::string>{"d", "c"}));
  // Dropping c leaves one alive of two entries, and dropping d none of one, so each drop compacts
  // at once.
  held[2].reset();
  held[3].reset();
  EXPECT_TRUE(inventory.list().empty());
  EXPECT_EQ(inventory.live_count(), 0u);
  held.push_back(inventory.track("e"));
  EXPECT_EQ(listed(inventory), (std::vector<std::string>{"e"}));
}

TEST(WeakInventory, AWaiterWakesWhenTheLastHandleGoesOnAnotherThread) {
  const Inventory inventory;
  Inventory::Tracked t = inventory.track("merge");
  // The move leaves the thread with the only handle. Should it go before the wait begins, the
  // waiter finds a count of zero and returns without sleeping.
  std::thread dropper([t = std::move(t)]() mutable { t.reset(); });
  inventory.wait_until_none();
  dropper.join();
  EXPECT_EQ(inventory.live_count(), 0u);
}

TEST(WeakInventory, AHandleMayOutliveItsInventory) {
  Inventory::Tracked t;
  {
    const Inventory inventory;
    t = inventory.track("late");
  }
  EXPECT_EQ(*t, "late");
  // The deleter can no longer reach the registry, so it skips the count and just frees the value.
  t.reset();
}

}  // namespace
}  // namespace skarvel
