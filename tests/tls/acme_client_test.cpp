// The ACME client against pebble on loopback: orders, authorizations, a whole
// HTTP-01 issuance checked against pebble's root, nonces refused at random,
// the poll policy on a fake clock, and transfers stopped when abandoned.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "support/acme_fixture.h"
#include "support/fake_clock.h"
#include "support/test_certs.h"
#include "tls/acme_client.h"
#include "tls/certificate.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using tls::acme::Account;
using tls::acme::Order;
using tls::acme::PollPolicy;
using tls::acme::PollSchedule;

// ---- the poll policy ----

TEST(PollSchedule, DoublesFromOneSecondAndGivesUpPastTheLimit) {
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  PollSchedule schedule(PollPolicy{}, t0);
  std::vector<std::chrono::milliseconds> waits;
  auto now = t0;
  while (auto w = schedule.next(now, std::nullopt)) {
    waits.push_back(*w);
    now += *w;
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s}));
  EXPECT_EQ(now - t0, 63s);  // the next, 64 s, would end at 127 s
}

TEST(PollSchedule, RetryAfterTakesThePlaceOfAWait) {
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  struct Case {
    const char* what;
    std::vector<std::optional<std::chrono::milliseconds>> asked;
    std::vector<std::optional<std::chrono::milliseconds>> waits;
  };
  const std::vector<Case> cases = {
      {"one replaced", {std::nullopt, 10s, std::nullopt}, {1s, 10s, 4s}},
      {"zero", {0s, 0s}, {0s, 0s}},
      {"past the limit at once", {121s}, {std::nullopt}},
      {"up to the limit exactly", {120s}, {120s}},
      {"the limit counts from the start", {100s, 15s, 10s}, {100s, 15s, std::nullopt}},
  };
  for (const Case& c : cases) {
    PollSchedule schedule(PollPolicy{}, t0);
    auto now = t0;
    for (size_t i = 0; i < c.asked.size(); ++i) {
      const auto w = schedule.next(now, c.asked[i]);
      EXPECT_EQ(w, c.waits[i]) << c.what << " step " << i;
      if (w) now += *w;
    }
  }
}

TEST(PollSchedule, ReadsRetryAfterAsSecondsOrAnHttpDate) {
  const int64_t now = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(tls::acme::parse_retry_after("7", now), std::optional<std::chrono::milliseconds>(7s));
  EXPECT_EQ(tls::acme::parse_retry_after("0", now), std::optional<std::chrono::milliseconds>(0s));
  EXPECT_EQ(tls::acme::parse_retry_after("Tue, 14 Nov 2023 22:13:50 GMT", now),
            std::optional<std::chrono::milliseconds>(30s));
  EXPECT_EQ(tls::acme::parse_retry_after("Tue, 14 Nov 2023 22:00:00 GMT", now),
            std::optional<std::chrono::milliseconds>(0s));
  EXPECT_GT(*tls::acme::parse_retry_after("99999999999999999999", now), 120s);
  for (const char* bad : {"", "-3", "1.5", "soon", "Tue, 14 Nov 2023"})
    EXPECT_FALSE(tls::acme::parse_retry_after(bad, now)) << bad;
}

// ---- against pebble ----

// Answers HTTP-01 requests on a port of 127.0.0.1 from a table of tokens.
class Http01Answers {
 public:
  Http01Answers() : port_(test::free_port()), fd_(test::listen_on(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Http01Answers() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  void put(const std::string& token, const std::string& answer) {
    std::lock_guard g(mu_);
    answers_[token] = answer;
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      const std::string prefix = "GET /.well-known/acme-challenge/";
      std::string body, status = "404 Not Found";
      if (request.rfind(prefix, 0) == 0) {
        const std::string token = request.substr(prefix.size(), request.find(' ', prefix.size()) - prefix.size());
        std::lock_guard g(mu_);
        if (auto it = answers_.find(token); it != answers_.end()) body = it->second, status = "200 OK";
      }
      const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  uint16_t port_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
};

class ClientTest : public test::AcmeTest {
 protected:
  std::shared_ptr<tls::acme::Https> https(CancelToken token = CancelToken(),
                                          std::chrono::milliseconds timeout = 30s) {
    auto h = tls::acme::make_https_client(*rt_, token, timeout);
    EXPECT_TRUE(h) << h.error().one_line();
    return *h;
  }
  std::shared_ptr<Account> create(std::shared_ptr<Clock> clock = system_clock()) {
    auto made = block_on(Account::create(pebble_->directory_url(), {}, https(), clock));
    EXPECT_TRUE(made) << made.error().one_line();
    return made ? made->first : nullptr;
  }
};

TEST_F(ClientTest, PlacesAnOrderAndFetchesItsAuthorization) {
  START_PEBBLE();
  auto account = create();
  ASSERT_TRUE(account);
  auto order = block_on(account->new_order("relay.example"));
  ASSERT_TRUE(order) << order.error().one_line();
  EXPECT_EQ(order->status, "pending");
  EXPECT_EQ(order->dns_names, std::vector<std::string>{"relay.example"});
  EXPECT_FALSE(order->url.empty());
  EXPECT_FALSE(order->finalize.empty());
  ASSERT_EQ(order->authorizations.size(), 1u);

  auto authz = block_on(account->authorization(order->authorizations[0]));
  ASSERT_TRUE(authz) << authz.error().one_line();
  EXPECT_EQ(authz->status, "pending");
  std::set<std::string> types;
  for (const auto& c : authz->challenges) {
    types.insert(c.type);
    EXPECT_FALSE(c.token.empty()) << c.type;
    EXPECT_FALSE(c.url.empty()) << c.type;
    EXPECT_EQ(c.status, "pending") << c.type;
  }
  EXPECT_EQ(types, (std::set<std::string>{"dns-01", "http-01", "tls-alpn-01"}));
}

// A certificate pebble issued, checked against its root with OpenSSL.
void expect_issued_by(const std::string& chain_pem, const std::string& root_pem, const std::string& name) {
  auto read_all = [](const std::string& pem) {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
    BIO_free(bio);
    return out;
  };
  std::vector<X509*> chain = read_all(chain_pem);
  std::vector<X509*> roots = read_all(root_pem);
  ASSERT_GE(chain.size(), 1u);
  ASSERT_EQ(roots.size(), 1u);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, roots[0]);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain[0], untrusted);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  EXPECT_EQ(X509_check_host(chain[0], name.c_str(), name.size(), 0, nullptr), 1);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  for (X509* x : chain) X509_free(x);
  for (X509* x : roots) X509_free(x);
}

TEST_F(ClientTest, IssuesACertificateThroughHttp01) {
  Http01Answers answers;
  START_PEBBLE(test::PebbleOptions{.http_port = answers.port(), .tls_port = test::free_port()});
  auto account = create();
  ASSERT_TRUE(account);
  auto order = block_on(account->new_order("relay.example"));
  ASSERT_TRUE(order) << order.error().one_line();
  for (const std::string& url : order->authorizations) {
    auto authz = block_on(account->authorization(url));
    ASSERT_TRUE(authz) << authz.error().one_line();
    for (const auto& c : authz->challenges) {
      if (c.type != tls::acme::wire_name(tls::acme::ChallengeType::Http01)) continue;
      answers.put(c.token, account->key_authorization(c.token));
      ASSERT_TRUE(block_on(account->challenge_ready(c.url)));
    }
  }
  const PollPolicy quick{100ms, 30s};
  auto ready = block_on(account->poll(*order, {"ready", "invalid"}, quick));
  ASSERT_TRUE(ready) << ready.error().one_line();
  ASSERT_EQ(ready->status, "ready");
  EXPECT_GE(answers.requests(), 1);

  auto finalized = block_on(account->finalize(*ready));
  ASSERT_TRUE(finalized) << finalized.error().one_line();
  const std::string& key = finalized->first;
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  auto chain = block_on(account->certificate_chain(finalized->second, quick));
  ASSERT_TRUE(chain) << chain.error().one_line();

  // The key belongs to the leaf, and pebble's root vouches for the chain.
  auto bundle = tls::parse_certificate_bundle(*chain + key);
  ASSERT_TRUE(bundle) << bundle.error().one_line();
  expect_issued_by(*chain, pebble_->issuing_root(), "relay.example");
}

TEST_F(ClientTest, RefusedNoncesAreRetried) {
  START_PEBBLE(test::PebbleOptions{.nonce_reject = 50});
  // Enough signed requests that, at one in two refused, some are certain to be.
  for (int round = 0; round < 3; ++round) {
    auto account = create();
    ASSERT_TRUE(account);
    auto order = block_on(account->new_order("relay.example"));
    ASSERT_TRUE(order) << order.error().one_line();
    auto authz = block_on(account->authorization(order->authorizations.at(0)));
    ASSERT_TRUE(authz) << authz.error().one_line();
  }
}

TEST_F(ClientTest, APendingOrderTimesOutAfterWaitsOfOneToThirtyTwoSeconds) {
  START_PEBBLE();
  auto clock = std::make_shared<testing::FakeClock>();
  auto account = create(clock);
  ASSERT_TRUE(account);
  auto order = block_on(account->new_order("relay.example"));
  ASSERT_TRUE(order) << order.error().one_line();
  // Nothing answers the challenges: the order stays pending.
  auto polled = block_on(account->poll(*order, {"ready", "invalid"}, PollPolicy{}));
  ASSERT_FALSE(polled);
  EXPECT_NE(polled.error().one_line().find("timed out"), std::string::npos) << polled.error().one_line();
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s}));
}

// A port that takes connections and never answers.
struct Silent {
  Silent() : port(test::free_port()), fd(test::listen_on(port)) {}
  ~Silent() {
    if (peer >= 0) ::close(peer);
    ::close(fd);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/dir"; }
  // Waits for a client's connection, which stays open and unanswered; whether
  // one came.
  bool connected() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return false;
    peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    return peer >= 0;
  }
  uint16_t port;
  int fd;
  int peer = -1;
};

TEST_F(ClientTest, ATransferStopsWhenItsTokenIsCancelled) {
  Silent silent;
  CancelToken token;
  auto client = https(token, 60s);
  tls::acme::Https::Request rq;
  rq.url = silent.url();
  auto done = asio::co_spawn(make_strand(*rt_), optional_of(client->send(rq)), asio::use_future);
  // Under way: connected, and waiting for an answer that never comes.
  EXPECT_TRUE(silent.connected()) << "the transfer never connected";
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  token.cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().causes().back(), "cancelled");
}

TEST_F(ClientTest, ARequestGivesUpAtItsTimeOut) {
  Silent silent;
  tls::acme::Https::Request rq;
  rq.url = silent.url();
  const auto began = std::chrono::steady_clock::now();
  auto r = block_on(https(CancelToken(), 300ms)->send(rq));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + silent.url() + " failed");
  // curl words it by the step it was in: "Operation timed out …" while
  // waiting for bytes, "SSL connection timeout" in the handshake.
  const std::string why = r.error().causes().back();
  EXPECT_TRUE(why.find("timed out") != std::string::npos || why.find("timeout") != std::string::npos)
      << r.error().one_line();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
}

TEST_F(ClientTest, ATransferStopsWhenItsCoroutineIsAbandoned) {
  Silent silent;
  auto client = https(CancelToken(), 60s);
  tls::acme::Https::Request rq;
  rq.url = silent.url();
  auto strand = make_strand(*rt_);
  asio::cancellation_signal signal;
  auto done = asio::co_spawn(strand, optional_of(client->send(rq)),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  EXPECT_TRUE(silent.connected()) << "the transfer never connected";
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::all); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  try {
    auto r = done.get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  } catch (const std::exception&) {
    // The coroutine may end by throwing its cancellation: either way it ended.
  }
}

TEST_F(ClientTest, TheAuthoritysCertificateIsCheckedAgainstTheTrustedOnes) {
  START_PEBBLE();
  tls::acme::Https::Request rq;
  rq.url = pebble_->directory_url();
  ASSERT_TRUE(block_on(https()->send(rq)));

  // Another authority trusted in its place: pebble's listener is refused.
  test::TempDir other;
  test::Key ca = test::ec_key();
  const std::string ca_file =
      other.write("ca.pem", test::certificate_pem(ca.get(), ca.get(), 1'700'000'000, 1'900'000'000, "other CA"));
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  auto refused = block_on(https()->send(rq));
  ::setenv("SSL_CERT_FILE", pebble_->ca_file().c_str(), 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().one_line().find("certificate"), std::string::npos) << refused.error().one_line();
}

TEST_F(ClientTest, NoTrustedAuthorityNoClient) {
  test::TempDir empty;
  const char* file = std::getenv("SSL_CERT_FILE");
  const std::string saved = file ? file : "";
  ::setenv("SSL_CERT_FILE", (empty.path() + "/none.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", empty.path().c_str(), 1);
  auto client = tls::acme::make_https_client(*rt_);
  ::unsetenv("SSL_CERT_DIR");
  if (file) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().one_line(),
            "couldn't set up the HTTPS client: no trusted certificate authority could be loaded");
}

TEST_F(ClientTest, BoundsTheAnswersSize) {
  START_PEBBLE();
  auto client = https();
  tls::acme::Https::Request rq;
  rq.url = pebble_->directory_url();
  rq.max_body = 16;
  auto r = block_on(client->send(rq));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().causes().back(), "the answer is larger than 16 bytes");
  rq.max_body = 1 << 20;
  auto whole = block_on(client->send(rq));
  ASSERT_TRUE(whole) << whole.error().one_line();
  EXPECT_EQ(whole->status, 200);
  EXPECT_NE(whole->body.find("newOrder"), std::string::npos);
}

}  // namespace
}  // namespace kavro
