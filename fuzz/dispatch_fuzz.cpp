// dispatch_message on any valid UTF-8 text, over a session whose socket is one
// end of a socketpair: it never crashes; each message reaches exactly one
// handler or gets exactly one reply (a CLOSE of a subscription gets neither);
// every reply is one unmasked, final text frame holding a JSON array.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/use_future.hpp>

#include "base/text.h"
#include "json/json.h"
#include "relay/protocol/dispatch.h"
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

struct World {
  World() {
    ::setenv("KAVRO_WORKER_THREADS", "1", 1);
    // An empty store: the handlers read nothing. Its folder goes at once; the open files live on.
    const auto dir = std::filesystem::temp_directory_path() / ("kavro-dispatch-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bodies");
    auto envs = std::move(Environments::open(dir.string(), uint64_t{64} << 20)).value();
    const uint64_t bodies = std::move(envs->add_bodies((dir / "bodies").string(), uint64_t{64} << 20)).value();
    store = std::make_shared<Store>(envs, std::move(open_tables(*envs, bodies)).value(), bodies);
    std::filesystem::remove_all(dir);
    rt = std::move(Runtime::build()).value();
    relay = std::make_shared<RelayState>(test::default_relay_settings(), *rt, *store, seams, 1);
    auto count = [this](ClientSession&, ConnectionTasks&, Route&) -> Awaitable<Outcome> {
      ++handled;
      co_return Outcome::proceed;
    };
    seams.req = seams.count = seams.event = seams.auth = count;
    seams.neg_open = seams.neg_msg = seams.neg_close = count;
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    // Room for any reply, so that a flush never has to wait.
    int big = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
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

  // What the relay wrote, as whole frames; aborts on anything else.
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
      require(in.size() - p >= 2);
      const auto b0 = static_cast<uint8_t>(in[p]);
      const auto b1 = static_cast<uint8_t>(in[p + 1]);
      require(b0 == 0x81);          // FIN, no reserved bits, text
      require((b1 & 0x80) == 0);    // never masked
      uint64_t len = b1 & 0x7F;
      size_t header = 2;
      if (len == 126) {
        require(in.size() - p >= 4);
        len = (static_cast<uint8_t>(in[p + 2]) << 8) | static_cast<uint8_t>(in[p + 3]);
        require(len > 125);
        header = 4;
      } else if (len == 127) {
        require(in.size() - p >= 10);
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(in[p + i]);
        require(len > 0xFFFF);
        header = 10;
      }
      require(in.size() - p - header >= len);
      out.push_back(in.substr(p + header, len));
      p += header + len;
    }
    return out;
  }

  std::shared_ptr<Store> store;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<RelayState> relay;
  Handlers seams;
  asio::any_io_executor strand;
  std::unique_ptr<ConnectionIo> io;
  ClientSession session;
  std::unique_ptr<ConnectionTasks> tasks;
  int peer = -1;
  int handled = 0;  // on the strand only; read after the step returned
};

bool is_close_of_an_id(std::string_view text) {
  auto v = json::parse(text);
  if (!v || v->type() != json::Type::Array) return false;
  const auto& items = v->as_array();
  return items.size() >= 2 && items[0].type() == json::Type::String && items[0].as_string() == "CLOSE" &&
         items[1].type() == json::Type::String;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  std::string text(reinterpret_cast<const char*>(data), size);
  // The frame reader hands over valid UTF-8 only.
  if (!is_valid_utf8(text)) return 0;
  const int handled_before = w->handled;
  Outcome o = asio::co_spawn(w->strand, dispatch_message(w->session, *w->tasks, text), asio::use_future).get();
  require(o == Outcome::proceed);
  const std::vector<std::string> replies = w->replies();
  const int handled = w->handled - handled_before;
  for (const std::string& r : replies) {
    auto v = json::parse(r);
    require(v.ok() && v->type() == json::Type::Array);
  }
  if (replies.empty() && handled == 0) {
    require(is_close_of_an_id(text));
  } else {
    require(replies.size() + static_cast<size_t>(handled) == 1);
  }
  return 0;
}
