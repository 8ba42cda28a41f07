// The stored part of a REQ: the query task's job and the inline answer on
// seeded stores in every memtable state, against each other (byte for byte)
// and against a brute-force oracle; then the inline budget's edge cases, the
// job's failures, and the search seam.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "base/cancel.h"
#include "base/fail_point.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "key/key.h"
#include "query/counters.h"
#include "query/query.h"
#include "query/ranked.h"
#include "record/event_json.h"
#include "json/json.h"
#include "relay/protocol/checks.h"
#include "relay/protocol/req_job.h"
#include "relay/state.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fake_search_port.h"
#include "support/fail_at.h"
#include "support/query_oracle.h"
#include "support/rank_fixture.h"
#include "support/relay_state.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/test_store.h"

namespace kavro {
namespace {

// The texts of an outcome, or the one word its failure stands for.
struct Told {
  std::vector<std::string> texts;
  uint64_t boundary = 0;
  std::string failure;  // "", "Restricted", "Cancelled" or the error's message
  bool operator==(const Told&) const = default;
};

void PrintTo(const Told& t, std::ostream* os) {
  *os << "{" << t.texts.size() << " texts, boundary " << t.boundary;
  if (!t.failure.empty()) *os << ", failed: " << t.failure;
  *os << "}";
}

Told told(const QueryOutcome& o) {
  Told t;
  if (!o) {
    t.failure = Restricted::is(o.error()) ? "Restricted" : Cancelled::is(o.error()) ? "Cancelled" : o.error().message();
    return t;
  }
  for (const auto& text : o->events) t.texts.push_back(*text);
  t.boundary = o->boundary;
  return t;
}

// A relay core around a test store; the job's permits come from its semaphore.
class Relay {
 public:
  explicit Relay(Store* store) : rt_(must(Runtime::build())), store_(*store) { remake([](RelaySettings&) {}); }
  RelayState& state() { return *relay_; }
  // Makes the relay state anew, with `change` made to its settings.
  void remake(const std::function<void(RelaySettings&)>& change) {
    change(settings_);
    relay_ = std::make_unique<RelayState>(settings_, *rt_, store_, test::no_handlers(), 1, IntakeMaker(),
                                          RelayState::default_query_permits(), search_);
  }
  // Search on with `index` (null: off), the settings as they are.
  void search_with(std::shared_ptr<const SearchPort> index) {
    search_ = std::move(index);
    remake([](RelaySettings&) {});
  }

  Told job(const std::vector<Filter>& filters, const std::optional<Visibility>& visibility = std::nullopt,
           const CancelToken& token = CancelToken()) {
    SemaphorePermit permit = relay_->queries.try_acquire();
    EXPECT_TRUE(permit.held());
    const size_t before = relay_->queries.available();
    Told t = told(req_query_job(std::move(permit), *relay_, filters, visibility, token));
    // Whatever the outcome, the permit is back.
    EXPECT_EQ(relay_->queries.available(), before + 1);
    return t;
  }
  // The task's answer with `search` in place of the search seam, at `now`.
  Told run(const std::vector<Filter>& filters, const SearchRun& search, uint32_t now,
           const CancelToken& token = CancelToken()) {
    return told(run_req_query(*relay_, filters, std::nullopt, token, search, now));
  }
  std::optional<Told> inline_answer(const std::vector<Filter>& filters,
                                    const std::optional<Visibility>& visibility = std::nullopt) {
    std::optional<QueryOutcome> o = answer_inline(*relay_, filters, visibility);
    if (!o) return std::nullopt;
    return told(*o);
  }

 private:
  std::unique_ptr<Runtime> rt_;
  Store& store_;
  RelaySettings settings_ = test::default_relay_settings();
  std::shared_ptr<const SearchPort> search_;
  std::unique_ptr<RelayState> relay_;
};

uint64_t limit_of(const RelayState& relay, const Filter& f) {
  return std::min(f.limit.value_or(relay.settings.default_limit), relay.settings.max_limit);
}

// What a REQ must be answered by brute force: each filter's oracle answer in
// filter order, an event an earlier filter gave left out; Restricted when any
// answered event is one the connection may not see. Search words without ids
// are the index's: with search off they give nothing, with the newest-first
// stand-in of FakeSearchPort their matches newest first.
Told oracle_answer(const RelayState& relay, Store& store, const std::vector<Filter>& filters,
                   const std::optional<Visibility>& visibility) {
  Txn txn = must(store.begin_read());
  Told t;
  t.boundary = must(next_seq_in(store, txn));
  std::set<uint64_t> seen;
  for (const Filter& f : filters) {
    const uint64_t limit = limit_of(relay, f);
    if (f.never || limit == 0) continue;
    if (f.search && !f.ids && !f.search->terms.empty() && !relay.search_index) continue;
    for (uint64_t seq : oracle_seqs(store, txn, f, limit, unix_now())) {
      std::optional<RecordView> record = must(store.live_record(txn, seq));
      EXPECT_TRUE(record) << seq;
      if (!record) continue;
      if (visibility && !may_see_record(*visibility, *record)) return {{}, 0, "Restricted"};
      if (seen.insert(seq).second) t.texts.push_back(record_to_event_json(*record));
    }
  }
  return t;
}

// REQs of one to three of the shapes, every shape alone first.
std::vector<std::vector<Filter>> generated_reqs(const std::vector<FilterShape>& shapes, std::mt19937_64& rng,
                                                size_t combined) {
  std::vector<std::vector<Filter>> out;
  for (const FilterShape& s : shapes) out.push_back({s.filter});
  std::uniform_int_distribution<size_t> pick(0, shapes.size() - 1), count(2, 3);
  for (size_t i = 0; i < combined; ++i) {
    std::vector<Filter> req;
    for (size_t n = count(rng); n > 0; --n) req.push_back(shapes[pick(rng)].filter);
    out.push_back(std::move(req));
  }
  return out;
}

std::string names_of(const std::vector<Filter>& req) {
  std::string out;
  for (const Filter& f : req) out += f.debug() + "\n";
  return out;
}

TEST(ReqAnswers, InlineAnswersEqualTheTasksAndBothAgreeWithBruteForceInEveryStoreState) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  std::mt19937_64 rng(seed);
  for (StoreState state : {StoreState::merged, StoreState::layered, StoreState::mid_merge}) {
    SCOPED_TRACE(state_name(state));
    ScratchDir dir;
    SeededStore s = build_seeded_store(dir.path(), seed, state);
    Relay relay(s.store.get());
    // Search off in the first store state; in the others word filters are
    // answered by the index, among the plain ones.
    auto index = std::make_shared<test::FakeSearchPort>();
    if (state != StoreState::merged) relay.search_with(index);
    const std::vector<FilterShape> shapes = filter_shapes(s);
    // Without protected kinds, and with reactions protected from a
    // connection authenticated as one author (who sees those naming them).
    const std::optional<Visibility> views[] = {
        std::nullopt,
        Visibility{std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{7}), {s.authors[2].pk()}}};
    for (const std::optional<Visibility>& visibility : views) {
      SCOPED_TRACE(visibility ? "reactions protected" : "nothing protected");
      size_t inline_answered = 0, inline_nonempty = 0, restricted = 0, nonempty = 0;
      for (const std::vector<Filter>& req : generated_reqs(shapes, rng, 150)) {
        SCOPED_TRACE(names_of(req));
        const Told want = oracle_answer(relay.state(), *s.store, req, visibility);
        const Told task = relay.job(req, visibility);
        EXPECT_EQ(task, want);
        if (!want.texts.empty()) ++nonempty;
        if (want.failure == "Restricted") ++restricted;
        if (std::optional<Told> quick = relay.inline_answer(req, visibility)) {
          EXPECT_EQ(*quick, task);
          ++inline_answered;
          if (!quick->texts.empty()) ++inline_nonempty;
        }
        // Answered once, the texts come from the cache: the same bytes again.
        EXPECT_EQ(relay.job(req, visibility), task);
      }
      // Enough of each kind of answer to prove something.
      EXPECT_GT(nonempty, 60u);
      EXPECT_GT(inline_answered, 60u);
      EXPECT_GT(inline_nonempty, 40u);
      if (visibility) {
        EXPECT_GT(restricted, 20u);
      }
    }
    EXPECT_EQ(index->calls().empty(), state == StoreState::merged);
  }
}

// ---- on small stores of their own ----

class ReqJobTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  Relay relay{store.get()};
  const std::string alice = std::string(63, 'a') + "1", bob = std::string(63, 'b') + "2";
  uint64_t made = 0;

  std::vector<uint64_t> put(const std::vector<Bytes>& records) { return store_records(*store, records, unix_now()); }
  std::vector<Bytes> notes(size_t n, uint32_t at, const std::string& pubkey, uint16_t kind = 1) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; ++i) out.push_back(quick_record(pubkey, kind, at, {}, std::to_string(made++)));
    return out;
  }
  static std::vector<Filter> req(std::initializer_list<std::string> jsons) {
    std::vector<Filter> out;
    for (const std::string& j : jsons) out.push_back(filter_from_json(j));
    return out;
  }
  static std::string id_hex(const Bytes& record) { return to_hex(view_of(record).id(), 32); }
  static std::string text_of(const Bytes& record) { return record_to_event_json(view_of(record)); }
  uint64_t next_seq() { return must(current_next_seq(*store)); }
  // Both paths' answer, the inline one expected to be given.
  Told both(const std::vector<Filter>& filters, const std::optional<Visibility>& visibility = std::nullopt) {
    std::optional<Told> quick = relay.inline_answer(filters, visibility);
    Told task = relay.job(filters, visibility);
    EXPECT_TRUE(quick) << "declined";
    if (quick) {
      EXPECT_EQ(*quick, task);
    }
    return task;
  }
};

TEST_F(ReqJobTest, AnEmptyStoresBoundaryIsOneAndAStoredEventMovesIt) {
  Told empty = both(req({R"({"kinds":[1]})"}));
  EXPECT_EQ(empty, (Told{{}, 1, ""}));
  const Bytes note = quick_record(alice, 1, 100, {}, "hi");
  put({note});
  EXPECT_EQ(both(req({R"({"kinds":[1]})"})), (Told{{text_of(note)}, next_seq(), ""}));
  EXPECT_GT(next_seq(), 1u);
}

TEST_F(ReqJobTest, OneIdIsAnsweredInlineAndMoreIdsThanTheBudgetGoToTheTask) {
  const std::vector<Bytes> stored = notes(3, 100, alice);
  put(stored);
  EXPECT_EQ(both(req({fmt::format(R"({{"ids":["{}"]}})", id_hex(stored[1]))})).texts,
            std::vector<std::string>{text_of(stored[1])});

  // Ids cost one each, stored or not.
  auto ids_filter = [&](size_t n) {
    std::vector<std::string> ids = {id_hex(stored[0])};
    for (size_t i = 1; i < n; ++i) ids.push_back(fmt::format("{:064x}", i));
    return fmt::format(R"({{"ids":["{}"]}})", fmt::join(ids, "\",\""));
  };
  EXPECT_EQ(both(req({ids_filter(128)})).texts, std::vector<std::string>{text_of(stored[0])});
  EXPECT_FALSE(relay.inline_answer(req({ids_filter(129)})));
  EXPECT_EQ(relay.job(req({ids_filter(129)})).texts, std::vector<std::string>{text_of(stored[0])});
  // The budget is the REQ's, shared by its filters.
  EXPECT_FALSE(relay.inline_answer(req({ids_filter(64), ids_filter(65)})));
}

TEST_F(ReqJobTest, AnEventTwoFiltersMatchIsSentOnce) {
  const Bytes e = quick_record(alice, 1, 200, {{"t", "x"}}, "e");
  const Bytes other = quick_record(bob, 1, 100, {{"t", "x"}}, "other");
  put({e, other});
  const Told t = both(req({fmt::format(R"({{"ids":["{}"]}})", id_hex(e)), R"({"#t":["x"]})",
                           fmt::format(R"({{"authors":["{}"]}})", alice)}));
  EXPECT_EQ(t.texts, (std::vector<std::string>{text_of(e), text_of(other)}));
  // The same filter twice answers once.
  EXPECT_EQ(both(req({R"({"#t":["x"]})", R"({"#t":["x"]})"})).texts,
            (std::vector<std::string>{text_of(e), text_of(other)}));
}

TEST_F(ReqJobTest, LimitZeroCostsNothingAndAReqOfOnlyLimitZeroAnswersNoEvents) {
  put(notes(200, 100, alice));
  const Bytes one = quick_record(bob, 1, 50, {}, "one");
  put({one});
  // 201 entries: over the budget unless it costs nothing.
  EXPECT_FALSE(relay.inline_answer(req({R"({"kinds":[1],"limit":200})"})));
  EXPECT_EQ(both(req({R"({"kinds":[1],"limit":0})"})), (Told{{}, next_seq(), ""}));
  EXPECT_EQ(both(req({R"({"kinds":[1],"limit":0})", fmt::format(R"({{"ids":["{}"]}})", id_hex(one))})).texts,
            std::vector<std::string>{text_of(one)});
  // A filter that can match nothing costs nothing either.
  EXPECT_EQ(both(req({R"({"kinds":[1],"since":10,"until":5})"})), (Told{{}, next_seq(), ""}));
}

TEST_F(ReqJobTest, AnExactScanCostsItsLimitAndAWalkPastTheBudgetDeclines) {
  // Limit 3 of 200 stored: the exact scan costs 3 and is answered inline.
  put(notes(200, 100, alice));
  const std::vector<Bytes> newest = notes(3, 300, alice);
  put(newest);
  const Told three = both(req({R"({"kinds":[1],"limit":3})"}));
  EXPECT_EQ(three.texts.size(), 3u);
  // Limit 1 costs 1, but the walk takes every event of the last kept second
  // for the order by id: 200 in one second overrun the budget.
  EXPECT_FALSE(relay.inline_answer(req({R"({"kinds":[1],"limit":1,"until":100})"})));
  EXPECT_EQ(relay.job(req({R"({"kinds":[1],"limit":1,"until":100})"})).texts.size(), 1u);
}

TEST_F(ReqJobTest, SearchesAndTheRelaysKeyGoToTheTask) {
  const Bytes note = quick_record(alice, 1, 100, {}, "hi");
  put({note});
  const std::array<uint8_t, 32> alice_key = *parse_hex32(alice);
  struct Case {
    const char* name;
    std::vector<Filter> filters;
    bool nip85;
    bool declined;
  };
  const std::vector<Case> cases = {
      {"conditions only", req({R"({"kinds":[1],"search":"pow:0"})"}), true, true},
      {"a search beside a plain filter", req({R"({"kinds":[1]})", R"({"search":"sort:new pow:0"})"}), true, true},
      {"the relay's key", req({fmt::format(R"({{"authors":["{}"]}})", alice)}), true, true},
      {"the relay's key among others", req({fmt::format(R"({{"authors":["{}","{}"]}})", bob, alice)}), true, true},
      {"the relay's key in a later filter", req({R"({"kinds":[0]})", fmt::format(R"({{"authors":["{}"]}})", alice)}),
       true, true},
      {"the relay's key with nip85 off", req({fmt::format(R"({{"authors":["{}"]}})", alice)}), false, false},
      {"other authors", req({fmt::format(R"({{"authors":["{}"]}})", bob)}), true, false},
  };
  relay.remake([&](RelaySettings& s) { s.relay_pubkey = alice_key; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.remake([&](RelaySettings& s) { s.nip85 = c.nip85; });
    EXPECT_EQ(!relay.inline_answer(c.filters).has_value(), c.declined);
  }
  // The task answers them as plain filters.
  relay.remake([](RelaySettings& s) { s.nip85 = true; });
  EXPECT_EQ(relay.job(req({fmt::format(R"({{"authors":["{}"]}})", alice)})).texts,
            std::vector<std::string>{text_of(note)});
  EXPECT_EQ(relay.job(req({R"({"kinds":[1],"search":"pow:0"})"})).texts, std::vector<std::string>{text_of(note)});
}

TEST_F(ReqJobTest, AProtectedEventAStrangerMayNotSeeFailsTheWholeReq) {
  const Bytes visible = quick_record(bob, 1, 300, {}, "public");
  const Bytes secret = quick_record(alice, 4, 200, {{"p", bob}}, "secret");
  put({visible, secret});
  const auto protected_kinds = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{4});
  const std::string carol = std::string(63, 'c') + "3";
  const auto as = [&](std::vector<std::string> hex) {
    Visibility v{protected_kinds, {}};
    for (const std::string& h : hex) v.authenticated.push_back(*parse_hex32(h));
    return std::optional<Visibility>(v);
  };
  const std::vector<Filter> by_id = req({R"({"kinds":[1]})", fmt::format(R"({{"ids":["{}"]}})", id_hex(secret))});
  const std::vector<Filter> by_kind = req({R"({"kinds":[1]})", R"({"kinds":[4]})"});
  for (const std::vector<Filter>* filters : {&by_id, &by_kind}) {
    SCOPED_TRACE(filters == &by_id ? "by id" : "by kind");
    EXPECT_EQ(both(*filters, as({})).failure, "Restricted");
    EXPECT_EQ(both(*filters, as({carol})).failure, "Restricted");
    const Told seen = both(*filters, as({alice}));
    EXPECT_EQ(seen.texts, (std::vector<std::string>{text_of(visible), text_of(secret)}));
    EXPECT_EQ(both(*filters, as({carol, bob})), seen);
    // No protected kinds at all: everything is visible.
    EXPECT_EQ(both(*filters), seen);
  }
}

TEST_F(ReqJobTest, ADamagedRecordIsLeftOutAndTheReqGoesOn) {
  const Bytes damaged = quick_record(alice, 1, 200, {{"t", "\xff"}}, "damaged");
  const Bytes fine = quick_record(alice, 1, 100, {}, "fine");
  put({damaged, fine});
  const std::vector<std::string> want = {text_of(fine)};
  EXPECT_EQ(both(req({fmt::format(R"({{"authors":["{}"]}})", alice)})).texts, want);
  EXPECT_EQ(both(req({fmt::format(R"({{"ids":["{}","{}"]}})", id_hex(damaged), id_hex(fine))})).texts, want);
}

TEST_F(ReqJobTest, AFiredTokenGivesCancelled) {
  put(notes(3, 100, alice));
  CancelToken token;
  token.cancel();
  for (const std::vector<Filter>& filters :
       {req({R"({"kinds":[1]})"}), req({fmt::format(R"({{"ids":["{}"]}})", std::string(64, 'f'))}), req({})}) {
    EXPECT_EQ(relay.job(filters, std::nullopt, token).failure, "Cancelled");
  }
  EXPECT_EQ(relay.job(req({R"({"kinds":[1]})"})).texts.size(), 3u);
}

// A broad filter whose entries all fail its test examines past the job's
// budget of 100000: counted once as cut short, answering what it found.
TEST_F(ReqJobTest, AFilterExaminingPastTheBudgetIsCountedCutShortAndAnswersWhatItFound) {
  const Bytes profile = quick_record(bob, 0, 2000, {}, "{}");
  put({profile});
  put(notes(kFilterExamineBudget + 10, 1000, alice));
  Filter broad = filter_from_json("{}");
  broad.hidden_kinds = {1};
  const uint64_t before = query_counters().filters_cut_short.load();
  EXPECT_EQ(relay.job({broad}).texts, std::vector<std::string>{text_of(profile)});
  EXPECT_EQ(query_counters().filters_cut_short.load(), before + 1);
  // Within the budget: not counted.
  EXPECT_EQ(relay.job(req({R"({"kinds":[0]})"})).texts, std::vector<std::string>{text_of(profile)});
  EXPECT_EQ(query_counters().filters_cut_short.load(), before + 1);
}

// ---- filters with a search part ----

TEST_F(ReqJobTest, SearchFiltersAnswerConditionsNewestAndRankedSortsButNotWords) {
  const Bytes note = quick_record(alice, 1, 100, {}, "hello there");
  const std::vector<uint64_t> seqs = put({note});
  Txn txn = must(store->begin_read());
  const auto seam = [&](const std::string& json) {
    return run_search_filter(*store, nullptr, txn, filter_from_json(json), 10, unix_now(), CancelToken());
  };
  const auto seqs_of = [](const std::vector<StoredMatch>& matches) {
    std::vector<uint64_t> out;
    for (const StoredMatch& m : matches) out.push_back(m.seq);
    return out;
  };
  EXPECT_EQ(seqs_of(must(seam(R"({"kinds":[1],"search":"pow:0"})"))), seqs);
  EXPECT_EQ(seqs_of(must(seam(R"({"kinds":[1],"search":"sort:new pow:0"})"))), seqs);
  EXPECT_EQ(seqs_of(must(seam(fmt::format(R"({{"ids":["{}"]}})", id_hex(note))))), seqs);
  // Words with ids are tested on the records; without ids they are the search index's.
  EXPECT_EQ(seqs_of(must(seam(fmt::format(R"({{"ids":["{}"],"search":"hello"}})", id_hex(note))))), seqs);
  EXPECT_TRUE(must(seam(fmt::format(R"({{"ids":["{}"],"search":"goodbye"}})", id_hex(note)))).empty());
  EXPECT_TRUE(must(seam(R"({"kinds":[1],"search":"hello"})")).empty());
  for (const char* sort : {"top", "hot", "controversial", "rising", "zaps"}) {
    SCOPED_TRACE(sort);
    auto ranked = seam(fmt::format(R"({{"kinds":[1],"search":"sort:{} pow:0"}})", sort));
    ASSERT_TRUE(ranked);
    // No engagement: nothing ranks.
    EXPECT_TRUE(ranked->empty());
  }
}

// ---- word searches with a search index ----

class ReqSearchTest : public ReqJobTest {
 protected:
  std::shared_ptr<test::FakeSearchPort> index = std::make_shared<test::FakeSearchPort>();
  std::vector<Bytes> apples, pears;  // newest first

  void SetUp() override {
    relay.search_with(index);
    for (int i = 0; i < 6; ++i) apples.push_back(quick_record(alice, 1, 1000 - i, {}, fmt::format("apple {}", i)));
    for (int i = 0; i < 3; ++i) pears.push_back(quick_record(bob, 1, 900 - i, {}, fmt::format("pear {}", i)));
    put(apples);
    put(pears);
  }
  // The filters as a REQ's checks leave them.
  std::vector<Filter> checked(const std::string& filters_json) {
    auto values = json::parse("[" + filters_json + "]");
    EXPECT_TRUE(values);
    auto filters = check_filters(relay.state(), values->as_array());
    EXPECT_TRUE(filters) << filters.error().message();
    return filters ? std::move(filters).value() : std::vector<Filter>{};
  }
  static std::vector<std::string> texts(const std::vector<Bytes>& records, size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; ++i) out.push_back(text_of(records[i]));
    return out;
  }
  std::vector<uint64_t> limits_asked() const {
    std::vector<uint64_t> out;
    for (const auto& c : index->calls()) out.push_back(c.limit);
    return out;
  }
};

TEST_F(ReqSearchTest, WordsAreTheIndexsAnswerWithinTheDefaultAndMaximumLimits) {
  relay.remake([](RelaySettings& s) {
    s.default_limit = 2;
    s.max_limit = 4;
  });
  EXPECT_EQ(relay.job(checked(R"({"search":"apple"})")).texts, texts(apples, 0, 2));
  EXPECT_EQ(relay.job(checked(R"({"search":"apple","limit":3})")).texts, texts(apples, 0, 3));
  EXPECT_EQ(relay.job(checked(R"({"search":"apple","limit":100})")).texts, texts(apples, 0, 4));
  // Limit 0, and a filter left with no kind, ask nothing.
  EXPECT_EQ(relay.job(checked(R"({"search":"apple","limit":0})")).texts, std::vector<std::string>{});
  EXPECT_EQ(limits_asked(), (std::vector<uint64_t>{2, 3, 4}));
  relay.remake([](RelaySettings& s) { s.default_limit = 0; });
  EXPECT_EQ(relay.job(checked(R"({"search":"apple"})")).texts, std::vector<std::string>{});
  EXPECT_EQ(index->calls().size(), 3u);
}

TEST_F(ReqSearchTest, SearchAndPlainFiltersAnswerTheirUnionOnceEachFilterWithItsOwnLimit) {
  // Newest first: apples 0..5 at 1000..995, pears 0..2 at 900..898.
  const Told t = relay.job(checked(fmt::format(
      R"({{"search":"apple","limit":2}},{{"kinds":[1],"limit":3}},{{"search":"pear apple -5"}},{{"ids":["{}"],"search":"pear"}})",
      id_hex(pears[2]))));
  std::vector<std::string> want = texts(apples, 0, 3);  // the plain filter adds apple 2
  // No event has both words; the ids filter's pear comes from the records.
  want.push_back(text_of(pears[2]));
  EXPECT_EQ(t.texts, want);
  // The ids filter never reached the index.
  EXPECT_EQ(limits_asked(), (std::vector<uint64_t>{2, relay.state().settings.default_limit}));

  const Told mixed = relay.job(checked(R"({"search":"apple","limit":2},{"search":"pear"},{"kinds":[1],"limit":4})"));
  want = texts(apples, 0, 2);
  for (const std::string& p : texts(pears, 0, 3)) want.push_back(p);
  want.push_back(text_of(apples[2]));
  want.push_back(text_of(apples[3]));
  EXPECT_EQ(mixed.texts, want);
}

TEST_F(ReqSearchTest, AnIndexErrorFailsTheJobAsAQueryFailure) {
  relay.search_with(std::make_shared<test::FakeSearchPort>(
      std::vector<uint16_t>{}, [](const Store&, Txn&, const Filter&, uint64_t) {
        return Result<std::vector<SearchHit>>(Error("a segment could not be read"));
      }));
  SemaphorePermit permit = relay.state().queries.try_acquire();
  const QueryOutcome failed =
      req_query_job(std::move(permit), relay.state(), checked(R"({"kinds":[1]},{"search":"apple"})"), std::nullopt,
                    CancelToken());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::other);
  EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"the search failed", "a segment could not be read"}));
  // What needs no index still runs.
  EXPECT_EQ(relay.job(checked(R"({"kinds":[1],"search":"-apple"})")).texts, texts(pears, 0, 3));
}

TEST_F(ReqSearchTest, ProtectedKindsReachNoUnauthenticatedConnectionThroughASearch) {
  const auto protected_kinds = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{4});
  relay.remake([&](RelaySettings& s) { s.auth_kinds = protected_kinds; });
  const Bytes secret = quick_record(alice, 4, 2000, {{"p", bob}}, "apple secret");
  put({secret});
  const std::optional<Visibility> stranger = Visibility{protected_kinds, {}};
  const std::optional<Visibility> as_bob = Visibility{protected_kinds, {*parse_hex32(bob)}};
  // A broad search hides the protected kind from the index's run.
  const std::vector<Filter> broad = checked(R"({"search":"apple secret"})");
  EXPECT_EQ(broad[0].hidden_kinds, std::vector<uint16_t>{4});
  EXPECT_EQ(relay.job(broad, stranger).texts, std::vector<std::string>{});
  EXPECT_EQ(index->calls().back().filter.hidden_kinds, std::vector<uint16_t>{4});
  // Named, it passes the access rules only for whom it names; a hit the
  // connection may not see fails the REQ.
  const std::vector<Filter> named = checked(fmt::format(R"({{"kinds":[4],"#p":["{}"],"search":"apple"}})", bob));
  EXPECT_FALSE(access_verdict(*protected_kinds, named[0], {*parse_hex32(bob)}));
  EXPECT_EQ(relay.job(named, as_bob).texts, std::vector<std::string>{text_of(secret)});
  EXPECT_EQ(relay.job(named, stranger).failure, "Restricted");
  // An index that gave a protected event to a broad search can't leak it.
  relay.search_with(std::make_shared<test::FakeSearchPort>(
      std::vector<uint16_t>{}, [](const Store& st, Txn& txn, const Filter& f, uint64_t limit) {
        Filter unhidden = f.clone();
        unhidden.hidden_kinds.clear();
        return test::FakeSearchPort::newest_matches(st, txn, unhidden, limit);
      }));
  EXPECT_EQ(relay.job(checked(R"({"search":"apple secret"})"), stranger).failure, "Restricted");
}

// A ranked REQ is answered best first from the rank tables; when the ranking
// fails, the job fails with the store's error (CLOSED "error: query failed"),
// neither Cancelled nor Restricted.
TEST_F(ReqJobTest, ARankedReqAnswersBestFirstAndAFailedRankingFailsTheJob) {
  const std::vector<Bytes> recs = notes(3, unix_now() - 100, alice);
  const std::vector<uint64_t> seqs = put(recs);
  std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scores;
  for (size_t i = 0; i < recs.size(); ++i) scores.emplace_back(*parse_hex32(id_hex(recs[i])), score_record(1000 * (i + 1)));
  put_scores(*store, scores);
  put_ranked(*store, {{0, 1, 1000, seqs[0]}, {0, 1, 2000, seqs[1]}, {0, 1, 3000, seqs[2]}});
  EXPECT_EQ(relay.job(req({R"({"search":"sort:top"})"})).texts,
            (std::vector<std::string>{text_of(recs[2]), text_of(recs[1]), text_of(recs[0])}));
  // Narrowed to few of many events, the candidates are scored; the scoring fails.
  put(notes(700, unix_now() - 50, bob));
  test::FailAt failing("rank.score_chunk", {1});
  const Told failed = relay.job(req({fmt::format(R"({{"authors":["{}"],"search":"sort:top"}})", alice)}));
  EXPECT_TRUE(failed.texts.empty());
  EXPECT_FALSE(failed.failure.empty());
  EXPECT_NE(failed.failure, "Cancelled");
  EXPECT_NE(failed.failure, "Restricted");
}

// ---- NIP-85 assertions among a REQ's answers ----

class ReqAssertions : public ReqJobTest {
 protected:
  Keypair key = Keypair::generate();
  Author user, follower;

  void SetUp() override {
    store_records(*store, {make_record(follower, 3, 100, {{"p", user.hex()}})}, unix_now());
    relay.remake([&](RelaySettings& s) {
      s.nip85 = true;
      s.relay_pubkey = key.pubkey();
      s.relay_keypair = std::make_shared<const Keypair>(key);
    });
  }
  std::string asking(const std::string& extra = "") const {
    return fmt::format(R"({{"kinds":[30382],"authors":["{}"],"#d":["{}"]{}}})", to_hex(key.pubkey()), user.hex(),
                       extra);
  }
  // The kind and tags of each text.
  static std::vector<std::pair<uint16_t, TagList>> events_of(const Told& t) {
    std::vector<std::pair<uint16_t, TagList>> out;
    for (const std::string& text : t.texts) {
      Event e = must(Event::from_json(text));
      EXPECT_TRUE(e.check()) << text;
      out.emplace_back(e.kind, e.tags);
    }
    return out;
  }
};

TEST_F(ReqAssertions, AnAssertionFollowsTheStoredEventsInTheRoomTheLimitLeaves) {
  const TagList want = {{"d", user.hex()}, {"followers", "1"}};
  EXPECT_EQ(events_of(relay.job(req({asking()}))), (std::vector<std::pair<uint16_t, TagList>>{{30382, want}}));
  // An assertion the relay once stored itself is a stored event like any.
  const Bytes stored = quick_record(to_hex(key.pubkey()), 30382, 100, {{"d", user.hex()}}, "");
  put({stored});
  const Told two = relay.job(req({asking()}));
  ASSERT_EQ(two.texts.size(), 2u);
  EXPECT_EQ(two.texts[0], text_of(stored));
  EXPECT_EQ(events_of(two)[1], (std::pair<uint16_t, TagList>{30382, want}));
  // Its limit used up by stored events: no assertion.
  EXPECT_EQ(relay.job(req({asking(R"(,"limit":1)")})).texts, std::vector<std::string>{text_of(stored)});
}

TEST_F(ReqAssertions, TwoFiltersAskingForOneAssertionGetItOnceAndWithNip85OffNone) {
  EXPECT_EQ(relay.job(req({asking(), asking(R"(,"limit":5)")})).texts.size(), 1u);
  relay.remake([](RelaySettings& s) { s.nip85 = false; });
  EXPECT_TRUE(relay.job(req({asking()})).texts.empty());
}

// Cancels the token at the subject the test names.
std::atomic<uint64_t> req_subjects{0};
CancelToken* req_token = nullptr;
int cancel_at_subject_200(const char* where) {
  if (std::string_view(where) == "nip85.subject" && ++req_subjects == 200) req_token->cancel();
  return 0;
}

TEST_F(ReqAssertions, AReqCancelledAmongItsSubjectsEndsCancelledWithNothingDelivered) {
  std::vector<std::string> values;
  for (int i = 0; i < 5000; ++i) values.push_back(fmt::format("{:064x}", i + 1));
  const std::string json = fmt::format(R"({{"kinds":[30382,30383],"authors":["{}"],"#d":["{}"]}})",
                                       to_hex(key.pubkey()), fmt::join(values, "\",\""));
  CancelToken token;
  req_token = &token;
  req_subjects = 0;
  fail_point_hook().store(&cancel_at_subject_200);
  const Told t = relay.job(req({json, asking()}), std::nullopt, token);
  fail_point_hook().store(nullptr);
  EXPECT_EQ(t, (Told{{}, 0, "Cancelled"}));
  EXPECT_EQ(req_subjects.load(), 256u);
}

// ---- a search sorted by hot reaching back week by week ----

constexpr uint32_t kWeek = 604800;

// Stands in for the search: the filter's matches without its search, newest
// first, one per author with distinct:author; records every filter it ran.
class FakeSearch {
 public:
  explicit FakeSearch(const Store& store) : store_(store) {}
  SearchRun run() {
    return [this](Txn& txn, const Filter& f, uint64_t limit) -> Result<std::vector<StoredMatch>> {
      calls.push_back(f.clone());
      if (on_call) on_call(calls.size());
      auto found = run_filter_query(store_, txn, f.search ? ranked_base_filter(f) : f.clone(), 1000000, CancelToken());
      if (!found) return found.error().to_error();
      std::vector<StoredMatch> out;
      std::set<std::string> authors;
      for (StoredMatch& m : *found) {
        if (out.size() >= limit) break;
        const std::string author(reinterpret_cast<const char*>(m.record.pubkey()), 32);
        if (f.search && f.search->distinct_author && !authors.insert(author).second) continue;
        out.push_back(std::move(m));
      }
      return out;
    };
  }
  size_t windows() const {
    return std::count_if(calls.begin(), calls.end(), [](const Filter& f) { return f.search.has_value(); });
  }

  std::vector<Filter> calls;
  std::function<void(size_t)> on_call;

 private:
  const Store& store_;
};

class HotReachBack : public ReqJobTest {
 protected:
  const uint32_t now = 1'700'000'000;
  const std::string carol = std::string(63, 'c') + "3";
  std::vector<Bytes> weeks;  // one note a week for 60 weeks, newest first

  void SetUp() override {
    const std::string authors[] = {alice, bob, carol};
    for (uint32_t w = 0; w < 60; ++w)
      weeks.push_back(quick_record(authors[w % 3], 1, now - w * kWeek - 3600 - w * 10, {}, fmt::format("week {}", w)));
    put(weeks);
  }
  std::vector<std::string> texts_of_weeks(size_t from, size_t to) const {
    std::vector<std::string> out;
    for (size_t w = from; w < to; ++w) out.push_back(text_of(weeks[w]));
    return out;
  }
  // Every window after the first ends before the one before it began, and
  // none starts before the filter's own since.
  static void expect_windows_apart(const std::vector<Filter>& calls, uint32_t since) {
    std::optional<uint32_t> previous_since;
    for (const Filter& f : calls) {
      EXPECT_GE(f.since, since);
      if (!f.search) continue;
      if (previous_since) {
        EXPECT_LT(f.until, *previous_since);
      }
      previous_since = f.since;
    }
  }
};

TEST_F(HotReachBack, AtMostFiftyTwoWeeklyWindowsAreSearched) {
  FakeSearch search(*store);
  const Told t = relay.run(req({R"({"kinds":[1],"search":"sort:hot","limit":100})"}), search.run(), now);
  EXPECT_EQ(t.texts, texts_of_weeks(0, kMaxHotWindows));
  EXPECT_EQ(search.windows(), size_t(kMaxHotWindows));
  // The first window is the week before now; each later one is the week
  // ending at the newest older match.
  EXPECT_EQ(search.calls[0].since, now - kWeek);
  EXPECT_EQ(search.calls[0].until, 0xFFFFFFFFu);
  EXPECT_EQ(search.calls[2].until, view_of(weeks[1]).created_at());
  EXPECT_EQ(search.calls[2].since, view_of(weeks[1]).created_at() - kWeek);
  expect_windows_apart(search.calls, 0);
}

TEST_F(HotReachBack, WindowsStopAtTheLimitAndNeverReachPastTheFiltersSince) {
  FakeSearch search(*store);
  EXPECT_EQ(relay.run(req({R"({"kinds":[1],"search":"sort:hot","limit":5})"}), search.run(), now).texts,
            texts_of_weeks(0, 5));
  EXPECT_EQ(search.windows(), 5u);

  const uint32_t since = now - 10 * kWeek - 5000;
  FakeSearch bounded(*store);
  const Told t = relay.run(req({fmt::format(R"({{"kinds":[1],"search":"sort:hot","since":{}}})", since)}),
                           bounded.run(), now);
  EXPECT_EQ(t.texts, texts_of_weeks(0, 11));
  expect_windows_apart(bounded.calls, since);
  EXPECT_LE(bounded.windows(), 11u);
}

TEST_F(HotReachBack, DistinctAuthorsStayDistinctAcrossWindows) {
  FakeSearch search(*store);
  const Told t =
      relay.run(req({R"({"kinds":[1],"search":"sort:hot distinct:author","limit":10})"}), search.run(), now);
  // Three authors take turns: the first three weeks name them all.
  EXPECT_EQ(t.texts, texts_of_weeks(0, 3));
  EXPECT_EQ(search.windows(), size_t(kMaxHotWindows));
}

TEST_F(HotReachBack, ATokenFiredDuringASearchIsSeenAtTheNextCheck) {
  struct Case {
    const char* name;
    std::vector<std::string> filters;
    size_t cancel_at_call;
    size_t calls_after;
  };
  const std::vector<Case> cases = {
      // Before the next window.
      {"between windows", {R"({"kinds":[1],"search":"sort:hot","limit":100})"}, 1, 1},
      // Before the next filter.
      {"between filters", {R"({"kinds":[1],"search":"sort:new pow:0","limit":2})", R"({"kinds":[1]})"}, 1, 1},
      // At the end.
      {"at the end", {R"({"kinds":[1],"search":"sort:new pow:0","limit":2})"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSearch search(*store);
    CancelToken token;
    search.on_call = [&](size_t n) {
      if (n == c.cancel_at_call) token.cancel();
    };
    std::vector<Filter> filters;
    for (const std::string& j : c.filters) filters.push_back(filter_from_json(j));
    EXPECT_EQ(relay.run(filters, search.run(), now, token), (Told{{}, 0, "Cancelled"}));
    EXPECT_EQ(search.calls.size(), c.calls_after);
  }
}

}  // namespace
}  // namespace kavro
