// NEG-OPEN, NEG-MSG and NEG-CLOSE sequences through dispatch_message over a
// small real store, the session's socket one end of a socketpair. The input
// is read as steps: a byte choosing the kind of step, a byte choosing the id,
// then its payload up to the next newline (the filter's index and the bytes
// of the hex message, or a whole raw message). Whatever comes: no crash, every
// reply one JSON array of a known type, a NEG-MSG within the frame limit, no
// sync left under an id just refused, at most max_subscriptions syncs, and
// the relay-wide held-items count equal to what the open syncs were charged.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "base/text.h"
#include "event/event.h"
#include "json/json.h"
#include "key/key.h"
#include "lmdb/lmdb.h"
#include "negentropy/reconcile.h"
#include "record/record.h"
#include "relay/protocol/checks.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/sync.h"
#include "relay/session/connection_io.h"
#include "relay/state.h"
#include "relay/ws/outgoing.h"
#include "store/store.h"
#include "support/relay_state.h"
#include "tables/tables.h"

namespace {

using namespace kavro;

void require(bool ok) {
  if (!ok) std::abort();
}

template <typename R>
auto must(R r) {
  require(r.ok());
  if constexpr (requires { std::move(r).value(); }) return std::move(r).value();
}

const char* const kIds[] = {"a", "b", "c", "", "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"};
const char* const kFilters[] = {
    R"({})", R"({"kinds":[1]})", R"({"kinds":[1],"limit":3})", R"({"kinds":[4]})", R"({"search":"pow:1"})",
    R"({"kinds":[1],"since":1700000010,"until":1700000005})", R"({"ids":[]})", R"([])", R"({"kinds":"x"})"};

// An unsigned record of kind `kind` at `at`: stored and read like any other.
Bytes record(const std::string& pubkey_hex, uint16_t kind, uint32_t at) {
  Event e;
  e.pubkey = pubkey_hex;
  e.created_at = at;
  e.kind = kind;
  e.content = std::to_string(at);
  e.id = to_hex(e.compute_id());
  e.sig = std::string(128, '0');
  return Record::encode(e, kNoAnalysis);
}

struct World {
  World() {
    ::setenv("KAVRO_WORKER_THREADS", "1", 1);
    dir = std::filesystem::temp_directory_path() / ("kavro-neg-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bodies");
    auto envs = must(Environments::open(dir.string(), uint64_t{64} << 20));
    const uint64_t bodies = must(envs->add_bodies((dir / "bodies").string(), uint64_t{64} << 20));
    store = std::make_shared<Store>(envs, must(open_tables(*envs, bodies)), bodies);
    {
      // The store is filled before any relay thread exists.
      ActingWriter writer;
      WriteTxn w = must(store->begin_write());
      std::vector<uint64_t> removed;
      for (uint32_t i = 0; i < 40; ++i) {
        const Bytes r = record(std::string(63, 'a') + static_cast<char>('1' + i % 3), i % 10 == 9 ? 4 : 1,
                               1700000000 + i);
        require(store->insert(w, r, nullptr, 1700000100, removed).code == InsertOutcome::stored);
      }
      must(w.commit());
    }
    // The open files live on; nothing is left behind when the fuzzer stops.
    std::filesystem::remove_all(dir);

    rt = std::move(Runtime::build()).value();
    RelaySettings settings = test::default_relay_settings();
    settings.auth_kinds = auth_kinds_list({4});
    settings.max_subscriptions = 3;
    settings.negentropy_max_events = 30;
    relay = std::make_shared<RelayState>(std::move(settings), *rt, *store, seams, 1);
    seams.neg_open = [](ClientSession& s, ConnectionTasks& t, Route& r) { return neg_open(s, t, r); };
    seams.neg_msg = [](ClientSession& s, ConnectionTasks& t, Route& r) { return neg_msg(s, t, r); };
    seams.neg_close = [](ClientSession& s, ConnectionTasks& t, Route& r) { return neg_close(s, t, r); };
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    int big = 4 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    peer = fds[1];
    strand = make_strand(*rt);
    asio::ip::tcp::socket sock(strand);
    sock.assign(asio::ip::tcp::v4(), fds[0]);
    io = std::make_unique<ConnectionIo>(std::move(sock));
    session.relay = relay;
    session.cancel = relay->shutdown.child();
    session.outgoing = std::make_shared<OutgoingQueue>(io->fd());
    session.oks = std::make_shared<OkQueue>();
    session.io = io.get();
    tasks.reset(new ConnectionTasks{TaskSet<QueryAnswer>(strand, [] {}), TaskSet<OkAnswer>(strand, [] {})});
  }

  // The payloads of the frames the relay wrote (text frames, never masked).
  std::vector<std::string> replies() {
    std::string in;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    size_t p = 0;
    while (p < in.size()) {
      require(in.size() - p >= 2 && static_cast<uint8_t>(in[p]) == 0x81);
      uint64_t len = static_cast<uint8_t>(in[p + 1]) & 0x7F;
      size_t header = 2;
      if (len == 126) {
        len = (static_cast<uint8_t>(in[p + 2]) << 8) | static_cast<uint8_t>(in[p + 3]);
        header = 4;
      } else if (len == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(in[p + i]);
        header = 10;
      }
      require(in.size() - p - header >= len);
      out.push_back(in.substr(p + header, len));
      p += header + len;
    }
    return out;
  }

  std::filesystem::path dir;
  std::shared_ptr<Store> store;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<RelayState> relay;
  Handlers seams;
  asio::any_io_executor strand;
  std::unique_ptr<ConnectionIo> io;
  ClientSession session;
  std::unique_ptr<ConnectionTasks> tasks;
  int peer = -1;
};

std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += "\"";
  return out;
}

// One step's message text from its kind, id and payload.
std::string message_of(uint8_t kind, uint8_t id_pick, std::string_view payload) {
  const std::string id = in_quotes(kIds[id_pick % std::size(kIds)]);
  switch (kind % 5) {
    case 0: {
      // NEG-OPEN: the first payload byte picks the filter, the rest is the message.
      const uint8_t f = payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
      const std::string_view rest = payload.empty() ? payload : payload.substr(1);
      std::string msg = "\x61";
      msg += rest;
      return "[\"NEG-OPEN\"," + id + "," + kFilters[f % std::size(kFilters)] + "," +
             in_quotes(to_hex(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())) + "]";
    }
    case 1:
      return "[\"NEG-MSG\"," + id + "," +
             in_quotes(to_hex(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())) + "]";
    case 2:
      return "[\"NEG-CLOSE\"," + id + "]";
    case 3: {
      // Hex text as written, valid or not.
      std::string text;
      for (char c : payload)
        if (c != '"' && c != '\\' && static_cast<uint8_t>(c) >= 0x20 && static_cast<uint8_t>(c) < 0x7F) text += c;
      return "[\"NEG-MSG\"," + id + "," + in_quotes(text) + "]";
    }
    default:
      return std::string(payload);
  }
}

void check_replies(World& w) {
  for (const std::string& r : w.replies()) {
    auto v = json::parse(r);
    require(v.ok() && v->type() == json::Type::Array && !v->as_array().empty());
    const auto& items = v->as_array();
    require(items[0].type() == json::Type::String);
    const std::string& type = items[0].as_string();
    require(type == "NEG-MSG" || type == "NEG-ERR" || type == "NOTICE" || type == "AUTH");
    if (type == "NEG-MSG") {
      require(items.size() == 3 && items[2].type() == json::Type::String);
      require(items[2].as_string().size() <= 2 * kNegentropyFrameSizeLimit);
      require(w.session.syncs.contains(items[1].as_string()));
    }
    // A refused sync is gone.
    if (type == "NEG-ERR") require(!w.session.syncs.contains(items[1].as_string()));
  }
  require(w.session.syncs.size() <= w.relay->settings.max_subscriptions);
  uint64_t charged = 0;
  for (const auto& [id, entry] : w.session.syncs) charged += entry.charge.items();
  require(w.relay->sync_items_held->load() == charged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (in.size() >= 2) {
    const uint8_t kind = static_cast<uint8_t>(in[0]), id = static_cast<uint8_t>(in[1]);
    in.remove_prefix(2);
    const size_t nl = in.find('\n');
    const std::string_view payload = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    const std::string text = message_of(kind, id, payload);
    if (!is_valid_utf8(text)) continue;
    Outcome o = asio::co_spawn(w->strand, dispatch_message(w->session, *w->tasks, text), asio::use_future).get();
    require(o == Outcome::proceed);
    check_replies(*w);
  }
  // Each input starts from no sync.
  asio::co_spawn(w->strand, [] () -> Awaitable<void> { co_return; }, asio::use_future).get();
  w->session.syncs.clear();
  require(w->relay->sync_items_held->load() == 0);
  return 0;
}
