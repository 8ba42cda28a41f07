// The shared TLS state: which slot a hello's ALPN list picks, reading raw
// ALPN bodies, the HTTP-01 answers and their cleanup.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls/state.h"

namespace kavro::tls {
namespace {

// Checks which key the TLS state hands out for an offered protocol list, how ALPN bodies are read,
// and what is left once a cleanup guard ends. The resolve tests fill and empty the two certificate
// slots with keys told apart by the single name in their chain, then compare the result. The
// parser tests use bodies from a small encoder or bytes written out by hand. Each test builds its
// own state, so nothing carries over between them.
std::shared_ptr<const CertifiedKey> key_named(const std::string& name) {
  auto key = std::make_shared<CertifiedKey>();
  key->chain.push_back(name);
  return key;
}

// A ProtocolNameList body from names.
std::string alpn_body(const std::vector<std::string>& names) {
  std::string list;
  // One length byte goes before each name, so a name may hold at most 255 bytes; a longer one
  // would get a wrapped length.
  for (const auto& n : names) list += static_cast<char>(n.size()) + n;
  // The total goes first, high byte then low byte. For {"h2"} the list is 3 bytes, giving 00 03 02
  // 'h' '2'.
  return std::string{static_cast<char>(list.size() >> 8), static_cast<char>(list.size() & 0xff)} + list;
}

struct ResolveCase {
  const char* what;
  std::optional<std::vector<std::string>> alpn;  // none: no ALPN extension
  bool challenge;                                 // picks the challenge slot
};

TEST(StateResolve, PicksTheSlotByTheOfferedProtocols) {
  // Names must match byte for byte, at any position in the list. The NUL case passes the length 11
  // explicitly, since the literal would otherwise end after its 10 visible characters.
  const ResolveCase cases[] = {
      {"no ALPN extension", std::nullopt, false},
      {"an empty list", std::vector<std::string>{}, false},
      {"http/1.1 only", std::vector<std::string>{"http/1.1"}, false},
      {"acme-tls/1 only", std::vector<std::string>{"acme-tls/1"}, true},
      {"acme-tls/1 after h2", std::vector<std::string>{"h2", "acme-tls/1"}, true},
      {"acme-tls/1 between others", std::vector<std::string>{"http/1.1", "acme-tls/1", "h2"}, true},
      {"capitals", std::vector<std::string>{"ACME-TLS/1"}, false},
      {"one byte more", std::vector<std::string>{"acme-tls/1x"}, false},
      {"one byte less", std::vector<std::string>{"acme-tls/"}, false},
      {"a trailing NUL", std::vector<std::string>{std::string("acme-tls/1\0", 11)}, false},
  };
  State state;
  auto served = key_named("served");
  auto challenge = key_named("challenge");
  for (const auto& c : cases) {
    // These views point into the strings of the case table, which outlives the loop body.
    std::vector<std::string_view> views;
    if (c.alpn)
      for (const auto& n : *c.alpn) views.push_back(n);
    // A null pointer stands for a missing extension, while an empty list is passed as a pointer to
    // an empty vector.
    const auto* offered = c.alpn ? &views : nullptr;

    state.certificate.store(nullptr);
    state.challenge_certificate.store(nullptr);
    EXPECT_EQ(state.resolve(offered), nullptr) << c.what;

    // Only the served slot is filled here, so a challenge offer must get null rather than fall
    // back to it.
    state.certificate.store(served);
    EXPECT_EQ(state.resolve(offered), c.challenge ? nullptr : served)
        << c.what << ": a validator never gets the served certificate";

    state.challenge_certificate.store(challenge);
    EXPECT_EQ(state.resolve(offered), c.challenge ? challenge : served) << c.what;

    // Now only the challenge slot is filled, which shows that an ordinary offer does not fall back
    // either.
    state.certificate.store(nullptr);
    EXPECT_EQ(state.resolve(offered), c.challenge ? challenge : nullptr) << c.what;
  }
}

TEST(StateResolve, AHandshakeKeepsTheKeyItTookWhenTheSlotIsReplaced) {
  State state;
  auto old_key = key_named("old");
  std::weak_ptr<const CertifiedKey> old_weak = old_key;
  // Moving the pointer in leaves the test with only a weak reference, so the expiry checks measure
  // what the state and the snapshot hold.
  state.certificate.store(std::move(old_key));
  auto taken = state.resolve(nullptr);
  state.certificate.store(key_named("new"));
  ASSERT_FALSE(old_weak.expired());
  EXPECT_EQ(taken->chain[0], "old");
  EXPECT_EQ(state.resolve(nullptr)->chain[0], "new");
  taken.reset();
  EXPECT_TRUE(old_weak.expired()) << "the replaced key is released with its last snapshot";
}

TEST(StateResolve, ReadersAndAWriterRunTogether) {
  State state;
  // A key must be in place before the readers start, because they treat null as a failure.
  state.certificate.store(key_named("0"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto k = state.resolve(nullptr);
        // A failed assertion here returns from the lambda and ends this reader only; it also keeps
        // the next line from dereferencing null.
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(k->chain.size(), 1u);
      }
    });
  for (int i = 1; i <= 2000; ++i) state.certificate.store(key_named(std::to_string(i)));
  // The readers loop until this flag is set, so it must come before the joins, which in turn must
  // finish before the state goes out of scope.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(state.resolve(nullptr)->chain[0], "2000");
}

TEST(StateDebugText, ShowsOnlyWhetherACertificateIsInstalled) {
  State state;
  // The challenge key and the token are set first to show that neither changes the text; only the
  // served slot does.
  state.challenge_certificate.store(key_named("challenge"));
  state.put_http01("token", "secret");
  EXPECT_EQ(state.debug_text(), "State { certificate: false, .. }");
  EXPECT_EQ(state.debug_text(true), "State {\n    certificate: false,\n    ..\n}");
  state.certificate.store(key_named("served"));
  EXPECT_EQ(state.debug_text(), "State { certificate: true, .. }");
  EXPECT_EQ(state.debug_text(true), "State {\n    certificate: true,\n    ..\n}");
}

TEST(ParseAlpnList, ReadsWellFormedLists) {
  // The names are views into the body, which must outlive them.
  const std::string one_body = alpn_body({"http/1.1"});
  auto one = parse_alpn_list(one_body);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<std::string_view>{"http/1.1"}));
  // The entries take 3 + 11 + 256 = 270 bytes, so the length is 01 0E and the high byte is tested
  // too. 255 is also the longest name one length byte allows.
  const std::string three_body = alpn_body({"h2", "acme-tls/1", std::string(255, 'x')});
  auto three = parse_alpn_list(three_body);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<std::string_view>{"h2", "acme-tls/1", std::string(255, 'x')}));
}

TEST(ParseAlpnList, RefusesMalformedBodies) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, where a plain literal would be cut at the first one. In 00
  // 03 05 'h' '2' the list length fits, but the name claims 5 bytes and 2 remain.
  const std::pair<const char*, std::string> cases[] = {
      {"nothing at all", ""s},
      {"half a length", "\x00"s},
      {"an empty list", "\x00\x00"s},
      {"a zero-length name", "\x00\x01\x00"s},
      {"a zero-length name after a good one", "\x00\x04\x02h2\x00"s},
      {"a name past the end", "\x00\x03\x05h2"s},
      {"a list length past the end", "\x00\x09\x02h2"s},
      {"a list length short of the body", "\x00\x02\x02h2"s},
      {"trailing bytes", alpn_body({"h2"}) + "x"},
      {"a list length of 0 with names after it", "\x00\x00\x02h2"s},
  };
  for (const auto& [what, body] : cases) EXPECT_FALSE(parse_alpn_list(body)) << what;
}

TEST(ChallengeCleanup, EmptiesTheChallengeSlotAndTheTokensWhenItEnds) {
  auto state = std::make_shared<State>();
  state->certificate.store(key_named("served"));
  {
    ChallengeCleanup cleanup(state);
    state->challenge_certificate.store(key_named("challenge"));
    state->put_http01("a", "a.thumb");
    // An empty token is a key like the others: it can be looked up and must be gone after cleanup.
    state->put_http01("", "empty.thumb");
    EXPECT_EQ(state->http01("a"), "a.thumb");
    EXPECT_EQ(state->http01(""), "empty.thumb");
    EXPECT_EQ(state->http01("b"), std::nullopt);
  }
  EXPECT_EQ(state->challenge_certificate.load(), nullptr);
  EXPECT_EQ(state->http01("a"), std::nullopt);
  EXPECT_EQ(state->http01(""), std::nullopt);
  EXPECT_NE(state->certificate.load(), nullptr) << "the served certificate stays";
}

TEST(ChallengeCleanup, AMovedGuardCleansUpOnceWhereItEnds) {
  auto state = std::make_shared<State>();
  // The optional lets the test end the guard at a chosen point with reset() instead of at the end
  // of a scope.
  std::optional<ChallengeCleanup> outer;
  {
    ChallengeCleanup inner(state);
    outer.emplace(std::move(inner));
  }
  state->put_http01("t", "k");
  EXPECT_EQ(state->http01("t"), "k") << "the moved-from guard does nothing";
  outer.reset();
  EXPECT_EQ(state->http01("t"), std::nullopt);
}

}  // namespace
}  // namespace kavro::tls
