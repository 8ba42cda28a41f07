#include "tls/listener.h"

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/thread_annotations.h"
#include "log/log.h"
#include "runtime/async.h"
#include "runtime/semaphore.h"

namespace kavro::tls {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr const char* kTarget = "kavro_relay::tls";

// The server's ALPN protocols in its order of preference (wire form).
constexpr unsigned char kServerAlpn[] = "\x08http/1.1\x0a"
                                        "acme-tls/1";

// Reads of the TLS stream give at most one record's plaintext at a time;
// reads of the server's end may gather several records' worth.
constexpr size_t kFromClientChunk = 16 * 1024;
constexpr size_t kFromServerChunk = 64 * 1024;
// How long a connection stays open for the client's close once the server
// has closed its side and close_notify went out.
constexpr std::chrono::seconds kCloseWait{5};

std::string system_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value()).message();
  return ec.message();
}

// A chain parsed from its DER once and handed to every handshake that serves it.
struct ParsedChain {
  X509* leaf = nullptr;
  STACK_OF(X509)* rest = nullptr;
  ~ParsedChain() {
    X509_free(leaf);
    sk_X509_pop_free(rest, X509_free);
  }
};

X509* parse_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

std::shared_ptr<const ParsedChain> parse_chain(const CertifiedKey& key) {
  if (key.chain.empty() || key.key == nullptr) return nullptr;
  auto parsed = std::make_shared<ParsedChain>();
  parsed->leaf = parse_der(key.chain[0]);
  parsed->rest = sk_X509_new_null();
  if (parsed->leaf == nullptr || parsed->rest == nullptr) return nullptr;
  for (size_t i = 1; i < key.chain.size(); ++i) {
    X509* cert = parse_der(key.chain[i]);
    if (cert == nullptr || sk_X509_push(parsed->rest, cert) == 0) {
      X509_free(cert);
      return nullptr;
    }
  }
  return parsed;
}

// What every handshake shares: the OpenSSL context and the state that picks
// each handshake's certificate.
struct Config {
  explicit Config(std::shared_ptr<State> s) : ctx(asio::ssl::context::tls_server), state(std::move(s)) {}

  // The parsed form of `key`, from the cache when it was parsed before. The
  // cache holds weak references, so a replaced key is still released with
  // its last handshake.
  std::shared_ptr<const ParsedChain> chain_of(const std::shared_ptr<const CertifiedKey>& key) EXCLUDES(cache_mu) {
    {
      MutexLock lock(cache_mu);
      for (auto& entry : cache)
        if (!entry.source.owner_before(key) && !key.owner_before(entry.source) && !entry.source.expired())
          return entry.parsed;
    }
    auto parsed = parse_chain(*key);
    if (parsed == nullptr) return nullptr;
    MutexLock lock(cache_mu);
    auto& slot = cache[next_slot++ % cache.size()];
    slot.source = key;
    slot.parsed = parsed;
    return parsed;
  }

  asio::ssl::context ctx;
  std::shared_ptr<State> state;

  struct CacheEntry {
    std::weak_ptr<const CertifiedKey> source;
    std::shared_ptr<const ParsedChain> parsed;
  };
  Mutex cache_mu;  // leaf lock, held to compare or swap one entry
  // Room for the served and the challenge certificate.
  std::array<CacheEntry, 2> cache GUARDED_BY(cache_mu);
  size_t next_slot GUARDED_BY(cache_mu) = 0;
};

// Runs once the hello is read, before anything is answered; again for the
// second hello after a HelloRetryRequest, which makes the same choice anew.
int on_client_hello(SSL* ssl, int* alert, void* arg) {
  auto* config = static_cast<Config*>(arg);
  const unsigned char* ext = nullptr;
  size_t ext_len = 0;
  std::optional<std::vector<std::string_view>> offered;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &ext_len) == 1) {
    offered = parse_alpn_list(std::string_view(reinterpret_cast<const char*>(ext), ext_len));
    if (!offered) {
      *alert = SSL_AD_DECODE_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
  }
  auto key = config->state->resolve(offered ? &*offered : nullptr);
  if (key == nullptr) {
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  auto chain = config->chain_of(key);
  // Override: a second hello replaces what the first one installed.
  if (chain == nullptr || SSL_use_cert_and_key(ssl, chain->leaf, key->key, chain->rest, 1) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The first of the server's protocols the client offers; none in common is
// refused with no_application_protocol.
int on_alpn_select(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                   unsigned int in_len, void*) {
  unsigned char* selected = nullptr;
  unsigned char selected_len = 0;
  if (SSL_select_next_proto(&selected, &selected_len, kServerAlpn, sizeof kServerAlpn - 1, in, in_len) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  *out_len = selected_len;
  return SSL_TLSEXT_ERR_OK;
}

Result<std::shared_ptr<Config>> make_config(std::shared_ptr<State> state) {
  auto config = std::make_shared<Config>(std::move(state));
  SSL_CTX* ctx = config->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return Error("couldn't limit TLS to versions 1.2 and 1.3");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_client_hello_cb(ctx, on_client_hello, config.get());
  SSL_CTX_set_alpn_select_cb(ctx, on_alpn_select, nullptr);
  SSL_CTX_sess_set_cache_size(ctx, 256);
  return config;
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One TLS connection, from the accept to its close; everything on `strand`.
// OpenSSL reads and writes the socket itself and the tasks wait on the
// socket only when it asks them to: a wait costs a trip through the run
// time, which a call that can go on at once doesn't.
struct Connection {
  Connection(std::shared_ptr<Config> c, tcp::socket s, std::optional<tcp::endpoint> p)
      : config(std::move(c)), strand(s.get_executor()), socket(std::move(s)), ssl(SSL_new(config->ctx.native_handle())),
        timer(strand), peer(std::move(p)) {}

  // Closes both sockets; the copies still running end with errors, and no
  // OpenSSL call touches the descriptor afterwards.
  void abort() {
    error_code ignored;
    socket.close(ignored);
    if (pair) pair->close(ignored);
    timer.cancel();
  }

  std::shared_ptr<Config> config;  // outlives the SSL object, whose callbacks use it
  asio::any_io_executor strand;
  tcp::socket socket;
  std::unique_ptr<SSL, SslFree> ssl;
  asio::steady_timer timer;  // the handshake's deadline, later the wait for the client's close
  std::optional<tcp::endpoint> peer;
  std::optional<http::Stream> pair;  // the copying end of the server's socket pair
  bool handshaking = true;
  bool timed_out = false;
  // Its entry among the listener's handshake deadlines, while listed (both
  // guarded by the listener's deadlines_mu).
  std::list<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<Connection>>>::iterator deadline;
  bool deadline_listed = false;
  bool from_client_done = false;
};

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the
// client has reset the connection; this one sends with MSG_NOSIGNAL and is
// otherwise the same: non-blocking, retry on EAGAIN, end of input noted for
// BIO_eof (which tells OpenSSL a bare TCP close from other failures).
int fd_of(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int socket_bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd_of(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socket_bio_read(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  if (out == nullptr) return 0;
  const ssize_t n = ::recv(fd_of(bio), out, static_cast<size_t>(size), 0);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long socket_bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kavro socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, socket_bio_write);
      BIO_meth_set_read(m, socket_bio_read);
      BIO_meth_set_ctrl(m, socket_bio_ctrl);
    }
    return m;
  }();
  return method;
}

// Puts OpenSSL on the connection's socket, as the server side.
bool attach_ssl(Connection& c) {
  error_code ec;
  c.socket.non_blocking(true, ec);
  SSL* ssl = c.ssl.get();
  const BIO_METHOD* method = socket_bio_method();
  if (ec || ssl == nullptr || method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(c.socket.native_handle())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // one reference for both directions, now the SSL's
  // A write may go out in parts and be retried from another address; idle
  // connections give their buffers back.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl);
  return true;
}

enum class SslEnd {
  ok,         // the call succeeded
  closed,     // the client sent close_notify
  truncated,  // the client closed TCP without close_notify
  failed,     // anything else, the socket closed meanwhile included
};

struct SslOutcome {
  int n = 0;  // the call's result when ok
  SslEnd end = SslEnd::failed;
};

// Runs `call` (an OpenSSL call on the connection) until it succeeds or
// fails for good, waiting for the socket as OpenSSL asks.
template <typename Call>
Awaitable<SslOutcome> ssl_io(Connection& c, Call call) {
  for (;;) {
    if (!c.socket.is_open()) co_return SslOutcome{};
    ERR_clear_error();
    const int r = call();
    if (r > 0) co_return SslOutcome{r, SslEnd::ok};
    const int e = SSL_get_error(c.ssl.get(), r);
    tcp::socket::wait_type wait;
    if (e == SSL_ERROR_WANT_READ) {
      wait = tcp::socket::wait_read;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      wait = tcp::socket::wait_write;
    } else {
      SslEnd end = SslEnd::failed;
      if (e == SSL_ERROR_ZERO_RETURN) {
        end = SslEnd::closed;
      } else if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        end = SslEnd::truncated;
      }
      ERR_clear_error();
      co_return SslOutcome{r, end};
    }
    auto [ec] = co_await c.socket.async_wait(wait, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return SslOutcome{};
  }
}

// Finished handshakes on their way to the server: a bounded queue whose
// senders give up after a while, and one receiver.
class HandoffQueue {
 public:
  HandoffQueue(asio::any_io_executor ex, size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), receiver_signal_(std::move(ex), 1) {}

  // Queues `c`, waiting at most `wait` for room; false when the wait ran out
  // or the queue is closed (the connection stays with the caller).
  Awaitable<bool> send(std::shared_ptr<Connection> c, std::chrono::milliseconds wait) {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    {
      UniqueMutexLock lock(mu_);
      if (closed_) co_return false;
      if (queue_.size() < capacity_ && waiting_.empty()) {
        queue_.push_back(std::move(c));
        const bool wake = std::exchange(receiver_waiting_, false);
        lock.unlock();
        if (wake) receiver_signal_.try_send(error_code{});
        co_return true;
      }
      waiter->conn = std::move(c);
      waiting_.push_back(waiter);
    }
    waiter->timer.expires_after(wait);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    MutexLock lock(mu_);
    if (waiter->admitted) co_return true;
    // Timed out, closed or cancelled: withdraw it, unless close already did.
    std::erase(waiting_, waiter);
    co_return false;
  }

  // The oldest queued connection; none once the queue is closed, or when the
  // caller's task is cancelled while it waits.
  Awaitable<std::shared_ptr<Connection>> receive() {
    for (;;) {
      std::vector<std::shared_ptr<Waiter>> admitted;
      std::shared_ptr<Connection> got;
      {
        MutexLock lock(mu_);
        if (!queue_.empty()) {
          got = std::move(queue_.front());
          queue_.pop_front();
          while (!waiting_.empty() && queue_.size() < capacity_) {
            auto w = std::move(waiting_.front());
            waiting_.pop_front();
            w->admitted = true;
            queue_.push_back(std::move(w->conn));
            admitted.push_back(std::move(w));
          }
        } else if (closed_) {
          co_return nullptr;
        } else {
          receiver_waiting_ = true;
        }
      }
      for (auto& w : admitted) w->wake();
      if (got) co_return got;
      // Only cancellation fails the wait; a signal left over from a
      // cancelled wait just costs one more look at the queue.
      auto [ec] = co_await receiver_signal_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        MutexLock lock(mu_);
        receiver_waiting_ = false;
        co_return nullptr;
      }
    }
  }

  void close() {
    std::deque<std::shared_ptr<Connection>> dropped;
    std::deque<std::shared_ptr<Waiter>> waiting;
    bool wake = false;
    {
      MutexLock lock(mu_);
      closed_ = true;
      dropped.swap(queue_);
      waiting.swap(waiting_);
      wake = std::exchange(receiver_waiting_, false);
    }
    for (auto& w : waiting) w->wake();
    if (wake) receiver_signal_.try_send(error_code{});
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  struct Waiter : std::enable_shared_from_this<Waiter> {
    explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
    // Any thread: the timer is touched only on its own executor.
    void wake() {
      asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
    }
    asio::steady_timer timer;
    std::shared_ptr<Connection> conn;  // a sender's, until admitted
    bool admitted = false;             // guarded by the queue's mu_
  };

  // Constant after construction.
  const size_t capacity_;
  // Guarded by mu_.
  mutable Mutex mu_;  // leaf lock
  std::deque<std::shared_ptr<Connection>> queue_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Waiter>> waiting_ GUARDED_BY(mu_);
  bool receiver_waiting_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // Wakes the receiver: one hop to its executor. Holds one signal, so that
  // a wake between its look at the queue and its wait is kept.
  asio::experimental::concurrent_channel<void(error_code)> receiver_signal_;
};

}  // namespace

struct TlsListener::Core {
  Core(Runtime& r, tcp::acceptor a, std::shared_ptr<Config> c, TlsListenerLimits l)
      : rt(r), strand(make_strand(r)), acceptor(std::move(a)), pause(strand), config(std::move(c)), limits(l),
        handshakes(std::make_shared<AsyncSemaphore>(l.handshakes == 0 ? 1 : l.handshakes)), queue(io_context(r).get_executor(), l.queue) {}

  Runtime& rt;
  asio::any_io_executor strand;  // the accept task's
  tcp::acceptor acceptor;         // on the strand
  asio::steady_timer pause;       // on the strand
  std::shared_ptr<Config> config;
  const TlsListenerLimits limits;
  std::shared_ptr<AsyncSemaphore> handshakes;
  HandoffQueue queue;

  // The deadlines of the handshakes in progress, oldest first (all are as
  // long, so the order of listing is the order of expiry). One timer closes
  // those that run out: a handshake that ends in time arms and cancels no
  // timer of its own, which would cost a trip through the run time.
  Mutex deadlines_mu;  // leaf lock
  std::list<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<Connection>>> deadlines
      GUARDED_BY(deadlines_mu);
  bool sweeping GUARDED_BY(deadlines_mu) = false;  // the sweeper is armed or being armed
  asio::steady_timer sweeper{strand};
};

namespace {

using Core = TlsListener::Core;

// A handshake's slot, returned when it is dropped; holds the semaphore alive.
struct HandshakeSlot {
  std::shared_ptr<AsyncSemaphore> semaphore;
  SemaphorePermit permit;
};

void arm_sweeper(std::shared_ptr<Core> core);

// On the accept strand: closes the handshakes whose deadline passed, then
// waits for the next deadline, if any.
void sweep(std::shared_ptr<Core> core, const error_code& ec) {
  std::vector<std::weak_ptr<Connection>> expired;
  {
    MutexLock lock(core->deadlines_mu);
    if (ec) {
      core->sweeping = false;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    while (!core->deadlines.empty() && core->deadlines.front().first <= now) {
      expired.push_back(std::move(core->deadlines.front().second));
      core->deadlines.pop_front();
      if (auto c = expired.back().lock()) c->deadline_listed = false;
    }
  }
  for (auto& weak : expired) {
    auto c = weak.lock();
    if (c == nullptr) continue;
    asio::post(c->strand, [c] {
      // Also when it ran out just as the handshake ended: the handshake is what counts.
      if (!c->handshaking) return;
      c->timed_out = true;
      error_code ignored;
      c->socket.close(ignored);
    });
  }
  arm_sweeper(std::move(core));
}

// On the accept strand.
void arm_sweeper(std::shared_ptr<Core> core) {
  std::chrono::steady_clock::time_point next;
  {
    MutexLock lock(core->deadlines_mu);
    if (core->deadlines.empty()) {
      core->sweeping = false;
      return;
    }
    next = core->deadlines.front().first;
  }
  core->sweeper.expires_at(next);
  core->sweeper.async_wait([core](const error_code& ec) mutable { sweep(std::move(core), ec); });
}

void list_deadline(const std::shared_ptr<Core>& core, const std::shared_ptr<Connection>& c) {
  bool arm = false;
  {
    MutexLock lock(core->deadlines_mu);
    c->deadline = core->deadlines.emplace(core->deadlines.end(),
                                          std::chrono::steady_clock::now() + core->limits.handshake_timeout, c);
    c->deadline_listed = true;
    arm = !std::exchange(core->sweeping, true);
  }
  // An armed sweeper gets to this deadline after the earlier ones.
  if (arm) asio::post(core->strand, [core] { arm_sweeper(core); });
}

void unlist_deadline(Core& core, Connection& c) {
  MutexLock lock(core.deadlines_mu);
  if (c.deadline_listed) core.deadlines.erase(c.deadline);
  c.deadline_listed = false;
}

Awaitable<void> handshake_tls_connection(std::shared_ptr<Core> core, std::shared_ptr<Connection> c,
                                         std::shared_ptr<HandshakeSlot> slot) {
  list_deadline(core, c);
  SslOutcome done;
  if (attach_ssl(*c)) {
    auto handshake = [ssl = c->ssl.get()] { return SSL_do_handshake(ssl); };
    done = co_await ssl_io(*c, handshake);
  }
  c->handshaking = false;
  unlist_deadline(*core, *c);
  slot.reset();
  // A failed handshake has sent whatever alert OpenSSL chose; nothing is logged.
  if (done.end != SslEnd::ok || c->timed_out) co_return;

  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(c->ssl.get(), &alpn, &alpn_len);
  // A TLS-ALPN-01 validation is answered by the handshake alone: the
  // connection closes now, without close_notify.
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == kAcmeTlsAlpn) co_return;

  const bool queued = co_await core->queue.send(c, core->limits.queue_wait);
  (void)queued;  // when not queued, dropping the last reference closes it
}

Awaitable<void> run_tls_accept_loop(std::shared_ptr<Core> core) {
  auto& io = io_context(core->rt);
  // The slot of the next handshake, held across failed accepts.
  std::shared_ptr<HandshakeSlot> slot;
  while (!core->queue.closed()) {
    if (slot == nullptr) {
      slot = std::make_shared<HandshakeSlot>();
      slot->semaphore = core->handshakes;
      slot->permit = co_await acquire(*core->handshakes);
      if (core->queue.closed()) break;
    }
    auto conn_strand = connection_strand(io);
    auto [ec, socket] = co_await core->acceptor.async_accept(conn_strand, asio::as_tuple(asio::use_awaitable));
    if (core->queue.closed()) break;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset)
        continue;
      KLOG(Error, kTarget, "accept error: {}", system_error_text(ec));
      core->pause.expires_after(std::chrono::seconds(1));
      co_await core->pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    error_code peer_ec;
    std::optional<tcp::endpoint> peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) peer.reset();
    auto c = std::make_shared<Connection>(core->config, std::move(socket), std::move(peer));
    auto ex = c->strand;
    asio::co_spawn(ex, handshake_tls_connection(core, std::move(c), std::move(slot)), asio::detached);
    slot.reset();  // moved from: the next accept takes a new one
  }
  error_code ignored;
  core->acceptor.close(ignored);
}

// Writes all of `data` to the server's end of the pair, waiting while it is full.
Awaitable<bool> write_pair(Connection& c, const char* data, size_t size) {
  while (size > 0) {
    if (!c.pair->is_open()) co_return false;
    const ssize_t n = ::send(c.pair->native_handle(), data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await c.pair->async_wait(http::Stream::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    } else if (n < 0 && errno != EINTR) {
      co_return false;
    }
  }
  co_return true;
}

// Plaintext from the client to the server's end; the client's end of the
// stream (close_notify or a bare TCP close) becomes the end of what the
// server reads.
Awaitable<void> copy_from_client(std::shared_ptr<Connection> c) {
  std::unique_ptr<char[]> buf(new char[kFromClientChunk]);
  auto read = [ssl = c->ssl.get(), data = buf.get()] { return SSL_read(ssl, data, static_cast<int>(kFromClientChunk)); };
  for (;;) {
    const SslOutcome got = co_await ssl_io(*c, read);
    if (got.end == SslEnd::ok) {
      const bool written = co_await write_pair(*c, buf.get(), static_cast<size_t>(got.n));
      if (!written) {
        c->abort();
        break;
      }
      continue;
    }
    if (got.end == SslEnd::closed || got.end == SslEnd::truncated) {
      error_code ignored;
      if (c->pair->is_open()) c->pair->shutdown(asio::socket_base::shutdown_send, ignored);
    } else {
      c->abort();
    }
    break;
  }
  c->from_client_done = true;
  // The server may have closed first and be waiting for nothing more.
  c->timer.cancel();
}

// Plaintext from the server's end to the client; the server's end of the
// stream becomes close_notify and a TCP shutdown.
Awaitable<void> copy_from_server(std::shared_ptr<Connection> c) {
  std::unique_ptr<char[]> buf(new char[kFromServerChunk]);
  size_t size = 0, sent = 0;
  auto write = [ssl = c->ssl.get(), data = buf.get(), &size, &sent] {
    return SSL_write(ssl, data + sent, static_cast<int>(size - sent));
  };
  for (;;) {
    if (!c->pair->is_open()) co_return;
    const ssize_t n = ::recv(c->pair->native_handle(), buf.get(), kFromServerChunk, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c->abort();
        co_return;
      }
      auto [ec] = co_await c->pair->async_wait(http::Stream::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        c->abort();
        co_return;
      }
      continue;
    }
    size = static_cast<size_t>(n);
    for (sent = 0; sent < size;) {
      const SslOutcome put = co_await ssl_io(*c, write);
      if (put.end != SslEnd::ok) {
        c->abort();
        co_return;
      }
      sent += static_cast<size_t>(put.n);
    }
  }
  // close_notify goes out without waiting for the client's, so what the
  // client still sends is read on (0: sent, the client's not yet seen).
  auto close_notify = [ssl = c->ssl.get()] {
    const int r = SSL_shutdown(ssl);
    return r == 0 ? 1 : r;
  };
  const SslOutcome shut = co_await ssl_io(*c, close_notify);
  error_code ignored;
  if (shut.end != SslEnd::ok) {
    c->abort();
    co_return;
  }
  c->socket.shutdown(asio::socket_base::shutdown_send, ignored);
  if (c->from_client_done) {
    c->abort();
    co_return;
  }
  // Closing with the client's bytes unread would reset the connection and
  // could cost the client the end of the answer: wait a while for its close.
  c->timer.expires_after(kCloseWait);
  co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  c->abort();
}

// Both copies of a connection for one trip to its strand: the second starts
// within the first's turn there.
Awaitable<void> run_copies(std::shared_ptr<Connection> c) {
  asio::co_spawn(c->strand, copy_from_server(c), asio::detached);
  co_await copy_from_client(std::move(c));
}

}  // namespace

TlsListener::TlsListener(std::shared_ptr<Core> core, asio::ip::tcp::endpoint local)
    : core_(std::move(core)), local_(std::move(local)) {}

TlsListener::~TlsListener() { close(); }

void TlsListener::close() {
  core_->queue.close();
  asio::post(core_->strand, [core = core_] {
    error_code ignored;
    core->acceptor.close(ignored);
    core->pause.cancel();
  });
}

Awaitable<Result<http::Accepted>> TlsListener::accept() {
  // Held for the call: the queue it waits on outlives a listener dropped meanwhile.
  const std::shared_ptr<Core> core = core_;
  for (;;) {
    std::shared_ptr<Connection> c = co_await core->queue.receive();
    if (c == nullptr) co_return Error("the TLS listener is closed");
    http::set_tcp_nodelay(c->socket);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      // Out of descriptors, most likely: this connection is dropped, the next may fare better.
      KLOG(Error, kTarget, "accept error: {}", Error::from_errno(errno).message());
      continue;
    }
    const asio::generic::stream_protocol unix_stream(AF_UNIX, 0);
    // A strand of its own, as the server expects of every connection, on the
    // loop of the TLS side: the bytes between the two never change threads.
    http::Stream server_end(
        asio::make_strand(static_cast<asio::io_context&>(asio::query(c->strand, asio::execution::context))));
    error_code ec;
    server_end.assign(unix_stream, fds[0], ec);
    if (ec) {
      ::close(fds[0]);
      ::close(fds[1]);
      KLOG(Error, kTarget, "accept error: {}", system_error_text(ec));
      continue;
    }
    c->pair.emplace(c->strand);
    c->pair->assign(unix_stream, fds[1], ec);
    if (ec) {
      ::close(fds[1]);
      KLOG(Error, kTarget, "accept error: {}", system_error_text(ec));
      continue;
    }
    auto ex = c->strand;
    asio::co_spawn(ex, run_copies(c), asio::detached);
    co_return http::Accepted{std::move(server_end), c->peer};
  }
}

Result<std::unique_ptr<TlsListener>> start_tls_listener_with(Runtime& rt, asio::ip::tcp::acceptor listener,
                                                             std::shared_ptr<State> state, TlsListenerLimits limits) {
  auto config = make_config(std::move(state));
  if (!config) return std::move(config).error();
  error_code ec;
  tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) return Error(system_error_text(ec));
  auto core = std::make_shared<Core>(rt, std::move(listener), std::move(config).value(), limits);
  asio::co_spawn(core->strand, run_tls_accept_loop(core), asio::detached);
  return std::make_unique<TlsListener>(std::move(core), local);
}

Awaitable<Result<std::unique_ptr<http::Listener>>> start_tls_listener(Runtime& rt, asio::ip::tcp::acceptor listener,
                                                                      std::shared_ptr<State> state) {
  auto started = start_tls_listener_with(rt, std::move(listener), std::move(state), TlsListenerLimits{});
  if (!started) co_return std::move(started).error();
  co_return std::unique_ptr<http::Listener>(std::move(started).value());
}

}  // namespace kavro::tls
