// Negentropy syncs on the wire: the NEG-OPEN, NEG-MSG and NEG-CLOSE flow
// (refusals, their order, the sync a refused NEG-OPEN still drops, early and
// late messages, the per-sync maximum and the relay-wide budget of held
// items, the inline and the query-task paths agreeing) over loopback
// connections to a real store; then whole syncs against nostr-tools'
// initiator with 0%, 1% and 50% differences and replies cut at the frame
// limit.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/unix_now.h"
#include "json/json.h"
#include "negentropy/reconcile.h"
#include "relay/counters.h"
#include "relay/protocol/checks.h"
#include "relay/protocol/connection.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/sync.h"
#include "relay/session/messages.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "runtime/asio.h"
#include "store/store.h"
#include "store/write_marks.h"
#include "support/events.h"
#include "support/held_permits.h"
#include "support/node_script.h"
#include "support/process.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/test_store.h"
#include "support/wire_relay.h"
#include "support/ws_acceptor.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// An initiator holding nothing: one id list of no ids up to infinity.
constexpr std::string_view kEmptyInitiate = "6100000200";

// The bytes a hex text stands for, so "6100000200" gives five. A decode that fails isn't reported
// here, so pass only well-formed hex.
std::string unhex(std::string_view hex) {
  std::string out;
  hex_decode_into(out, hex);
  return out;
}

// Reads a stored record through a view and copies out the two things a sync compares, the 32-byte
// id and the time. Nothing in the item points back at the record, so a temporary may be passed.
ReconcileItem reconcile_item(const Bytes& record) {
  RecordView v = view_of(record);
  ReconcileItem it;
  std::memcpy(it.id.data(), v.id(), 32);
  it.timestamp = v.created_at();
  return it;
}

// The NEG-MSG the relay must send for `id` when its set is `records` and the
// client's message is `msg_hex`.
std::string expected_neg_msg(std::string_view id, const std::vector<Bytes>& records, std::string_view msg_hex) {
  std::vector<ReconcileItem> items;
  for (const Bytes& r : records) items.push_back(reconcile_item(r));
  // The frame limit has to be the one the relay reconciles with: a large set's reply is cut there,
  // and the comparison is byte for byte.
  Reconciler rec{make_reconcile_items(std::move(items)), kNegentropyFrameSizeLimit};
  auto reply = reconcile(rec, unhex(msg_hex));
  // A failure marks the test but doesn't stop it, so the payload falls back to an empty text
  // instead of reading a reply that isn't there.
  EXPECT_TRUE(reply.ok());
  return encode_reason("NEG-MSG", id, reply.ok() ? to_hex(reinterpret_cast<const uint8_t*>(reply->data()), reply->size()) : "");
}

std::string neg_err(std::string_view id, std::string_view reason) { return encode_reason("NEG-ERR", id, reason); }
// The filter goes in as raw JSON, which lets a test send one that is wrong in shape, while the id
// and the hex are put in quotes without escaping. With "s" and {} the text is
// ["NEG-OPEN","s",{},"6100000200"].
std::string neg_open(std::string_view id, std::string_view filter, std::string_view hex = kEmptyInitiate) {
  return fmt::format(R"(["NEG-OPEN","{}",{},"{}"])", id, filter, hex);
}
// By default this sends the empty initiator's message again. An open sync then repeats its first
// answer and an ended one answers "closed: no such sync", so the tests use it to probe whether a
// sync is still there.
std::string neg_msg(std::string_view id, std::string_view hex = kEmptyInitiate) {
  return fmt::format(R"(["NEG-MSG","{}","{}"])", id, hex);
}

// Runs the relay's own NEG handlers behind loopback connections to a store in a scratch directory.
// The acceptor reads relay_ as each connection comes, so a test first calls remake if it wants
// other settings, then connect, then exchanges frames. TearDown checks for every test that no
// connection lingers and no sync's items stay charged.
class SyncWire : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_test_store(dir_.path());
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    // Kind 4 is made auth-protected here. The flow table's refusals for a bare kind 4 filter and
    // for bob's event rest on it.
    remake([](RelaySettings& s) {
      s.timings = {.keep_alive = 10s, .silence = 20s, .flush_limit = 5s, .drain = 2s};
      s.auth_kinds = auth_kinds_list({4});
    });
    seams_.neg_open = neg_open_handler;
    seams_.neg_msg = neg_msg_handler;
    seams_.neg_close = neg_close_handler;
    // A stand-in REQ that only opens the subscription, and an AUTH naming its pubkey.
    seams_.req = [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      // An id already open keeps its subscription, since try_emplace doesn't replace. The EOSE
      // goes out either way and tells the test that the message was handled.
      const std::string id = r.message.as_array()[1].as_string();
      s.subscriptions.try_emplace(id, std::make_shared<const std::string>(id), s.cancel.child());
      co_return co_await send_message(s, encode_pair("EOSE", id));
    };
    seams_.auth = [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      // The pubkey is taken from the message as it stands, and the parsed value is used without a
      // check, so a test must send 64 hex digits, as alice and bob are.
      s.authed.insert(*parse_hex32(r.message.as_array()[1].as_string()));
      co_return co_await write_ok(s, "auth", true, "");
    };
    // The relay state as it is when the connection comes (a test may make it anew first).
    acceptor_ = std::make_unique<test::WsAcceptor>(*rt_, [this](http::Stream sock, std::string rest) {
      spawn_connection(relay_, std::move(sock), std::move(rest), "127.0.0.1");
    });
  }
  // The order matters. Permits go back first, so that a query task still waiting for one can
  // finish; the acceptor goes next, and only then are the connections waited for. The runtime is
  // dropped before the relay state, so that whatever it still runs finds that state alive.
  void TearDown() override {
    held_permits_.clear();
    acceptor_.reset();
    expect_ended();
    rt_.reset();
    relay_.reset();
  }

  // Makes the relay state anew, with `change` made to its settings, once the
  // connections of the one before have ended.
  void remake(const std::function<void(RelaySettings&)>& change) {
    if (relay_) expect_ended();
    // Changes pile up in settings_ from one call to the next, so a test that calls this in a loop
    // must set each field it varies every time, as the flow table does with its three.
    change(settings_);
    relay_ = std::make_shared<RelayState>(settings_, *rt_, *store_, seams_, 2);
  }
  // Waits up to ten seconds for the connections to end, then wants the relay-wide count of held
  // items back at zero. A test that writes that count itself must therefore leave it at what its
  // syncs really hold.
  void expect_ended() {
    EXPECT_TRUE(relay_->connections.wait_idle(10s));
    EXPECT_EQ(relay_->sync_items_held->load(), 0u) << "a sync's items stayed charged";
  }

  // Unqualified, neg_open and neg_msg are this file's helpers that write message texts; the
  // kavro:: in these wrappers is what reaches the relay's handlers.
  static Awaitable<Outcome> neg_open_handler(ClientSession& s, ConnectionTasks& t, Route& r) {
    return kavro::neg_open(s, t, r);
  }
  static Awaitable<Outcome> neg_msg_handler(ClientSession& s, ConnectionTasks& t, Route& r) {
    return kavro::neg_msg(s, t, r);
  }
  static Awaitable<Outcome> neg_close_handler(ClientSession& s, ConnectionTasks& t, Route& r) {
    return kavro::neg_close(s, t, r);
  }

  // Stores n events one second apart and returns them oldest first: put(alice, 5, 1, 1700000000)
  // covers the times up to 1700000004. The returned records are what expected_neg_msg needs to
  // work out the relay's answer.
  std::vector<Bytes> put(const std::string& author, int n, uint16_t kind, uint32_t from) {
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) out.push_back(quick_record(author, kind, from + static_cast<uint32_t>(i)));
    store_records(*store_, out, unix_now());
    return out;
  }

  std::unique_ptr<test::RawWsClient> connect() {
    auto c = test::RawWsClient::connect(acceptor_->port());
    EXPECT_TRUE(c) << "the upgrade failed";
    return c;
  }

  // A member, so that std::exchange isn't found beside it.
  static std::vector<std::string> exchange(test::RawWsClient& c, std::string_view text) {
    return test::exchange(c, text);
  }

  // Takes every permit of the query semaphore, so that query tasks wait.
  void hold_all_permits() {
    // The permits stay in held_permits_ until the test or TearDown clears it. The check below
    // catches a hold that took none, after which a query task would run at once and the test would
    // prove nothing.
    test::take_every_permit(relay_->queries, held_permits_);
    ASSERT_FALSE(held_permits_.empty());
  }

  // Members are destroyed in reverse order, so the fixture lets go of the store before its
  // directory is removed.
  ScratchDir dir_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Runtime> rt_;
  RelaySettings settings_ = test::default_relay_settings();
  std::shared_ptr<RelayState> relay_;
  Handlers seams_;
  std::unique_ptr<test::WsAcceptor> acceptor_;
  std::vector<SemaphorePermit> held_permits_;
  const std::string alice = std::string(63, 'a') + "1", bob = std::string(63, 'b') + "2";
};

// One message sent and the frames it must bring, in order; an expected frame
// written "<text" matches any frame beginning with text.
struct Step {
  std::string send;
  std::vector<std::string> expect;
};
struct FlowCase {
  std::string name;
  std::vector<Step> steps;
  // The cases fill these by position, so one that only turns negentropy off must still write 20
  // before its false, and one that lowers max_events writes 20 and true before it.
  uint64_t max_subscriptions = 20;
  bool negentropy = true;
  uint64_t max_events = 1000000;
};

// The prefix form serves frames whose end can't be known beforehand, such as the AUTH challenge.
// Real frames are JSON arrays and begin with a bracket, so the mark can't be mistaken for a
// frame's own text.
bool frame_matches(const std::string& want, const std::string& got) {
  if (!want.empty() && want[0] == '<') return got.starts_with(want.substr(1));
  return got == want;
}

// Each case gets a relay state and a connection of its own, so syncs, subscriptions and
// authenticated pubkeys don't carry over. The store is shared by all the cases, which is why the
// events are put once, before the loop.
TEST_F(SyncWire, TheFlowTableOfRefusalsTheirOrderAndTheSyncsTheyEnd) {
  const std::vector<Bytes> notes = put(alice, 5, 1, 1700000000);
  const std::vector<Bytes> dm = put(bob, 1, 4, 1700000100);
  const std::string alices = fmt::format(R"({{"authors":["{}"],"kinds":[1]}})", alice);
  // Good for the id "s" only, as the id is part of the frame; cases that use other ids match the
  // beginning of the answer instead.
  const std::string answer = expected_neg_msg("s", notes, kEmptyInitiate);
  const std::string long_id(101, 'x');
  const std::string too_long = fmt::format(R"(["NEG-OPEN","{}",{},"{}"])", long_id, alices, kEmptyInitiate);
  // The ends of these refusals are taken from the reconciler's own errors, so the table checks
  // which error is passed on and not a second copy of its wording.
  const std::string ends_early = "invalid: " + NegentropyError::truncated().display();
  const std::string not_neg = "invalid: " + NegentropyError::not_negentropy().display();
  const std::string closed = neg_err("s", "closed: no such sync");
  const std::string no_hex = neg_err("s", "invalid: NEG-OPEN requires a hex message");

  // A step with two faults shows which check comes first: the search filter is sent with "zz", and
  // the answer names the search, not the hex. An empty expectation means that nothing may come
  // back. A closing neg_msg answered by `closed` proves that the step before ended the sync. The
  // repeated kind 4 request brings no second AUTH, as the connection has had its challenge. In the
  // max_events case alice's five notes exceed 3, and the refusal carries that 3.
  const std::vector<FlowCase> cases = {
      {"an answered sync, reconciled again", {{neg_open("s", alices), {answer}}, {neg_msg("s"), {answer}}}},
      {"an id one byte too long", {{too_long, {neg_err(long_id, "invalid: bad subscription id")}}}},
      {"the empty id", {{neg_open("", alices), {neg_err("", "invalid: bad subscription id")}}}},
      {"a missing id", {{R"(["NEG-OPEN"])", {R"(["NOTICE","invalid: NEG-OPEN requires a subscription id"])"}},
                        {R"(["NEG-MSG",5])", {R"(["NOTICE","invalid: NEG-MSG requires a subscription id"])"}},
                        {R"(["NEG-CLOSE"])", {R"(["NOTICE","invalid: NEG-CLOSE requires a subscription id"])"}}}},
      {"negentropy off, checked after the id",
       {{neg_open("", alices), {neg_err("", "invalid: bad subscription id")}},
        {R"(["NEG-OPEN","s"])", {neg_err("s", "blocked: negentropy is disabled")}}},
       20,
       false},
      {"no filter, or one that is no object",
       {{R"(["NEG-OPEN","s"])", {neg_err("s", "invalid: NEG-OPEN requires a filter")}},
        {R"(["NEG-OPEN","s",[],"zz"])", {neg_err("s", "invalid: NEG-OPEN requires a filter")}}}},
      {"a filter that doesn't parse", {{neg_open("s", R"({"kinds":"x"})", "zz"), {"<[\"NEG-ERR\",\"s\",\"invalid:"}}}},
      {"search, tested before the hex message",
       {{neg_open("s", R"({"search":"pow:3"})", "zz"), {neg_err("s", "unsupported: search can't be synced")}}}},
      {"a protected kind without authors: the challenge first, before the hex message",
       {{neg_open("s", R"({"kinds":[4]})", "zz"),
         {"<[\"AUTH\",\"", neg_err("s", "auth-required: auth-protected kinds require an authors or #p filter")}},
        {neg_open("s", R"({"kinds":[4]})", "zz"),
         {neg_err("s", "auth-required: auth-protected kinds require an authors or #p filter")}}}},
      {"hex messages that aren't",
       {{neg_open("s", alices, "zz"), {no_hex}},
        {neg_open("s", alices, "abc"), {no_hex}},
        {fmt::format(R"(["NEG-OPEN","s",{},7])", alices), {no_hex}},
        {fmt::format(R"(["NEG-OPEN","s",{}])", alices), {no_hex}}}},
      {"an empty message passes the hex check and ends early",
       {{neg_open("s", alices, ""), {neg_err("s", ends_early)}}, {neg_msg("s"), {closed}}}},
      {"another version is answered with ours; a message of no version ends the sync",
       {{neg_open("s", alices, "62"), {R"(["NEG-MSG","s","61"])"}},
        {neg_msg("s", "62"), {R"(["NEG-MSG","s","61"])"}},
        {neg_msg("s", "00"), {neg_err("s", not_neg)}},
        {neg_msg("s"), {closed}}}},
      {"a refused NEG-OPEN still drops the sync of its id",
       {{neg_open("s", alices), {answer}},
        {neg_open("s", R"({"search":"pow:3"})"), {neg_err("s", "unsupported: search can't be synced")}},
        {neg_msg("s"), {closed}},
        {neg_open("s", alices), {answer}},
        {neg_open("s", alices, "zz"), {no_hex}},
        {neg_msg("s"), {closed}}}},
      {"NEG-MSG without a sync, with no hex, with a bad payload",
       {{neg_msg("s"), {closed}},
        {neg_open("s", alices), {answer}},
        {neg_msg("s", "zz"), {neg_err("s", "invalid: NEG-MSG requires a hex message")}},
        {neg_msg("s"), {closed}},
        {neg_open("s", alices), {answer}},
        {R"(["NEG-MSG","s"])", {neg_err("s", "invalid: NEG-MSG requires a hex message")}},
        {neg_open("s", alices), {answer}},
        {neg_msg("s", "6101"), {"<[\"NEG-ERR\",\"s\",\"invalid: "}},
        {neg_msg("s"), {closed}}}},
      {"NEG-CLOSE is silent, known or not",
       {{R"(["NEG-CLOSE","nobody"])", {}},
        {neg_open("s", alices), {answer}},
        {R"(["NEG-CLOSE","s"])", {}},
        {neg_msg("s"), {closed}}}},
      {"max_subscriptions syncs; an id already open may be reused",
       {{neg_open("a", alices), {"<[\"NEG-MSG\",\"a\""}},
        {neg_open("b", alices), {"<[\"NEG-MSG\",\"b\""}},
        {neg_open("c", alices), {neg_err("c", "blocked: too many syncs")}},
        {neg_open("a", alices), {"<[\"NEG-MSG\",\"a\""}}},
       2},
      {"REQ subscriptions are counted apart",
       {{R"(["REQ","x",{}])", {R"(["EOSE","x"])"}},
        {neg_open("x", alices), {"<[\"NEG-MSG\",\"x\""}},
        {neg_open("y", alices), {neg_err("y", "blocked: too many syncs")}}},
       1},
      {"a set over negentropy_max_events",
       {{neg_open("s", alices), {R"(["NEG-ERR","s","blocked: too many events to sync",3])"}}, {neg_msg("s"), {closed}}},
       20,
       true,
       3},
      {"a protected event named by id: the challenge, then the refusal by authenticated state",
       {{neg_open("s", fmt::format(R"({{"ids":["{}"]}})", to_hex(view_of(dm[0]).id(), 32))),
         {"<[\"AUTH\",\"", neg_err("s", "auth-required: some results require authentication")}},
        {neg_msg("s"), {closed}},
        {fmt::format(R"(["AUTH","{}"])", alice), {R"(["OK","auth",true,""])"}},
        {neg_open("s", fmt::format(R"({{"ids":["{}"]}})", to_hex(view_of(dm[0]).id(), 32))),
         {neg_err("s", "restricted: some results are not for you")}}}},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    remake([&](RelaySettings& s) {
      // With a maximum of 2, "a" and "b" open and "c" is refused, yet "a" may be opened again,
      // because it takes its own place and adds no third.
      s.max_subscriptions = c.max_subscriptions;
      s.negentropy = c.negentropy;
      s.negentropy_max_events = c.max_events;
    });
    // Scoped to the loop body on purpose: the client is destroyed at the end of each case, which
    // ends the connection that the next remake waits for.
    auto client = connect();
    ASSERT_TRUE(client);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.send.substr(0, 120));
      const std::vector<std::string> got = exchange(*client, step.send);
      // A wrong number of frames stops the whole test. The loop below indexes step.expect by the
      // frames that came, and later steps depend on the sync state this one leaves.
      ASSERT_EQ(got.size(), step.expect.size()) << (got.empty() ? "nothing" : got[0].substr(0, 200));
      for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(frame_matches(step.expect[i], got[i])) << got[i].substr(0, 200);
    }
  }
}

// Holds the NEG-OPEN's task at the query semaphore, ends its sync from the same connection, once
// by NEG-MSG and once by NEG-CLOSE, and only then lets the permits go. Both rounds use one
// connection and the same id, so the second also shows that an ended sync doesn't stand in the way
// of a new one.
TEST_F(SyncWire, ANegMsgBeforeTheTasksAnswerEndsTheSyncAndTheAnswerNeverComes) {
  put(alice, 600, 1, 1700000000);
  const std::string all = R"({"kinds":[1]})";
  auto client = connect();
  for (const char* ender : {"msg", "close"}) {
    SCOPED_TRACE(ender);
    // The counter belongs to the whole process and not to this relay state, so only its growth
    // means anything. It is read before the NEG-OPEN so that the task's step falls inside the
    // difference.
    const uint64_t steps_before = relay_counters().syncs.count.load();
    hold_all_permits();
    // Over 512 values: the NEG-OPEN goes to a task, which waits for a permit.
    EXPECT_EQ(exchange(*client, neg_open("s", all)), std::vector<std::string>{});
    if (std::string(ender) == "msg") {
      EXPECT_EQ(exchange(*client, neg_msg("s")),
                std::vector<std::string>{neg_err("s", "invalid: NEG-MSG before NEG-OPEN was answered")});
    } else {
      EXPECT_EQ(exchange(*client, R"(["NEG-CLOSE","s"])"), std::vector<std::string>{});
    }
    // Given back only after the ender was handled. With a permit free earlier the task could have
    // answered first, and the NEG-MSG would have been an ordinary one. Clearing also lets the next
    // round take them all again.
    held_permits_.clear();
    // The cancelled task still counts as a step once it ends.
    for (int i = 0; i < 200 && relay_counters().syncs.count.load() == steps_before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(relay_counters().syncs.count.load(), steps_before + 1);
    // Exactly one frame may come. A late answer from the cancelled task would stand before it and
    // break the equality.
    EXPECT_EQ(exchange(*client, neg_msg("s")), std::vector<std::string>{neg_err("s", "closed: no such sync")});
  }
}

// A filter of 500 ids stays within the 512 values a NEG-OPEN handles inline, and one of 600 goes
// to a query task. Both answers are held against the same independent reckoning, so the two paths
// can't drift apart unseen.
TEST_F(SyncWire, InlineAndTaskPathsGiveTheSameAnswerAndCountEachStep) {
  const std::vector<Bytes> notes = put(alice, 600, 1, 1700000000);
  // A filter naming the first n notes by id. The number of ids, not the number of events found, is
  // what picks the path here.
  auto ids_of = [&](size_t n) {
    std::string ids;
    for (size_t i = 0; i < n; ++i) ids += fmt::format("{}\"{}\"", i ? "," : "", to_hex(view_of(notes[i]).id(), 32));
    return fmt::format(R"({{"ids":[{}]}})", ids);
  };
  auto client = connect();
  for (size_t n : {500u, 600u}) {
    SCOPED_TRACE(n);
    const std::vector<Bytes> set(notes.begin(), notes.begin() + static_cast<long>(n));
    const uint64_t before = relay_counters().syncs.count.load();
    ASSERT_TRUE(client->send_text(neg_open("s", ids_of(n))));
    auto reply = client->read_text();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expected_neg_msg("s", set, kEmptyInitiate));
    // Read without waiting, so the step has to be counted before its reply reaches the client.
    EXPECT_EQ(relay_counters().syncs.count.load(), before + 1);
    // Both rounds open "s", so the second set takes the first one's place: 500 are held, then 600,
    // never 1100.
    EXPECT_EQ(relay_->sync_items_held->load(), n);
  }
  // A NEG-MSG over more than 4096 items goes to a task too.
  const std::vector<Bytes> more = put(alice, 4000, 1, 1700010000);
  // 600 notes and 4000 more make 4600 items, above the 4096. The later ones start at 1700010000,
  // well after the last of the first 600, so the joined list stays in order of time.
  std::vector<Bytes> all = notes;
  all.insert(all.end(), more.begin(), more.end());
  ASSERT_TRUE(client->send_text(neg_open("big", R"({"kinds":[1]})")));
  auto opened = client->read_text();
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, expected_neg_msg("big", all, kEmptyInitiate));
  const uint64_t before = relay_counters().syncs.count.load();
  ASSERT_TRUE(client->send_text(neg_msg("big")));
  auto again = client->read_text();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *opened);
  EXPECT_EQ(relay_counters().syncs.count.load(), before + 1);
  // "s" is still open with its 600 items and "big" holds 4600, 5200 in all. The NEG-MSG worked on
  // the list already held and charged nothing.
  EXPECT_EQ(relay_->sync_items_held->load(), 600u + all.size());
}

TEST_F(SyncWire, TheRelayWideBudgetRefusesASetThatDoesNotFitAndGetsItsShareBack) {
  put(alice, 5, 1, 1700000000);
  const std::string alices = fmt::format(R"({{"authors":["{}"]}})", alice);
  auto client = connect();
  // The test sets the count itself to act as other syncs filling the relay. With room for 4 left,
  // alice's five events don't fit.
  relay_->sync_items_held->store(RelayState::kSyncItemsBudget - 4);
  EXPECT_EQ(exchange(*client, neg_open("s", alices)),
            std::vector<std::string>{neg_err("s", "blocked: too many events to sync")});
  // The refused set leaves the count as it was: nothing of it may stay charged.
  EXPECT_EQ(relay_->sync_items_held->load(), RelayState::kSyncItemsBudget - 4);
  EXPECT_EQ(exchange(*client, neg_msg("s")), std::vector<std::string>{neg_err("s", "closed: no such sync")});
  // Room for exactly five: the budget may be filled to the last item, so the same set is now
  // answered.
  relay_->sync_items_held->store(RelayState::kSyncItemsBudget - 5);
  EXPECT_EQ(exchange(*client, neg_open("s", alices)).size(), 1u);
  EXPECT_EQ(relay_->sync_items_held->load(), RelayState::kSyncItemsBudget);
  // Answered again: the same list, charged once.
  EXPECT_EQ(exchange(*client, neg_msg("s")).size(), 1u);
  EXPECT_EQ(relay_->sync_items_held->load(), RelayState::kSyncItemsBudget);
  EXPECT_EQ(exchange(*client, R"(["NEG-CLOSE","s"])"), std::vector<std::string>{});
  EXPECT_EQ(relay_->sync_items_held->load(), RelayState::kSyncItemsBudget - 5);
  // What remains is the test's own filling, which no sync will ever give back, so it is taken out
  // before real charges are counted.
  relay_->sync_items_held->store(0);
  // Replaced, and when the connection goes.
  EXPECT_EQ(exchange(*client, neg_open("s", alices)).size(), 1u);
  EXPECT_EQ(exchange(*client, neg_open("s", alices)).size(), 1u);
  EXPECT_EQ(exchange(*client, neg_open("t", alices)).size(), 1u);
  // Two syncs of five items each. The second NEG-OPEN of "s" gave back the first one's share, or
  // this would be 15.
  EXPECT_EQ(relay_->sync_items_held->load(), 10u);
  client.reset();
  // The relay learns of the closed connection in its own time, so the count is polled for up to
  // 200 times 10 ms, two seconds.
  for (int i = 0; i < 200 && relay_->sync_items_held->load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay_->sync_items_held->load(), 0u);
}

TEST_F(SyncWire, ANegOpenWaitsForTheBatchBeingCommittedAndItsEventsAreInTheSet) {
  const std::vector<Bytes> before = put(alice, 3, 1, 1700000000);
  const std::string alices = fmt::format(R"({{"authors":["{}"]}})", alice);
  auto client = connect();
  // A batch is being committed: the NEG-OPEN waits for it.
  const uint64_t next = must(current_next_seq(*store_));
  // The 2 stands for the two events stored below while the batch counts as open.
  store_->write_marks().begin(next + 2);
  ASSERT_TRUE(client->send_text(neg_open("s", alices)));
  // The reply is only put off, not lost: the same request is answered at the next read, after
  // publish.
  EXPECT_FALSE(client->read_text(200ms)) << "answered before the batch was committed";
  const std::vector<Bytes> batch = put(alice, 2, 1, 1700000010);
  // Must come after the events are stored. Published first, the NEG-OPEN could go on and read a
  // set without them.
  store_->write_marks().publish();
  auto reply = client->read_text();
  ASSERT_TRUE(reply);
  std::vector<Bytes> all = before;
  all.insert(all.end(), batch.begin(), batch.end());
  EXPECT_EQ(*reply, expected_neg_msg("s", all, kEmptyInitiate));
}

// ---- whole syncs against nostr-tools' initiator ----

struct DiffCase {
  const char* name;
  // The relay holds shared plus relay_only, the client shared plus client_only. In the 50% case
  // 1500 of the 3000 ids in all are on one side only; in the 1% case it is 50 of 5050.
  size_t shared, client_only, relay_only;
  const char* client_frame_limit;  // empty: nostr-tools' default
  bool relay_cut;                  // some reply of ours is cut at the frame limit
};

// For each case this fills the store, writes the client's set to a file, lets the script sync
// against the relay and compares the ids it reports with those known from the filling: "have" for
// what only the client holds, "need" for what only the relay holds.
TEST_F(SyncWire, HaveAndNeedEqualTheTrueDifferencesAgainstNostrToolsOverTheWire) {
  const std::vector<DiffCase> cases = {
      {"identical sets", 3000, 0, 0, "", false},
      {"1% different", 5000, 25, 25, "", false},
      {"50% different", 1500, 750, 750, "", false},
      {"50% different, 4096-byte client messages", 1500, 750, 750, "4096", false},
      {"a small client against 20000: replies cut at the frame limit", 10, 20, 20000, "", true},
  };
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  test::TempDir files;
  uint16_t kind = 1000;
  std::string unavailable;
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A kind for each case, from 1001 on. The store keeps the events of earlier cases, and the
    // filter by kind leaves them out of this one's set.
    ++kind;
    // Times crowd into a narrow window, so that bounds need id prefixes.
    auto record = [&] { return quick_record(alice, kind, 1700000000 + rng() % 2000, {}, std::to_string(rng())); };
    std::vector<Bytes> relay_side;
    std::string lines;
    std::set<std::string> want_have, want_need;
    auto line_of = [](const ReconcileItem& it) { return std::to_string(it.timestamp) + " " + to_hex(it.id) + "\n"; };
    for (size_t i = 0; i < c.shared; ++i) {
      relay_side.push_back(record());
      lines += line_of(reconcile_item(relay_side.back()));
    }
    for (size_t i = 0; i < c.relay_only; ++i) {
      relay_side.push_back(record());
      want_need.insert(to_hex(reconcile_item(relay_side.back()).id));
    }
    for (size_t i = 0; i < c.client_only; ++i) {
      // Never stored, only written to the client's file, so the relay can't know this id and the
      // script must report it as "have".
      ReconcileItem it = reconcile_item(record());
      lines += line_of(it);
      want_have.insert(to_hex(it.id));
    }
    store_records(*store_, relay_side, unix_now());
    const std::string items = files.write(std::string("client-") + std::to_string(kind) + ".txt", lines);
    const std::string filter = fmt::format(R"({{"kinds":[{}]}})", kind);
    // The quotes keep the JSON filter one argument. The frame limit has none, so an empty one adds
    // no argument.
    const test::ScriptRun run = test::run_e2e_script(fmt::format("neg_sync_client.mjs {} '{}' '{}' {}", acceptor_->port(),
                                                                 items, filter, c.client_frame_limit));
    if (!run.unavailable.empty()) {
      unavailable = run.unavailable;
      break;
    }
    EXPECT_EQ(run.status, 0);
    std::set<std::string> have, need;
    size_t rounds = 0, largest = 0;
    bool done = false;
    std::istringstream in(run.out);
    std::string word, value;
    // The output is read as pairs of a word and a value; any other word fails the test, so a
    // change in what the script prints can't pass unseen.
    while (in >> word >> value) {
      // A cut reply reopens what followed the cut: an id may come round twice.
      if (word == "have") have.insert(value);
      else if (word == "need") need.insert(value);
      else if (word == "reply") largest = std::max<size_t>(largest, std::stoul(value) / 2);
      else if (word == "done") done = true, rounds = std::stoul(value);
      else ADD_FAILURE() << word << " " << value;
    }
    EXPECT_TRUE(done) << run.out.substr(0, 300);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not thousands of ids.
    EXPECT_TRUE(have == want_have) << have.size() << " have, " << want_have.size() << " true";
    EXPECT_TRUE(need == want_need) << need.size() << " need, " << want_need.size() << " true";
    EXPECT_LE(largest, kNegentropyFrameSizeLimit);
    if (c.relay_cut) {
      // A cut reply ends somewhat below the limit, so being within 264 bytes of it is enough. What
      // followed the cut needs another exchange, hence at least two rounds.
      EXPECT_GT(largest, kNegentropyFrameSizeLimit - 200 - 64) << "no reply reached the frame limit";
      EXPECT_GE(rounds, 2u);
    }
  }
  // The reason is empty if the script could run in every case; otherwise the loop stopped early,
  // and the macro deals with it here, once.
  test::ScriptRun missing;
  missing.unavailable = unavailable;
  KAVRO_REQUIRE_SCRIPT_RAN(missing);
}

}  // namespace
}  // namespace kavro
