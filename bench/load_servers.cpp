// The three servers the load driver runs besides the relay binary, each as a
// child process of its own (so that taskset, /proc/PID/stat and the resident
// set see only it):
// - the null relay, the framing floor: an Asio thread per processor that upgrades, reads client
//   frames with the relay's own frame reader and answers each EVENT with an
//   accepting OK and each REQ with EOSE, doing nothing else;
// - the floor relay, the floor of the relay's unavoidable work: the relay's run
//   time (a worker per processor), HTTP upgrade, frame reader, message router
//   and event codec, each EVENT's id recomputed and its signature checked, the
//   relay's OK and EOSE writers; it stores nothing and answers REQ with EOSE;
// - the in-process relay: the client protocol with the real REQ and EVENT
//   handlers, prepare threads, writer and live threads on a scratch store,
//   behind the test acceptor instead of the HTTP front (for runs without the
//   binary).
#include "load_servers.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>

#include "load_client.h"
#include "relay/intake/preparers.h"
#include "relay/intake/ticket.h"
#include "relay/live/broadcast.h"
#include "relay/protocol/connection.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/event.h"
#include "relay/protocol/event_parse.h"
#include "relay/protocol/req.h"
#include "relay/protocol/route.h"
#include "relay/session/messages.h"
#include "relay/state.h"
#include "relay/ws/decode.h"
#include "store/store.h"
#include "support/relay_state.h"
#include "support/ws_acceptor.h"
#include "writer/writer.h"

namespace kavro::load {

namespace {

using asio::ip::tcp;

// The value of the request head's sec-websocket-key, found case-blind.
std::string websocket_key(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kName = "\r\nsec-websocket-key:";
  const size_t at = lower.find(kName);
  if (at == std::string::npos) return {};
  size_t v = at + kName.size();
  while (v < head.size() && head[v] == ' ') ++v;
  return std::string(head.substr(v, head.find("\r\n", v) - v));
}

void append_server_frame(std::string& out, Opcode opcode, std::string_view payload) {
  write_frame_header(out, opcode, payload.size());
  out.append(payload);
}

// The null relay's answer to one text message.
void answer(std::string& out, std::string_view text) {
  if (text.starts_with("[\"EVENT\"")) {
    constexpr std::string_view kId = "\"id\":\"";
    const size_t at = text.find(kId);
    if (at == std::string_view::npos || text.size() < at + kId.size() + 64) return;
    const std::string ok = "[\"OK\",\"" + std::string(text.substr(at + kId.size(), 64)) + "\",true,\"\"]";
    append_server_frame(out, Opcode::text, ok);
  } else if (auto m = parse_relay_message(text); m && text.starts_with("[\"REQ\"")) {
    append_server_frame(out, Opcode::text, "[\"EOSE\",\"" + std::string(m->first) + "\"]");
  }
}

// The relay's answer to one text message without the relay's state: the
// message read by the relay's own router and event codec, an EVENT's id
// recomputed and its signature checked, the answer written by the relay's
// own message writers; nothing stored, every REQ ended at once.
void floor_answer(std::string& out, std::string_view text) {
  Route route = route_message(text);
  if (route.notice) {
    append_server_frame(out, Opcode::text, encode_pair("NOTICE", *route.notice));
    return;
  }
  const json::Value* element = route.fast_event ? nullptr : &route.message.as_array()[1];
  if (route.type == MessageType::event) {
    Result<Event> event = route.fast_event ? Result<Event>(std::move(*route.fast_event)) : event_from_element(*element);
    if (!event) {
      append_server_frame(out, Opcode::text,
                          encode_ok(event_id_text(*element), false, "invalid: " + event.error().message()));
      return;
    }
    auto checked = event->check();
    const bool valid = checked && verify_alone(*checked);
    const std::string why = !checked ? checked.error().message() : valid ? "" : kBadSignature.text;
    append_server_frame(out, Opcode::text, encode_ok(event->id, valid, why));
  } else if (route.type == MessageType::req) {
    append_server_frame(out, Opcode::text, encode_pair("EOSE", element->as_string()));
  }
}

// Reads client frames with the relay's frame reader until the stream ends,
// answering pings, a close and each text message (with `answer`), one write
// for all the answers to what one read brought.
template <typename Socket, typename Answer>
Awaitable<void> serve_frames(Socket& socket, FrameReader reader, Answer answer) {
  std::string out;
  WsMessage msg;
  WsError err;
  for (;;) {
    bool closing = false;
    for (;;) {
      const auto st = reader.decode(msg, err);
      if (st == FrameReader::Status::error) co_return;
      if (st == FrameReader::Status::need_more) break;
      if (msg.kind == WsMessage::Kind::text) answer(out, msg.payload);
      if (msg.kind == WsMessage::Kind::ping) append_server_frame(out, Opcode::pong, msg.payload);
      if (msg.kind == WsMessage::Kind::close) {
        append_server_frame(out, Opcode::close, "\x03\xe8");
        closing = true;
        break;
      }
    }
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      out.clear();
    }
    if (closing) co_return;
    if (reader.spare_room() < 4096) reader.reserve_more(16384);
    auto room = reader.spare();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    reader.commit(n);
  }
}

constexpr uint64_t kLargestMessage = 4000000;

Awaitable<void> null_session(tcp::socket socket) {
  std::string head;
  auto [rec, end] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 16384), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  const std::string answer_head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " +
                                  test::websocket_accept(websocket_key(std::string_view(head).substr(0, end))) +
                                  "\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer_head), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return;
  co_await serve_frames(socket, FrameReader(kLargestMessage, std::string_view(head).substr(end)), answer);
}

Awaitable<void> floor_session(http::Stream socket, std::string already_read) {
  co_await serve_frames(socket, FrameReader(kLargestMessage, already_read), floor_answer);
}

// Each connection goes to the next thread's context, round the threads.
Awaitable<void> null_accept(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts) {
  for (size_t next = 0;; ++next) {
    asio::io_context& ctx = *contexts[next % contexts.size()];
    auto [ec, socket] = co_await acceptor.async_accept(ctx, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ctx, null_session(std::move(socket)), asio::detached);
  }
}

// SIGTERM and SIGINT, blocked in every thread and waited for by the caller.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The relay's run time, as it builds it; null, having said why, when it can't.
std::unique_ptr<Runtime> runtime_or_say() {
  auto rt = Runtime::build();
  if (rt) return std::move(rt).value();
  std::fprintf(stderr, "no runtime: %s\n", rt.error().one_line().c_str());
  return nullptr;
}

size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

int run_null_relay() {
  // One thread for each processor it may run on, each with a context of its own.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (size_t i = 0; i < usable_cpus(); ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& first = *contexts.front();
  tcp::acceptor acceptor(first, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::signal_set signals(first, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    for (auto& c : contexts) c->stop();
  });
  asio::co_spawn(first, null_accept(acceptor, contexts), asio::detached);
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.push_back(asio::make_work_guard(*c));
  for (size_t i = 1; i < contexts.size(); ++i) threads.emplace_back([c = contexts[i].get()] { c->run(); });
  std::printf("listening on ws://127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  first.run();
  for (auto& t : threads) t.join();
  return 0;
}

int run_floor_relay() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto rt = runtime_or_say();
  if (!rt) return 1;
  {
    test::WsAcceptor acceptor(*rt, [](http::Stream socket, std::string already_read) {
      http::set_tcp_nodelay(socket);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, floor_session(std::move(socket), std::move(already_read)), asio::detached);
    });
    std::printf("listening on ws://127.0.0.1:%u\n", acceptor.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
  }
  rt->shutdown();
  return 0;
}

int run_inproc_relay(const std::string& db_dir) {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto rt = runtime_or_say();
  if (!rt) return 1;
  auto opened = Store::open(db_dir, uint64_t{64} << 30, StoreSettings{}, Store::OpenMode::writable);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().one_line().c_str());
    return 1;
  }
  std::shared_ptr<Store> store = std::move(opened).value();
  const size_t cpus = usable_cpus();
  auto [writer, requests] = Writer::channel(store);
  auto preparers = std::make_shared<Preparers>();
  Handlers seams;
  seams.req = handle_req;
  seams.event = handle_event;
  // The relay's URL names the port: connections wait for the relay state,
  // made once the acceptor listens.
  std::promise<std::shared_ptr<RelayState>> made;
  auto acceptor = std::make_unique<test::WsAcceptor>(
      *rt, [m = made.get_future().share()](http::Stream sock, std::string rest) {
        spawn_connection(m.get(), std::move(sock), std::move(rest), "127.0.0.1");
      });
  RelaySettings settings = test::default_relay_settings();
  settings.relay_urls = {"ws://127.0.0.1:" + std::to_string(acceptor->port()) + "/"};
  // The writer's hand-over to the live threads, which intake's ephemeral
  // events take too; the writer stops before the relay state goes.
  std::shared_ptr<MonitorsBroadcast> live;
  auto intake = [&](Monitors& monitors) {
    live = std::make_shared<MonitorsBroadcast>(nullptr, monitors);
    return std::make_shared<const Intake>(Intake{writer, live, preparers, nullptr});
  };
  auto relay = std::make_shared<RelayState>(std::move(settings), *rt, *store, seams,
                                            std::clamp<size_t>(cpus / 2, 1, 8), intake);
  if (!relay->monitors.start_threads()) return 1;
  WriterContext ctx;
  ctx.store = store;
  ctx.requests = std::move(requests);
  ctx.shards = live;
  WriterJoin join;
  if (!Writer::start(std::move(ctx), join)) return 1;
  auto threads = start_preparers(preparers, cpus);
  if (!threads) return 1;
  made.set_value(relay);
  std::printf("listening on ws://127.0.0.1:%u\n", acceptor->port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  acceptor.reset();
  relay->shutdown.cancel();
  relay->connections.wait_idle(std::chrono::seconds(10));
  preparers->close();
  for (auto& t : *threads) t.join();
  Writer::stop(writer, join);
  relay->monitors.stop_threads();
  rt.reset();
  return 0;
}

}  // namespace kavro::load
