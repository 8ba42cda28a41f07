// COUNT with search words over a real loopback connection and the real
// COUNT handler, on a relay with its search index: what a connection that
// hasn't authenticated counts when kind 4 is protected, and the replies to
// a count refused as too expensive and to one the index fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "base/writer_thread.h"
#include "json/json.h"
#include "query/count_closure.h"
#include "relay/counters.h"
#include "relay/protocol/connection.h"
#include "relay/protocol/count.h"
#include "relay/protocol/dispatch.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "runtime/asio.h"
#include "search_index/search_count.h"
#include "search_index/search_index.h"
#include "store/store.h"
#include "support/damaged_index.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/scratch_dir.h"
#include "support/search_index_fixture.h"
#include "support/search_oracle.h"
#include "support/test_store.h"
#include "support/ws_acceptor.h"
#include <skarvel/document.h>

namespace kavro {
namespace {

using namespace std::chrono_literals;

std::string closed(std::string_view id, std::string_view reason) {
  return fmt::format(R"(["CLOSED","{}","{}"])", id, reason);
}
std::string counted(std::string_view id, uint64_t n) { return fmt::format(R"(["COUNT","{}",{{"count":{}}}])", id, n); }

// The real COUNT handler over `store` with `index` as the relay's search
// index; kind 4 is protected, and an AUTH message naming a pubkey
// authenticates as it (a test hook: no signature).
class SearchCountRelay {
 public:
  SearchCountRelay(const Store& store, std::shared_ptr<const SearchPort> index) {
    rt_ = must(Runtime::build());
    handlers_.count = handle_count;
    handlers_.auth = [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      s.authed.insert(*parse_hex32(r.message.as_array()[1].as_string()));
      co_return co_await write_ok(s, "auth", true, "");
    };
    RelaySettings settings = test::default_relay_settings();
    settings.timings = {.keep_alive = 10s, .silence = 20s, .flush_limit = 5s, .drain = 2s};
    settings.auth_kinds = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{4});
    relay_ = std::make_shared<RelayState>(std::move(settings), *rt_, store, handlers_, 2, IntakeMaker(),
                                          RelayState::default_query_permits(), std::move(index));
    acceptor_ = std::make_unique<test::WsAcceptor>(*rt_, [relay = relay_](http::Stream sock, std::string rest) {
      spawn_connection(relay, std::move(sock), std::move(rest), "127.0.0.1");
    });
  }
  ~SearchCountRelay() {
    acceptor_.reset();
    EXPECT_TRUE(relay_->connections.wait_idle(10s));
    rt_.reset();
  }

  std::unique_ptr<test::RawWsClient> connect() const {
    auto c = test::RawWsClient::connect(acceptor_->port());
    EXPECT_TRUE(c) << "the upgrade failed";
    return c;
  }

 private:
  std::unique_ptr<Runtime> rt_;
  Handlers handlers_;
  std::shared_ptr<RelayState> relay_;
  std::unique_ptr<test::WsAcceptor> acceptor_;
};

// Every frame up to the answer to `id` (a COUNT or a CLOSED), that one last.
std::vector<std::string> answer_to(test::RawWsClient& c, std::string_view message, std::string_view id) {
  EXPECT_TRUE(c.send_text(message));
  std::vector<std::string> frames;
  while (auto t = c.read_text()) {
    frames.push_back(*t);
    if (t->starts_with(fmt::format(R"(["COUNT","{}",)", id)) || t->starts_with(fmt::format(R"(["CLOSED","{}",)", id)))
      return frames;
  }
  ADD_FAILURE() << "no answer to " << message;
  return frames;
}
std::string only_answer(test::RawWsClient& c, std::string_view message, std::string_view id) {
  std::vector<std::string> frames = answer_to(c, message, id);
  EXPECT_EQ(frames.size(), 1u);
  return frames.empty() ? std::string() : frames.back();
}

// Protected events are counted only for a filter that names their kind and
// passes the access rules; a broad search hides kind 4 whoever asks, so the
// count route needs no visibility test of its own.
TEST(SearchCountWire, AProtectedKindCountsOnlyWhenNamedByAnAuthenticatedConnection) {
  test::SearchedStore s;
  Author alice, bob, carol;
  const uint32_t now = unix_now();
  s.store_direct(
      {
          make_record(alice, 1, now - 50, {}, "otter one"),
          make_record(alice, 1, now - 49, {}, "otter two"),
          make_record(alice, 1, now - 48, {}, "otter three"),
          make_record(bob, 1, now - 47, {}, "otter of bob"),
          make_record(alice, 4, now - 46, {{"p", bob.hex()}}, "otter secret for bob"),
          make_record(bob, 4, now - 45, {{"p", alice.hex()}}, "otter secret for alice"),
          make_record(carol, 4, now - 44, {{"p", carol.hex()}}, "otter secret for carol"),
      },
      now);
  s.start_indexer();
  SearchCountRelay relay(*s.store, s.index);

  // The count route itself counts what the filter it is given matches.
  auto unchecked = count_closure(s.store, s.index.get(), {filter_from_json(R"({"search":"otter"})")}, CancelToken(),
                                 std::nullopt);
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().message();
  EXPECT_EQ(unchecked->count, 7u);

  const std::string authors = fmt::format(R"("kinds":[1,4],"authors":["{}"])", alice.hex());
  auto c = relay.connect();
  EXPECT_EQ(only_answer(*c, R"(["COUNT","a",{"search":"otter"}])", "a"), counted("a", 4));
  const std::vector<std::string> named = answer_to(*c, R"(["COUNT","b",{"kinds":[4],"search":"otter"}])", "b");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_TRUE(named[0].starts_with(R"(["AUTH",")")) << named[0];
  EXPECT_EQ(named[1], closed("b", "auth-required: auth-protected kinds require an authors or #p filter"));
  EXPECT_EQ(only_answer(*c, R"(["COUNT","c",{)" + authors + R"(,"search":"otter"}])", "c"),
            closed("c", "auth-required: all authors or all #p tags must be authenticated"));

  ASSERT_TRUE(c->send_text(R"(["AUTH",")" + alice.hex() + R"("])"));
  EXPECT_EQ(c->read_text(), R"(["OK","auth",true,""])");
  // Alice's own, and those that name her: events she may see.
  EXPECT_EQ(only_answer(*c, R"(["COUNT","c",{)" + authors + R"(,"search":"otter"}])", "c"), counted("c", 4));
  const std::string tagged =
      only_answer(*c, R"(["COUNT","d",{"kinds":[4],"#p":[")" + alice.hex() + R"("],"search":"otter"}])", "d");
  EXPECT_TRUE(tagged.starts_with(R"(["COUNT","d",{"count":1,"hll":")")) << tagged;
  // Broad, still without them.
  EXPECT_EQ(only_answer(*c, R"(["COUNT","e",{"search":"otter secret"}])", "e"), counted("e", 0));
  EXPECT_EQ(only_answer(*c, R"(["COUNT","a",{"search":"otter"}])", "a"), counted("a", 4));
}

skarvel::IndexDocument word_document(const SearchFields& fields, uint64_t seq, std::string_view word) {
  skarvel::IndexDocument doc;
  EXPECT_TRUE(doc.add_u64(fields.seq, seq).ok());
  EXPECT_TRUE(doc.add_u64(fields.kind, 1).ok());
  EXPECT_TRUE(doc.add_u64(fields.created_at, 1000 + seq % 1000).ok());
  EXPECT_TRUE(doc.add_text(fields.text, word).ok());
  return doc;
}

// A store of one note beside an index of `docs`, its fast fields damaged
// when `damaged`, and a connection to a relay over both: each COUNT of
// `asked` is closed with `reason` twice (nothing is kept), then the
// connection counts a plain filter.
void expect_closed_twice_then_going_on(std::vector<skarvel::IndexDocument> (*docs)(const SearchFields&),
                                       bool damaged, const std::string& asked, const std::string& reason,
                                       std::atomic<uint64_t>& counter) {
  SearchIndexFixture f;
  f.index_all(docs(f.handle->fields));
  if (damaged) test::damage_fast_fields(f.scratch.path());
  ScratchDir dir;
  const std::shared_ptr<Store> store = open_test_store(dir.path());
  {
    ActingWriter acting;
    store_records(*store, {quick_record(std::string(64, 'a'), 1, unix_now() - 5, {}, "a note")}, unix_now());
  }
  SearchCountRelay relay(*store, f.handle);
  auto c = relay.connect();
  const std::string request = R"(["COUNT","q",{"search":")" + asked + R"("}])";
  for (int round = 0; round < 2; ++round) {
    const uint64_t before = counter.load();
    EXPECT_EQ(only_answer(*c, request, "q"), closed("q", reason)) << round;
    EXPECT_EQ(counter.load(), before + 1) << round;
  }
  EXPECT_EQ(only_answer(*c, R"(["COUNT","k",{"kinds":[1]}])", "k"), counted("k", 1));
}

// Seqs that can't be read: the index's fast fields damaged under its reader.
TEST(SearchCountWire, AnIndexThatFailsIsClosedAndTheConnectionGoesOn) {
  expect_closed_twice_then_going_on(
      [](const SearchFields& fields) {
        std::vector<skarvel::IndexDocument> docs;
        for (uint64_t seq = 1; seq <= 3; ++seq) docs.push_back(word_document(fields, seq, "orphan"));
        return docs;
      },
      true, "orphan", "error: count failed", relay_counters().error(ErrorSource::query));
}

// One word in more documents than a count takes in (a hundred thousand and
// one of them: volume, out of the sanitizer stage).
TEST(SearchCountWireVolume, TooManyHitsAreClosedAndTheConnectionGoesOn) {
  expect_closed_twice_then_going_on(
      [](const SearchFields& fields) {
        std::vector<skarvel::IndexDocument> docs;
        for (uint64_t seq = 1; seq <= kMaxCountedHits + 1; ++seq) docs.push_back(word_document(fields, seq, "plenty"));
        return docs;
      },
      false, "plenty", "unsupported: too expensive to count", relay_counters().counts_refused);
}

}  // namespace
}  // namespace kavro
