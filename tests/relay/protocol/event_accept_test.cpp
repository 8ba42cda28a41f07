// EVENT from the client's side, on a real store, writer, prepare threads and
// live monitors: every road an EVENT takes ends in exactly one OK with its
// flag and text, counted once under its label; 64 answers owed stop the
// reading; and nostr-tools publishes and authenticates against it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "event/event.h"
#include "json/json.h"
#include "plugin/plugin.h"
#include "relay/counters.h"
#include "relay/intake/preparers.h"
#include "relay/intake/ticket.h"
#include "relay/live/broadcast.h"
#include "relay/protocol/connection.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/event.h"
#include "relay/protocol/req.h"
#include "relay/session/messages.h"
#include "relay/state.h"
#include "store/store.h"
#include "support/events.h"
#include "support/file_bytes.h"
#include "support/node_script.h"
#include "support/process.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"
#include "support/wire_relay.h"
#include "support/ws_acceptor.h"
#include "support/paths.h"
#include "writer/writer.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

using test::kMarkerNotice;
constexpr const char* kProtectedRefusal = "auth-required: this event may only be published by its author";

std::string event_message(const Event& e) { return "[\"EVENT\"," + e.to_json() + "]"; }
std::string ok(std::string_view id, bool accepted, std::string_view message) {
  return encode_ok(id, accepted, message);
}
uint64_t now_plus(int64_t seconds) { return static_cast<uint64_t>(static_cast<int64_t>(unix_now()) + seconds); }

// The seven fields as an array, the form only the readers know.
std::string array_form(const Event& e) {
  std::string tags = "[";
  for (const auto& tag : e.tags) {
    if (tags.size() > 1) tags += ",";
    tags += "[";
    for (size_t i = 0; i < tag.size(); ++i) tags += (i ? ",\"" : "\"") + tag[i] + "\"";
    tags += "]";
  }
  tags += "]";
  return "[\"" + e.id + "\",\"" + e.pubkey + "\"," + std::to_string(e.created_at) + "," + std::to_string(e.kind) +
         "," + tags + ",\"" + e.content + "\",\"" + e.sig + "\"]";
}

std::array<uint64_t, 5> event_counts() {
  std::array<uint64_t, 5> n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = relay_counters().event(static_cast<EventResult>(i)).load();
  return n;
}

// A relay on loopback with the real REQ, EVENT and AUTH handlers over a
// scratch store, its writer (handing stored batches to the live threads), the
// live threads and prepare threads; kind 4 is protected.
class EventAcceptTest : public ::testing::Test {
 protected:
  virtual size_t prepare_threads() const { return 2; }
  virtual bool with_intake() const { return true; }
  // The write-policy plugin the intake goes through; none: the ticket path.
  virtual std::shared_ptr<PluginClient> plugin() { return nullptr; }

  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    store_ = open_test_store(dir_.path());
    auto [writer, rx] = Writer::channel(store_);
    writer_.emplace(std::move(writer));
    preparers_ = std::make_shared<Preparers>();
    seams_.req = handle_req;
    seams_.event = handle_event;
    seams_.auth = handle_auth;
    // The URL names the port, known once the acceptor listens: connections
    // start only after the relay state is complete.
    std::promise<std::shared_ptr<RelayState>> complete;
    acceptor_ = std::make_unique<test::WsAcceptor>(
        *rt_, [completed = complete.get_future().share()](http::Stream sock, std::string rest) {
          spawn_connection(completed.get(), std::move(sock), std::move(rest), "127.0.0.1");
        });
    url_ = "ws://127.0.0.1:" + std::to_string(acceptor_->port());
    RelaySettings settings = test::default_relay_settings();
    settings.timings = {.keep_alive = 10s, .silence = 20s, .flush_limit = 5s, .drain = 2s};
    settings.auth_kinds = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{4});
    settings.relay_urls = {url_};
    // The writer's hand-over to the live threads, which the intake's ephemeral
    // events take too; the writer stops before the relay state goes.
    std::shared_ptr<MonitorsBroadcast> live;
    auto intake = [&](Monitors& monitors) -> std::shared_ptr<const Intake> {
      live = std::make_shared<MonitorsBroadcast>(nullptr, monitors);
      if (!with_intake()) return nullptr;
      return std::make_shared<const Intake>(Intake{*writer_, live, preparers_, plugin()});
    };
    relay_ = std::make_shared<RelayState>(std::move(settings), *rt_, *store_, seams_, 2, intake);
    ASSERT_TRUE(relay_->monitors.start_threads().ok());
    WriterContext ctx;
    ctx.store = store_;
    ctx.requests = std::move(rx);
    ctx.shards = live;
    ASSERT_TRUE(Writer::start(std::move(ctx), join_).ok());
    if (prepare_threads() > 0) threads_ = must(start_preparers(preparers_, prepare_threads()));
    complete.set_value(relay_);
  }

  void TearDown() override {
    acceptor_.reset();
    EXPECT_TRUE(relay_->connections.wait_idle(10s));
    close_preparers();
    if (writer_) Writer::stop(*writer_, join_);
    writer_.reset();
    relay_->monitors.stop_threads();
    // Its intake holds the plugin's calls, which go before the run time.
    relay_.reset();
    rt_.reset();
  }

  void close_preparers() {
    preparers_->close();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::unique_ptr<test::RawWsClient> connect() {
    auto c = test::RawWsClient::connect(acceptor_->port());
    EXPECT_TRUE(c) << "the upgrade failed";
    return c;
  }

  // Sends the text, then a binary marker; every text frame before the
  // marker's NOTICE, in order. An OK owed stops nothing here: the marker is
  // answered at once, so the OKs still to come are read on.
  static std::vector<std::string> exchange(test::RawWsClient& c, std::string_view text, size_t expected) {
    EXPECT_TRUE(c.send_text(text));
    EXPECT_TRUE(c.send_binary("marker"));
    std::vector<std::string> got;
    bool marker = false;
    while (!marker || got.size() < expected) {
      auto t = c.read_text();
      if (!t) break;
      if (*t == kMarkerNotice) {
        marker = true;
        continue;
      }
      got.push_back(std::move(*t));
    }
    EXPECT_TRUE(marker) << "no answer to the marker";
    // Nothing more comes: a second marker meets no late OK on its way back.
    EXPECT_TRUE(c.send_binary("marker"));
    auto after = c.read_text();
    EXPECT_EQ(after, std::optional<std::string>(kMarkerNotice)) << "a further answer came";
    return got;
  }

  // Publishes `e` and waits for its OK.
  void publish(test::RawWsClient& c, const Event& e) {
    ASSERT_EQ(exchange(c, event_message(e), 1), std::vector<std::string>{ok(e.id, true, "")});
  }

  bool stored(const Event& e) { return is_already_stored(*store_, e); }

  ScratchDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<RelayState> relay_;
  std::optional<Writer> writer_;
  WriterJoin join_;
  std::shared_ptr<Preparers> preparers_;
  std::vector<std::thread> threads_;
  Handlers seams_;
  std::unique_ptr<test::WsAcceptor> acceptor_;
  std::string url_;
};

TEST_F(EventAcceptTest, EveryRoadGivesOneOkWithItsTextCountedOnceUnderItsLabel) {
  const Author alice;
  struct Case {
    std::string name;
    // Readies the connection; gives the message and the frames it must bring.
    std::function<std::pair<std::string, std::vector<std::string>>(test::RawWsClient&)> setup;
    EventResult label;
    bool challenge = false;  // an AUTH challenge comes before the OK
  };
  const Case cases[] = {
      {"a new event is stored",
       [&](test::RawWsClient&) {
         Event e = make_event(alice, 1, now_plus(0), {}, "new");
         return std::pair{event_message(e), std::vector{ok(e.id, true, "")}};
       },
       EventResult::accepted},
      {"the same event again is a duplicate before any check",
       [&](test::RawWsClient& c) {
         Event e = make_event(alice, 1, now_plus(0), {}, "twice");
         publish(c, e);
         return std::pair{event_message(e), std::vector{ok(e.id, true, kAlreadyHave.text)}};
       },
       EventResult::duplicate},
      {"the stored id with another signature goes on to be verified",
       [&](test::RawWsClient& c) {
         Event e = make_event(alice, 1, now_plus(0), {}, "signed once");
         publish(c, e);
         e.sig[0] = e.sig[0] == '0' ? '1' : '0';
         return std::pair{event_message(e), std::vector{ok(e.id, false, kBadSignature.text)}};
       },
       EventResult::rejected},
      {"an id that is not the event's hash",
       [&](test::RawWsClient&) {
         Event e = make_event(alice, 1, now_plus(0), {}, "before");
         e.content = "after";
         return std::pair{event_message(e), std::vector{ok(e.id, false, "invalid: event id does not match")}};
       },
       EventResult::rejected},
      {"an early check's refusal",
       [&](test::RawWsClient&) {
         Event e = make_event(alice, 13, now_plus(0));
         return std::pair{event_message(e), std::vector{ok(e.id, false, "blocked: kind 13 is not relayed")}};
       },
       EventResult::rejected},
      {"an expired event",
       [&](test::RawWsClient&) {
         Event e = make_event(alice, 1, now_plus(-20), {{"expiration", std::to_string(now_plus(-10))}});
         return std::pair{event_message(e), std::vector{ok(e.id, false, kExpired.text)}};
       },
       EventResult::rejected},
      {"a protected event from a connection not authenticated",
       [&](test::RawWsClient&) {
         Event e = make_event(alice, 1, now_plus(0), {{"-"}});
         return std::pair{event_message(e), std::vector{ok(e.id, false, kProtectedRefusal)}};
       },
       EventResult::rejected, true},
      {"an ephemeral event",
       [&](test::RawWsClient&) {
         Event e = make_event(alice, 20001, now_plus(0), {}, "passing");
         return std::pair{event_message(e), std::vector{ok(e.id, true, "")}};
       },
       EventResult::accepted},
      {"the array form by the general parse answers with an empty id",
       [&](test::RawWsClient&) {
         Event e = make_event(alice, 1, now_plus(0), {{"t", "x"}}, "as an array");
         return std::pair{"[\"EVENT\"," + array_form(e) + ",\"more\"]", std::vector{ok("", true, "")}};
       },
       EventResult::accepted},
      {"an object by the general parse answers with its id",
       [&](test::RawWsClient&) {
         Event e = make_event(alice, 1, now_plus(0), {}, "with a third element");
         return std::pair{"[ \"EVENT\"," + e.to_json() + ",3]", std::vector{ok(e.id, true, "")}};
       },
       EventResult::accepted},
      {"no event at all",
       [&](test::RawWsClient&) {
         return std::pair{std::string(R"(["EVENT",5])"),
                          std::vector{ok("", false, "invalid: invalid type: integer `5`, expected struct Event")}};
       },
       EventResult::rejected},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = connect();
    auto [message, expected] = k.setup(*c);
    const auto before = event_counts();
    std::vector<std::string> got = exchange(*c, message, expected.size() + (k.challenge ? 1 : 0));
    if (k.challenge) {
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(got[0].starts_with(R"(["AUTH",")")) << got[0];
      got.erase(got.begin());
    }
    EXPECT_EQ(got, expected);
    auto after = event_counts();
    after[static_cast<size_t>(k.label)] -= 1;
    EXPECT_EQ(after, before) << "not counted once under " << label_of(k.label);
  }
}

TEST_F(EventAcceptTest, WhatIsAcceptedIsStoredExceptEphemeralEventsAndNothingRefusedIs) {
  const Author alice;
  auto c = connect();
  const Event note = make_event(alice, 1, now_plus(0), {}, "kept");
  const Event ephemeral = make_event(alice, 20001, now_plus(0), {}, "not kept");
  Event tampered = make_event(alice, 1, now_plus(0), {}, "tampered");
  tampered.sig[5] = tampered.sig[5] == 'a' ? 'b' : 'a';
  publish(*c, note);
  publish(*c, ephemeral);
  EXPECT_EQ(exchange(*c, event_message(tampered), 1),
            std::vector<std::string>{ok(tampered.id, false, kBadSignature.text)});
  EXPECT_TRUE(stored(note));
  EXPECT_FALSE(stored(ephemeral));
  EXPECT_FALSE(stored(tampered));
}

TEST_F(EventAcceptTest, AnEventAfterThePreparersClosedIsAnsweredOnceThatTheRelayIsShuttingDown) {
  const Author alice;
  auto c = connect();
  close_preparers();
  const Event e = make_event(alice, 1, now_plus(0));
  const auto before = event_counts();
  EXPECT_EQ(exchange(*c, event_message(e), 1), std::vector<std::string>{ok(e.id, false, kShuttingDown)});
  auto after = event_counts();
  after[static_cast<size_t>(EventResult::failed)] -= 1;
  EXPECT_EQ(after, before);
  EXPECT_FALSE(stored(e));
}

// A relay core built without intake.
class NoIntakeTest : public EventAcceptTest {
 protected:
  bool with_intake() const override { return false; }
};

TEST_F(NoIntakeTest, AnEventIsAnsweredOnceWithAnInternalErrorAndNothingIsStored) {
  const Author alice;
  auto c = connect();
  const Event e = make_event(alice, 1, now_plus(0));
  const auto before = event_counts();
  EXPECT_EQ(exchange(*c, event_message(e), 1), std::vector<std::string>{ok(e.id, false, kNoIntake.text)});
  auto after = event_counts();
  after[static_cast<size_t>(EventResult::failed)] -= 1;
  EXPECT_EQ(after, before);
  EXPECT_FALSE(stored(e));
  // Refusals of the early checks come first, as ever.
  const Event seal = make_event(alice, 13, now_plus(0));
  EXPECT_EQ(exchange(*c, event_message(seal), 1),
            std::vector<std::string>{ok(seal.id, false, "blocked: kind 13 is not relayed")});
}

// No prepare thread runs until the test starts one, so every event handed on
// stays owed.
class OwedOksTest : public EventAcceptTest {
 protected:
  size_t prepare_threads() const override { return 0; }
};

TEST_F(OwedOksTest, SixtyFourOwedAnswersStopTheReadingUntilTheyGoOut) {
  const Author alice;
  auto c = connect();
  std::vector<Event> events;
  std::string burst;
  for (int i = 0; i < 70; ++i) {
    events.push_back(make_event(alice, 1, now_plus(0), {}, "owed " + std::to_string(i)));
    burst += test::client_frame(0x81, event_message(events.back()));
  }
  burst += test::client_frame(0x82, "marker");
  ASSERT_TRUE(c->send_raw(burst));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (preparers_->pending() < 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(preparers_->pending(), 64u);
  // The rest stays unread: no answer, not even the marker's.
  EXPECT_EQ(c->read_text(300ms), std::nullopt);
  EXPECT_EQ(preparers_->pending(), 64u);

  threads_ = must(start_preparers(preparers_, 1));
  std::set<std::string> expected, got;
  for (const Event& e : events) expected.insert(ok(e.id, true, ""));
  bool marker = false;
  while (got.size() < events.size() || !marker) {
    auto t = c->read_text();
    ASSERT_TRUE(t) << got.size() << " answers came";
    if (*t == kMarkerNotice) {
      marker = true;
      continue;
    }
    EXPECT_TRUE(got.insert(*t).second) << "answered twice: " << *t;
  }
  EXPECT_EQ(got, expected);
  for (const Event& e : events) EXPECT_TRUE(stored(e));
}

TEST_F(OwedOksTest, AtShutdownTheOwedAnswersGoOutBeforeTheCloseFrame) {
  const Author alice;
  auto c = connect();
  std::set<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    const Event e = make_event(alice, 1, now_plus(0), {}, "late " + std::to_string(i));
    ASSERT_TRUE(c->send_text(event_message(e)));
    expected.insert(ok(e.id, true, ""));
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (preparers_->pending() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(preparers_->pending(), 3u);
  relay_->shutdown.cancel();
  // The connection waits in its drain for the answers it owes.
  EXPECT_EQ(c->read_frame(200ms), std::nullopt);
  threads_ = must(start_preparers(preparers_, 1));
  std::set<std::string> got;
  for (;;) {
    auto f = c->read_frame();
    ASSERT_TRUE(f) << got.size() << " answers came, then nothing";
    if (f->opcode() == 0x8) {
      EXPECT_EQ(f->close_code(), 1000);
      break;
    }
    if (f->opcode() == 0x1) got.insert(f->payload);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(EventAcceptTest, NostrToolsPublishesGetsEachOkAndAuthenticatesForAProtectedEvent) {
  const test::ScriptRun run = test::run_e2e_script("publish_client.mjs " + std::to_string(acceptor_->port()));
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = run.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(run.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 12u) << run.out;
  EXPECT_EQ(lines[0], "before failed invalid: no challenge has been issued");
  EXPECT_EQ(lines[1], "stored ok ");
  EXPECT_EQ(lines[2], "duplicate ok duplicate: already have this event");
  EXPECT_EQ(lines[3], "tampered failed invalid: bad signature");
  EXPECT_EQ(lines[4], "expired failed invalid: event has expired");
  EXPECT_EQ(lines[5], "ephemeral ok ");
  EXPECT_EQ(lines[6], "live passing by");
  EXPECT_EQ(lines[7], "later 0");
  EXPECT_EQ(lines[8], std::string("refused failed ") + kProtectedRefusal);
  ASSERT_TRUE(lines[9].starts_with("challenge ")) << run.out;
  EXPECT_TRUE(is_lower_hex64(lines[9].substr(10))) << run.out;
  EXPECT_EQ(lines[10], "auth ok ");
  EXPECT_EQ(lines[11], "published ok ");
}

// With a write-policy plugin the connection puts each EVENT to it in a task
// of its own and writes the task's answer, counted under its label; an event
// already stored is answered before the plugin is asked.
// The relay's intake goes through the test plugin, answering by each event's
// content and noting the events it is asked about in `seen`.
class PluginEventAcceptTest : public EventAcceptTest {
 protected:
  std::shared_ptr<PluginClient> plugin() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the program does: a plugin's closed pipe fails a write
    return start_plugin_driver(*rt_, "KAVRO_TEST_PLUGIN_MODE=content KAVRO_TEST_PLUGIN_LOG=" + seen + " " +
                                         test::beside_executable(KAVRO_TEST_PLUGIN),
                               30, relay_counters().error(ErrorSource::plugin));
  }
  const test::TempDir files;
  const std::string seen = files.path() + "/seen";
};

TEST_F(PluginEventAcceptTest, WithAPluginEachEventGetsThePluginsAnswerAndShadowRejectsAreCountedApart) {
  const Author alice;
  const uint64_t now = unix_now();
  const Event shadowed = make_event(alice, 1, now, {}, "shadow:ok");
  const Event rejected = make_event(alice, 1, now, {}, "reject:blocked: not here");
  const Event accepted = make_event(alice, 1, now, {}, "fine");
  auto c = connect();
  ASSERT_TRUE(c);
  const auto before = event_counts();
  EXPECT_EQ(exchange(*c, event_message(shadowed), 1), std::vector<std::string>{ok(shadowed.id, true, "ok")});
  EXPECT_EQ(exchange(*c, event_message(rejected), 1),
            std::vector<std::string>{ok(rejected.id, false, "blocked: not here")});
  EXPECT_EQ(exchange(*c, event_message(accepted), 1), std::vector<std::string>{ok(accepted.id, true, "")});
  EXPECT_EQ(exchange(*c, event_message(accepted), 1),
            std::vector<std::string>{ok(accepted.id, true, "duplicate: already have this event")});
  const auto after = event_counts();
  EXPECT_EQ(after[static_cast<size_t>(EventResult::shadow_rejected)],
            before[static_cast<size_t>(EventResult::shadow_rejected)] + 1);
  EXPECT_EQ(after[static_cast<size_t>(EventResult::rejected)], before[static_cast<size_t>(EventResult::rejected)] + 1);
  EXPECT_EQ(after[static_cast<size_t>(EventResult::accepted)], before[static_cast<size_t>(EventResult::accepted)] + 1);
  EXPECT_EQ(after[static_cast<size_t>(EventResult::duplicate)], before[static_cast<size_t>(EventResult::duplicate)] + 1);
  EXPECT_FALSE(stored(shadowed));
  EXPECT_FALSE(stored(rejected));
  EXPECT_TRUE(stored(accepted));
  const std::string lines = test::read_bytes(seen);
  EXPECT_EQ(lines.find(accepted.id), lines.rfind(accepted.id)) << "the stored event went to the plugin again";
}

}  // namespace
}  // namespace kavro
