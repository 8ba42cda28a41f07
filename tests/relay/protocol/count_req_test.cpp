// COUNT over a real loopback connection: every route answers what a brute
// force count of the store gives (an event matched by several filters counted
// once), the inline count and the COUNT task are told apart by holding the
// query permits, identical COUNTs share one count, and the refusals come with
// their texts and counters.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/unix_now.h"
#include "json/json.h"
#include "query/count_closure.h"
#include "query/counts.h"
#include "query/plan.h"
#include "relay/counters.h"
#include "relay/counts/shared_counts.h"
#include "relay/protocol/checks.h"
#include "relay/protocol/count.h"
#include "relay/protocol/dispatch.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "runtime/asio.h"
#include "runtime/semaphore.h"
#include "support/commit_hold.h"
#include "support/events.h"
#include "support/held_permits.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"
#include "support/wire_relay.h"
#include "tables/tables.h"
#include "writer/writer.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// ---- the oracle ----

// Whether collect_matching_seqs reads the filter's records (ids, or a plan
// that isn't exact) or takes its index values as they are.
bool reads_records(const Store& store, Txn& txn, const Filter& f) {
  if (f.ids) return true;
  auto plan = run_filter_plan(store, txn, f);
  EXPECT_TRUE(plan);
  return !plan || !plan->exact;
}

// The seqs a count of the filters must find: for each filter (none that
// can't match), its live matches when the count reads records, every indexed
// current match (expired and queue-hidden ones too) when it reads index
// values; one set for all. A count ignores limit.
std::set<uint64_t> oracle_count_seqs(const Store& store, const std::vector<Filter>& filters) {
  Txn txn = must(store.begin_read());
  std::set<uint64_t> out;
  for (const Filter& given : filters) {
    if (given.never) continue;
    Filter f = given.clone();
    f.limit.reset();
    const std::vector<uint64_t> seqs = reads_records(store, txn, f)
                                           ? oracle_seqs(store, txn, f, std::numeric_limits<uint64_t>::max(), unix_now())
                                           : oracle_all_seqs(store, txn, f);
    out.insert(seqs.begin(), seqs.end());
  }
  return out;
}

// The distinct authors of the live events among the seqs, and their registers
// fed at the offset of `first_tag`.
struct Authors {
  std::set<std::array<uint8_t, 32>> keys;
  Hll hll;
};
Authors live_authors(const Store& store, const std::set<uint64_t>& seqs, std::string_view first_tag) {
  Txn txn = must(store.begin_read());
  Authors out;
  const unsigned offset = Hll::offset_of_value(first_tag);
  for (uint64_t seq : seqs) {
    auto view = must(store.live_record(txn, seq));
    if (!view) continue;
    std::array<uint8_t, 32> pk;
    std::copy_n(view->pubkey(), 32, pk.begin());
    if (out.keys.insert(pk).second) out.hll.add(pk.data(), offset);
  }
  return out;
}

// The filters of a JSON list as the COUNT handler checks them (protected
// kinds hidden from broad filters).
std::vector<Filter> filters_of(const RelayState& relay, std::string_view list_json) {
  auto v = json::parse(list_json);
  EXPECT_TRUE(v) << list_json;
  return must(check_filters(relay, v->as_array()));
}

// ---- the wire ----

// The relay with the real COUNT handler; a REQ opens a bare subscription
// (EOSE) and an AUTH message says whether subscription "s" is open, so that
// tests can see a COUNT leave it alone.
class CountWire : public test::WireRelay {
 public:
  explicit CountWire(Store* store) : test::WireRelay({}, store) {
    handlers.count = handle_count;
    handlers.req = [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      const std::string id = r.message.as_array()[1].as_string();
      s.subscriptions.erase(id);
      s.subscriptions.emplace(id, SubscriptionEntry(std::make_shared<const std::string>(id), s.cancel.child()));
      co_return co_await send_message(s, R"(["EOSE",")" + id + R"("])");
    };
    handlers.auth = [](ClientSession& s, ConnectionTasks&, Route&) -> Awaitable<Outcome> {
      co_return co_await write_ok(s, "probe", s.subscriptions.contains("s"), "");
    };
  }

  // Takes every query permit: COUNT tasks wait, inline counts don't.
  void hold_permits() {
    test::take_every_permit(relay().queries, permits_);
  }
  void release_permits() { permits_.clear(); }

 private:
  std::vector<SemaphorePermit> permits_;
};

// Every text frame the message was answered with (before a marker's answer).
std::vector<std::string> send_and_mark(test::RawWsClient& c, std::string_view text) { return test::exchange(c, text); }


// The next frame that answers query `id` (COUNT or CLOSED); frames for
// anything else (AUTH, marker notices) are skipped. None at the timeout.
std::optional<std::string> answer_to(test::RawWsClient& c, std::string_view id,
                                     std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto t = c.read_text(std::max(left, 1ms));
    if (!t) return std::nullopt;
    auto v = json::parse(*t);
    if (!v || v->type() != json::Type::Array || v->as_array().size() < 2) continue;
    const auto& items = v->as_array();
    if (items[0].type() != json::Type::String) continue;
    if ((items[0].as_string() == "COUNT" || items[0].as_string() == "CLOSED") &&
        items[1].type() == json::Type::String && items[1].as_string() == id)
      return t;
  }
  return std::nullopt;
}

std::string count_message(std::string_view id, std::string_view filter_list_json) {
  // ["COUNT", id, f1, f2, ...] from the list's elements.
  std::string inner(filter_list_json.substr(1, filter_list_json.size() - 2));
  return fmt::format(R"(["COUNT","{}"{}{}])", id, inner.empty() ? "" : ",", inner);
}

struct WireCount {
  uint64_t count = 0;
  std::optional<std::string> hll;
};
// The count and "hll" of a COUNT answer; none for anything else.
std::optional<WireCount> parse_count(const std::string& frame) {
  auto v = json::parse(frame);
  if (!v || v->type() != json::Type::Array || v->as_array().size() != 3) return std::nullopt;
  const auto& items = v->as_array();
  if (items[0].type() != json::Type::String || items[0].as_string() != "COUNT" ||
      items[2].type() != json::Type::Object)
    return std::nullopt;
  WireCount out;
  bool counted = false;
  for (const auto& m : items[2].as_object()) {
    if (m.key == "count") out.count = m.value.as_number().u, counted = true;
    if (m.key == "hll") out.hll = m.value.as_string();
  }
  if (!counted) return std::nullopt;
  return out;
}

std::string closed(std::string_view id, std::string_view text) {
  return fmt::format(R"(["CLOSED","{}","{}"])", id, text);
}

uint64_t counts_total() { return relay_counters().counts.count.load(); }

// ---- every route against the oracle ----

// How a shape is expected to be answered: by the inline count with its route,
// or by a COUNT task with the closure's route.
struct Expect {
  bool inline_count;
  FastCountRoute fast = FastCountRoute::value_counts;
  CountRoute task = CountRoute::union_of_filters;
};
constexpr Expect inline_by(FastCountRoute r) { return {true, r, CountRoute::union_of_filters}; }
constexpr Expect task_by(CountRoute r) { return {false, FastCountRoute::value_counts, r}; }

struct Shape {
  std::string name;
  std::string filters;  // a JSON list
  Expect expect;
};

std::vector<Shape> shapes(const SeededStore& s) {
  const auto& a = s.authors;
  const std::string id0 = to_hex(s.ids[0]), id5 = to_hex(s.ids[5]), id9 = to_hex(s.ids[9]);
  return {
      {"one kind", R"([{"kinds":[1]}])", inline_by(FastCountRoute::value_counts)},
      {"one kind, limit ignored", R"([{"kinds":[1],"limit":2}])", inline_by(FastCountRoute::value_counts)},
      {"one kind since", fmt::format(R"([{{"kinds":[1],"since":{}}}])", s.base + 40), inline_by(FastCountRoute::range_count)},
      // Broad: kind 4 is hidden from it, which its records decide.
      {"one author", fmt::format(R"([{{"authors":["{}"]}}])", a[0].hex()), task_by(CountRoute::matched_seqs)},
      {"one author's kinds", fmt::format(R"([{{"authors":["{}"],"kinds":[1,7]}}])", a[0].hex()),
       inline_by(FastCountRoute::value_counts)},
      {"one tag with a kind", R"([{"#t":["nostr"],"kinds":[1]}])", inline_by(FastCountRoute::value_counts)},
      {"one tag over a window", fmt::format(R"([{{"#t":["nostr"],"kinds":[1],"since":{},"until":{}}}])", s.base + 20,
                                            s.base + 200),
       task_by(CountRoute::range_count)},
      {"p tag of reactions", fmt::format(R"([{{"kinds":[7],"#p":["{}"]}}])", a[2].hex()),
       inline_by(FastCountRoute::value_counts)},
      {"one tag, two values", R"([{"#t":["nostr","art"],"kinds":[1]}])", task_by(CountRoute::scan_set)},
      {"two tag conditions", fmt::format(R"([{{"#t":["nostr"],"#p":["{}"],"kinds":[1]}}])", a[1].hex()),
       task_by(CountRoute::matched_seqs)},
      // A search part is never counted inline, even when its facets count exactly.
      {"proof of work", R"([{"search":"pow:3","kinds":[1]}])", task_by(CountRoute::value_counts)},
      {"ids", fmt::format(R"([{{"ids":["{}","{}","{}","{}"]}}])", id0, id5, id9, std::string(64, 'f')),
       task_by(CountRoute::matched_seqs)},
      {"two kinds in two filters", R"([{"kinds":[1]},{"kinds":[7]}])", task_by(CountRoute::union_of_filters)},
      {"overlapping filters", fmt::format(R"([{{"kinds":[1]}},{{"authors":["{}"],"kinds":[1,7]}},{{"#t":["nostr"],"kinds":[1]}}])",
                                          a[0].hex()),
       task_by(CountRoute::union_of_filters)},
      {"no filters", "[]", task_by(CountRoute::union_of_filters)},
      {"never", R"([{"kinds":[1],"since":50,"until":40}])", task_by(CountRoute::never)},
      {"never with a tag", R"([{"#t":["nostr"],"kinds":[1],"since":50,"until":40}])", task_by(CountRoute::never)},
      {"distinct authors", R"([{"kinds":[1],"search":"distinct:author"}])", task_by(CountRoute::distinct_authors)},
      {"distinct authors of a tag", R"([{"#t":["nostr"],"kinds":[1],"search":"distinct:author"}])",
       task_by(CountRoute::distinct_authors)},
      {"distinct authors over two filters", R"([{"kinds":[1],"search":"distinct:author"},{"kinds":[7]}])",
       task_by(CountRoute::distinct_authors)},
  };
}

class CountShapes : public ::testing::TestWithParam<StoreState> {};

TEST_P(CountShapes, EveryRouteAnswersTheBruteForceCountOverTheWire) {
  ScratchDir dir;
  SeededStore s = build_seeded_store(dir.path(), 17, GetParam());
  CountWire wire(s.store.get());
  auto c = wire.connect();
  ASSERT_TRUE(c);
  for (const Shape& shape : shapes(s)) {
    SCOPED_TRACE(shape.name + " " + shape.filters);
    const std::vector<Filter> filters = filters_of(wire.relay(), shape.filters);

    // The route it takes, asked directly.
    FastCountRoute fast{};
    auto quick = count_filter(*s.store, filters, kInlineCountBudget, &fast);
    ASSERT_TRUE(quick.ok()) << quick.error().message();
    EXPECT_EQ(quick->has_value(), shape.expect.inline_count);
    if (shape.expect.inline_count) {
      EXPECT_EQ(fast, shape.expect.fast);
    } else {
      CountRoute route{};
      auto direct = count_closure(s.store, nullptr, filters, CancelToken(), std::nullopt, &route);
      ASSERT_TRUE(direct.ok()) << direct.error().message();
      EXPECT_EQ(static_cast<int>(route), static_cast<int>(shape.expect.task));
    }

    // With the permits held only an inline count can answer.
    wire.hold_permits();
    const uint64_t before = counts_total();
    ASSERT_TRUE(c->send_text(count_message("q", shape.filters)));
    std::optional<std::string> frame = answer_to(*c, "q", shape.expect.inline_count ? 10s : 200ms);
    EXPECT_EQ(frame.has_value(), shape.expect.inline_count);
    wire.release_permits();
    if (!frame) frame = answer_to(*c, "q");
    ASSERT_TRUE(frame);
    EXPECT_EQ(counts_total(), before + 1);
    auto got = parse_count(*frame);
    ASSERT_TRUE(got) << *frame;

    const bool distinct = shape.expect.task == CountRoute::distinct_authors && !shape.expect.inline_count;
    std::vector<Filter> collected = filters;
    for (Filter& f : collected)
      if (f.search && f.search->distinct_author) f.search.reset();
    const std::set<uint64_t> seqs = oracle_count_seqs(*s.store, collected);
    const bool first_tag = filters.size() == 1 && filters[0].first_tag;
    const Authors authors = live_authors(*s.store, seqs, first_tag ? *filters[0].first_tag : "");
    EXPECT_EQ(got->count, distinct ? authors.keys.size() : seqs.size());
    EXPECT_GT(got->count + (filters.empty() || filters[0].never ? 1 : 0), 0u) << "a shape that counts nothing";

    // Registers: only single filters with a tag.
    EXPECT_EQ(got->hll.has_value(), first_tag) << *frame;
    if (!got->hll) continue;
    if (filters[0].never) {
      EXPECT_EQ(*got->hll, std::string(512, '0'));
    } else if (shape.expect.inline_count || shape.expect.task == CountRoute::value_counts) {
      // The registers the store keeps only grow: at least those of the live authors.
      const std::string want = authors.hll.hex();
      ASSERT_EQ(got->hll->size(), 512u);
      for (size_t r = 0; r < 256; ++r)
        EXPECT_GE(got->hll->substr(2 * r, 2), want.substr(2 * r, 2)) << "register " << r;
    } else {
      EXPECT_EQ(*got->hll, authors.hll.hex());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(States, CountShapes,
                         ::testing::Values(StoreState::merged, StoreState::layered, StoreState::mid_merge),
                         [](const auto& info) {
                           std::string name = state_name(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// ---- the handler's checks and the task's edges, on a small store ----

class CountEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_test_store(dir_.path());
    const uint32_t now = unix_now();
    records_ = {
        quick_record(alice_, 1, now - 100, {{"t", "nostr"}}),
        quick_record(alice_, 1, now - 90, {{"t", "nostr"}}),
        quick_record(bob_, 1, now - 80, {{"t", "art"}}),
        quick_record(bob_, 7, now - 70, {{"p", alice_}}),
        // Protected: kind 4 for alice.
        quick_record(bob_, 4, now - 60, {{"p", alice_}}),
    };
    seqs_ = store_records(*store_, records_, now);
    wire_ = std::make_unique<CountWire>(store_.get());
  }
  void TearDown() override { wire_.reset(); }

  ScratchDir dir_;
  std::shared_ptr<Store> store_;
  const std::string alice_ = std::string(63, 'a') + "1", bob_ = std::string(63, 'b') + "2";
  std::vector<Bytes> records_;
  std::vector<uint64_t> seqs_;
  std::unique_ptr<CountWire> wire_;
};

TEST_F(CountEdges, TheIdAndTheFiltersAreCheckedBeforeAnythingIsCounted) {
  auto c = wire_->connect();
  ASSERT_TRUE(c);
  const std::string no_id = R"(["NOTICE","invalid: COUNT requires a query id"])";
  const uint64_t before = counts_total();
  struct Case {
    std::string message;
    std::vector<std::string> answer;
  };
  const std::vector<Case> cases = {
      {R"(["COUNT"])", {no_id}},
      {R"(["COUNT",5,{"kinds":[1]}])", {no_id}},
      {R"(["COUNT",null])", {no_id}},
      {R"(["COUNT","",{"kinds":[1]}])", {closed("", "invalid: bad query id")}},
      {R"(["COUNT",")" + std::string(101, 'x') + R"(",{"kinds":[1]}])",
       {closed(std::string(101, 'x'), "invalid: bad query id")}},
      {R"(["COUNT",")" + std::string(100, 'x') + R"(",{"kinds":[1]}])",
       {R"(["COUNT",")" + std::string(100, 'x') + R"(",{"count":3}])"}},
      {R"(["COUNT","q",{"kinds":"1"}])", {}},  // the filter's own text, checked below
      {R"(["COUNT","q",{"search":"hello"}])", {closed("q", "unsupported: search is not enabled")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    auto got = send_and_mark(*c, k.message);
    if (k.answer.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].starts_with(R"(["CLOSED","q","invalid: )")) << got[0];
      continue;
    }
    EXPECT_EQ(got, k.answer);
  }
  EXPECT_EQ(counts_total(), before + 1);  // only the one that counted
}

TEST_F(CountEdges, ACountUnderAnOpenSubscriptionsIdLeavesItAlone) {
  auto c = wire_->connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(send_and_mark(*c, R"(["REQ","s",{"kinds":[1]}])"), std::vector<std::string>{R"(["EOSE","s"])"});
  const std::string probe_open = R"(["OK","probe",true,""])";
  for (const std::string& count : {std::string(R"(["COUNT","s",{"kinds":"x"}])"), std::string(R"(["COUNT","s",{"kinds":[4]}])"),
                                   std::string(R"(["COUNT","s",{"kinds":[1]}])"), std::string(R"(["COUNT","s",{"kinds":[1]},{"kinds":[7]}])")}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(c->send_text(count));
    ASSERT_TRUE(answer_to(*c, "s"));
    auto probe = send_and_mark(*c, R"(["AUTH","x"])");
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.back(), probe_open);
  }
}

TEST_F(CountEdges, AProtectedCountGetsTheChallengeThenClosedAndHiddenResultsAreRefused) {
  auto c = wire_->connect();
  ASSERT_TRUE(c);
  auto got = send_and_mark(*c, R"(["COUNT","q",{"kinds":[4]}])");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(R"(["AUTH",")")) << got[0];
  EXPECT_EQ(got[1], closed("q", "auth-required: auth-protected kinds require an authors or #p filter"));

  // An ids COUNT that finds the protected event: refused as a whole with code 2.
  const std::string ids = fmt::format(R"(["COUNT","r",{{"ids":["{}","{}"]}}])", to_hex(view_of(records_[0]).id(), 32),
                                      to_hex(view_of(records_[4]).id(), 32));
  ASSERT_TRUE(c->send_text(ids));
  auto refused = answer_to(*c, "r");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, closed("r", "auth-required: some results require authentication"));

  // Broad filters never see it: kind 4 is hidden from them.
  ASSERT_TRUE(c->send_text(R"(["COUNT","b",{}])"));
  auto broad = answer_to(*c, "b");
  ASSERT_TRUE(broad);
  EXPECT_EQ(parse_count(*broad)->count, 4u) << *broad;
}

TEST_F(CountEdges, NoFiltersOrSeveralAlwaysGoToATask) {
  auto c = wire_->connect();
  ASSERT_TRUE(c);
  wire_->hold_permits();
  for (const std::string& m : {std::string(R"(["COUNT","n"])"), std::string(R"(["COUNT","n",{"kinds":[1]},{"kinds":[1]}])")}) {
    SCOPED_TRACE(m);
    ASSERT_TRUE(c->send_text(m));
    EXPECT_FALSE(answer_to(*c, "n", 200ms));
  }
  wire_->release_permits();
  auto first = answer_to(*c, "n"), second = answer_to(*c, "n");
  ASSERT_TRUE(first && second);
  std::multiset<std::string> got = {*first, *second};
  EXPECT_EQ(got, (std::multiset<std::string>{R"(["COUNT","n",{"count":0}])", R"(["COUNT","n",{"count":3}])"}));
}

TEST_F(CountEdges, TwoIdenticalCountsFromTwoConnectionsRunOneCount) {
  auto a = wire_->connect(), b = wire_->connect();
  ASSERT_TRUE(a && b);
  const std::string m = R"(["COUNT","x",{"kinds":[1]},{"kinds":[7]}])";
  const uint64_t shared = relay_counters().counts_shared.load();
  wire_->hold_permits();
  ASSERT_TRUE(a->send_text(m));
  ASSERT_FALSE(answer_to(*a, "x", 100ms));  // a's task holds the right to fill, waiting for a permit
  ASSERT_TRUE(b->send_text(m));
  ASSERT_FALSE(answer_to(*b, "x", 100ms));
  wire_->release_permits();
  const std::string want = R"(["COUNT","x",{"count":4}])";
  EXPECT_EQ(answer_to(*a, "x"), want);
  EXPECT_EQ(answer_to(*b, "x"), want);
  EXPECT_EQ(relay_counters().counts_shared.load(), shared + 1);
  // Quick: nothing kept.
  EXPECT_EQ(wire_->relay().shared_counts->size(), 0u);

  // With ids: never shared.
  const std::string ids = fmt::format(R"(["COUNT","i",{{"ids":["{}"]}},{{"kinds":[7]}}])",
                                      to_hex(view_of(records_[0]).id(), 32));
  wire_->hold_permits();
  ASSERT_TRUE(a->send_text(ids));
  ASSERT_TRUE(b->send_text(ids));
  ASSERT_FALSE(answer_to(*a, "i", 100ms));
  wire_->release_permits();
  EXPECT_EQ(answer_to(*a, "i"), R"(["COUNT","i",{"count":2}])");
  EXPECT_EQ(answer_to(*b, "i"), R"(["COUNT","i",{"count":2}])");
  EXPECT_EQ(relay_counters().counts_shared.load(), shared + 1);
}

TEST_F(CountEdges, ACountWhoseConnectionEndsIsStillCountedAndItsEntryServesTheNext) {
  const uint64_t before = counts_total();
  const std::string m = R"(["COUNT","x",{"kinds":[1]},{"#t":["art"]}])";
  {
    auto a = wire_->connect();
    ASSERT_TRUE(a);
    wire_->hold_permits();
    ASSERT_TRUE(a->send_text(m));
    ASSERT_FALSE(answer_to(*a, "x", 100ms));
    ASSERT_TRUE(a->send_close(1000));
    EXPECT_TRUE(a->wait_eof());
  }
  // Cancelled while it waited for a permit: counted all the same.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (counts_total() != before + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counts_total(), before + 1);
  EXPECT_EQ(wire_->relay().shared_counts->size(), 1u);  // its empty entry stays
  wire_->release_permits();
  auto b = wire_->connect();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send_text(m));
  EXPECT_EQ(answer_to(*b, "x"), R"(["COUNT","x",{"count":3}])");
  EXPECT_EQ(wire_->relay().shared_counts->size(), 0u);
}

// With the real writer: a COUNT sent while a batch commits counts its events.
TEST_F(CountEdges, ACountSentWhileABatchCommitsCountsItsEvents) {
  auto [writer, rx] = Writer::channel(store_);
  WriterContext ctx;
  ctx.store = store_;
  ctx.requests = std::move(rx);
  WriterJoin join;
  ASSERT_TRUE(Writer::start(std::move(ctx), join).ok());
  auto c = wire_->connect();
  ASSERT_TRUE(c);
  {
    test::CommitHold hold(*store_);
    auto pending = writer.submit_and_wait(std::make_shared<const std::string>(quick_record(alice_, 1, unix_now() - 5)));
    ASSERT_TRUE(hold.wait_held());
    ASSERT_TRUE(c->send_text(R"(["COUNT","w",{"kinds":[1]}])"));
    const auto early = answer_to(*c, "w", 200ms);
    EXPECT_FALSE(early) << "the COUNT did not wait for the batch: " << *early;
    hold.release();
    ASSERT_TRUE(pending.wait());
    EXPECT_EQ(answer_to(*c, "w"), R"(["COUNT","w",{"count":4}])");
  }
  Writer::stop(writer, join);
}

// 2,000,001 index values under kind 1, straight into LMDB (no record behind
// them: a range count reads none): the walk refuses them.
TEST(CountRefusal, ACountTooExpensiveToWalkIsClosedAndCountedAsRefused) {
  ScratchDir dir;
  auto store = open_test_store(dir.path(), uint64_t{1} << 30);
  {
    Txn w = must(store->envs->begin_write());
    const std::string kind1("\x00\x01", 2);
    for (uint64_t i = 0; i <= 2'000'000; ++i)
      must(w.put(store->tables.kinds, kind1, IndexValue{static_cast<uint32_t>(1 + i / 64), i + 1}.encode(),
                 MDB_APPENDDUP));
    must(Txn::commit(std::move(w)));
  }
  CountWire wire(store.get());
  auto c = wire.connect();
  ASSERT_TRUE(c);
  const uint64_t refused = relay_counters().counts_refused.load();
  const uint64_t before = counts_total();
  ASSERT_TRUE(c->send_text(R"(["COUNT","big",{"kinds":[1],"since":1}])"));
  EXPECT_EQ(answer_to(*c, "big", 60s), closed("big", "unsupported: too expensive to count"));
  EXPECT_EQ(relay_counters().counts_refused.load(), refused + 1);
  EXPECT_EQ(counts_total(), before + 1);
  EXPECT_EQ(wire.relay().shared_counts->size(), 0u);  // not kept
  // Over all time the value count answers inline.
  ASSERT_TRUE(c->send_text(R"(["COUNT","all",{"kinds":[1]}])"));
  EXPECT_EQ(answer_to(*c, "all"), R"(["COUNT","all",{"count":2000001}])");
}

}  // namespace
}  // namespace kavro
