/*
 * Checks how settings tables become Tor options and how bad settings are refused, for the client
 * and for the onion service. Each test builds a table in memory and hands it to a builder's read,
 * which either fails with the path of the offending key or gives a builder and collects the
 * unknown keys. The caller's own settings go onto that builder, and build then checks the values
 * together and yields a config whose options are compared in order. Wrong kinds and values outside
 * a key's range stop at read, while missing or conflicting settings stop at build. Error texts are
 * compared in full, so rewording a message means changing the matching case here.
 */
#include "tor/tor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::tor {
namespace {

using toml::Value;
using Options = std::vector<Option>;

// Small tree builders, so each case reads like the TOML it stands for.
Value S(std::string s) { return Value::string(std::move(s)); }
// Unsigned, so a negative number can't be written through this helper; Neg takes the size of the
// number and sets the sign separately.
Value I(uint64_t v) { return Value::integer_from(v); }
// The flag marks the number as negative and the magnitude stays positive: Neg(5) appears in an
// error message as `-5`.
Value Neg(uint64_t magnitude) { return Value::integer(toml::Integer{true, magnitude}); }
Value B(bool b) { return Value::boolean(b); }
Value A(std::vector<Value> items) { return Value::array(std::move(items)); }

// Takes the entries by value so that each Value can be moved out of the list; the key is copied.
// The first part of Entry is left at its default, as no test here depends on it.
toml::Table Tab(std::vector<std::pair<std::string, Value>> entries) {
  toml::Table t;
  for (auto& [k, v] : entries) t.emplace(k, toml::Entry{{}, std::move(v)});
  return t;
}
Value T(std::vector<std::pair<std::string, Value>> entries) { return Value::table(Tab(std::move(entries))); }

// A well-formed client key: the prefix, then exactly 52 characters from the base32 alphabet. Cases
// that need a bad key vary one part of this shape.
const std::string kKey = "descriptor:x25519:" + std::string(52, 'A');

// The settings' sequence: read, then the relay's own settings, then build.
Result<ClientConfig> client(const toml::Table& table, std::vector<std::string>* unknown_out = nullptr) {
  // The unknown keys are handed over before the result is checked, so a caller that asked for them
  // gets what was collected even when the reading fails. An error from read comes back the same
  // way as one from build; only the message tells them apart.
  std::vector<std::string> unknown;
  auto b = ClientConfigBuilder::read(table, unknown);
  if (unknown_out) *unknown_out = unknown;
  if (!b) return b.error();
  // These fixed values appear at the head of each expected option list, so changing them here
  // means changing those lists too.
  b->set_state_dir("/d/state");
  b->set_cache_dir("/d/cache");
  b->set_client_only(true);
  return b->build();
}

// Unknown keys are dropped here; tests about them call read directly. The nickname is always set,
// because build refuses a service without one.
Result<ServiceConfig> service(const toml::Table& table) {
  std::vector<std::string> unknown;
  auto b = ServiceConfigBuilder::read(table, unknown);
  if (!b) return b.error();
  b->set_nickname("kavro-relay");
  return b->build();
}

// Stops after read, so an error seen here can't come from build. A table that is accepted gives
// "(read)", which matches no expected message, so the comparison fails with readable text instead
// of asking a successful result for its error.
std::string read_error_client(const toml::Table& table) {
  std::vector<std::string> unknown;
  auto b = ClientConfigBuilder::read(table, unknown);
  return b ? "(read)" : b.error().message();
}

// The service's counterpart of the helper above, with the same "(read)" marker for a table that
// was accepted.
std::string read_error_service(const toml::Table& table) {
  std::vector<std::string> unknown;
  auto b = ServiceConfigBuilder::read(table, unknown);
  return b ? "(read)" : b.error().message();
}

// ---- client ----

TEST(ClientConfig, EmptyTableGivesTheRelaysSettingsAndDefaults) {
  auto c = client({});
  ASSERT_TRUE(c) << c.error().message();
  // The comparison covers order as well as content. The vanguards option is written out even
  // though the table doesn't mention it, while bridges and padding add nothing when unset.
  EXPECT_EQ(c->options(), (Options{{"DataDirectory", "/d/state"},
                                   {"CacheDirectory", "/d/cache"},
                                   {"ClientOnly", "1"},
                                   {"VanguardsLiteEnabled", "1"}}));
}

TEST(ClientConfig, KnownKeysGiveTheirOptions) {
  // The three options that come from the setters in client(). Each case below lists only what the
  // table adds after them.
  const Options base{{"DataDirectory", "/d/state"}, {"CacheDirectory", "/d/cache"}, {"ClientOnly", "1"}};
  // Copies the base before appending, so one case's options can't leak into the next.
  auto with = [&](Options tail) {
    Options o = base;
    o.insert(o.end(), tail.begin(), tail.end());
    return o;
  };
  struct Case {
    const char* name;
    toml::Table table;
    Options expected;
  };
  // Leaving out bridges.enabled acts like "auto": listed bridges turn UseBridges on. Switching it
  // off drops the Bridge lines as well, not just UseBridges. A transport becomes a single option
  // value, with protocols joined by commas and arguments by spaces. Normal padding writes no
  // option at all, and the storage paths /x and /y don't replace the directories given to the
  // setters.
  const std::vector<Case> cases = {
      {"bridges with a transport, enabled by default",
       Tab({{"bridges",
             T({{"bridges", A({S("obfs4 192.0.2.1:443 FP cert=x"), S("192.0.2.2:9001")})},
                {"transports", A({T({{"protocols", A({S("obfs4"), S("meek")})},
                                     {"path", S("/usr/bin/lyrebird")},
                                     {"arguments", A({S("-enableLogging"), S("-logLevel=ERROR")})}})})}})}}),
       with({{"UseBridges", "1"},
             {"Bridge", "obfs4 192.0.2.1:443 FP cert=x"},
             {"Bridge", "192.0.2.2:9001"},
             {"ClientTransportPlugin", "obfs4,meek exec /usr/bin/lyrebird -enableLogging -logLevel=ERROR"},
             {"VanguardsLiteEnabled", "1"}})},
      {"bridges enabled explicitly, \"auto\" written out",
       Tab({{"bridges", T({{"enabled", S("auto")}, {"bridges", A({S("[2001:db8::1]:443")})}})}}),
       with({{"UseBridges", "1"}, {"Bridge", "[2001:db8::1]:443"}, {"VanguardsLiteEnabled", "1"}})},
      {"bridges listed but switched off",
       Tab({{"bridges", T({{"enabled", B(false)}, {"bridges", A({S("192.0.2.2:9001")})}})}}),
       with({{"VanguardsLiteEnabled", "1"}})},
      {"reduced padding", Tab({{"channel", T({{"padding", S("reduced")}})}}),
       with({{"ReducedConnectionPadding", "1"}, {"VanguardsLiteEnabled", "1"}})},
      {"no padding", Tab({{"channel", T({{"padding", S("none")}})}}),
       with({{"ConnectionPadding", "0"}, {"VanguardsLiteEnabled", "1"}})},
      {"normal padding", Tab({{"channel", T({{"padding", S("normal")}})}}), with({{"VanguardsLiteEnabled", "1"}})},
      {"vanguards off", Tab({{"vanguards", T({{"mode", S("disabled")}})}}), with({{"VanguardsLiteEnabled", "0"}})},
      {"storage is read but changes nothing",
       Tab({{"storage", T({{"state_dir", S("/x")}, {"cache_dir", S("/y")}, {"keystore", T({{"enabled", B(true)}})}})}}),
       with({{"VanguardsLiteEnabled", "1"}})},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unknown;
    auto r = client(c.table, &unknown);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // The streamed text is evaluated only when the expectation fails, so front() isn't called on
    // an empty list.
    EXPECT_TRUE(unknown.empty()) << c.name << ": " << unknown.front();
    // A mismatch here lets the remaining cases run, whereas a failed ASSERT above ends the whole
    // test, since the config couldn't be used after it.
    EXPECT_EQ(r->options(), c.expected) << c.name;
  }
}

TEST(ClientConfig, ClientOnlyFollowsTheRelaysSetting) {
  std::vector<std::string> unknown;
  // Calls the builder directly because client() always sets client-only to true.
  auto b = ClientConfigBuilder::read({}, unknown);
  ASSERT_TRUE(b);
  b->set_state_dir("/s");
  b->set_cache_dir("/c");
  b->set_client_only(false);
  auto c = b->build();
  ASSERT_TRUE(c);
  // Index 2 relies on the option order: state directory, cache directory, then ClientOnly.
  EXPECT_EQ(c->options()[2], (Option{"ClientOnly", "0"}));
}

TEST(ClientConfig, BuildChecks) {
  // Builds a table with one transport and no bridges. The cases using it show that transports are
  // checked even when no bridge needs them.
  auto transport = [](std::vector<std::pair<std::string, Value>> fields) {
    return Tab({{"bridges", T({{"transports", A({T(std::move(fields))})}})}});
  };
  struct Case {
    toml::Table table;
    std::string error;
  };
  // Paths in the messages count from zero, so "bridges.bridges.1" is the second line. A line that
  // starts with an address needs no transport, which is why the first entry passes and the
  // snowflake one is named. Leading spaces are skipped before the transport name is taken, as with
  // webtunnel. A comma inside a protocol name or a space inside an argument is refused because
  // those characters separate the items once they are joined: "obfs4,meek" would read as two
  // transports.
  const std::vector<Case> cases = {
      {Tab({{"bridges", T({{"enabled", B(true)}})}}), "bridges.enabled is true, but no bridges are listed"},
      {Tab({{"bridges", T({{"enabled", B(true)}, {"bridges", A({})}})}}),
       "bridges.enabled is true, but no bridges are listed"},
      {Tab({{"bridges", T({{"bridges", A({S("192.0.2.2:9001"), S("snowflake 192.0.2.3:1 FP")})}})}}),
       "bridges.bridges.1: no entry of bridges.transports provides the transport snowflake"},
      // A transport that exists but serves other protocols doesn't count.
      {Tab({{"bridges", T({{"bridges", A({S("  webtunnel [2001:db8::2]:443")})},
                           {"transports", A({T({{"protocols", A({S("obfs4")})}, {"path", S("/bin/pt")}})})}})}}),
       "bridges.bridges.0: no entry of bridges.transports provides the transport webtunnel"},
      {transport({{"protocols", A({S("obfs4")})}}), "bridges.transports.0.path must be set"},
      {transport({{"path", S("/bin/pt")}}), "bridges.transports.0.protocols must list at least one transport"},
      {transport({{"protocols", A({S("obfs4,meek")})}, {"path", S("/bin/pt")}}),
       "bridges.transports.0.protocols: \"obfs4,meek\" is not a transport name"},
      {transport({{"protocols", A({S("obfs4")})}, {"path", S("/bin/pt\nUseBridges 0")}}),
       "bridges.transports.0.path can't contain spaces or control characters"},
      {transport({{"protocols", A({S("obfs4")})}, {"path", S("/bin/pt")}, {"arguments", A({S("a b")})}}),
       "bridges.transports.0.arguments can't be empty or contain spaces or control characters"},
  };
  for (const auto& c : cases) {
    auto r = client(c.table);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ClientConfig, DirectoriesMustBeSetAndAbsolute) {
  struct Case {
    std::string state, cache, error;
  };
  // Each case spoils one directory and keeps the other valid, so the message doesn't depend on
  // which is checked first. An empty string counts as not set, and "./cache" is refused because it
  // is relative.
  const std::vector<Case> cases = {
      {"", "/c", "the state directory must be set"},
      {"state", "/c", "the state directory must be an absolute path"},
      {"/s", "", "the cache directory must be set"},
      {"/s", "./cache", "the cache directory must be an absolute path"},
      {"/s\nClientOnly 0", "/c", "the state directory can't contain control characters"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unknown;
    // Goes round client(), which would fill in valid directories.
    auto b = ClientConfigBuilder::read({}, unknown);
    ASSERT_TRUE(b);
    b->set_state_dir(c.state);
    b->set_cache_dir(c.cache);
    auto r = b->build();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ClientConfig, ReadRefusesWrongKinds) {
  struct Case {
    toml::Table table;
    std::string error;
  };
  // "Invalid type" means the key can't hold that kind of value; "invalid value" means the kind
  // fits but the content doesn't. So bridges.enabled = "yes" is an invalid value, since that key
  // also takes the string "auto", while storage.keystore.enabled = "yes" is an invalid type, since
  // it takes only booleans. The storage keys are checked for kind even though they change no
  // option.
  const std::vector<Case> cases = {
      {Tab({{"bridges", S("x")}}), "bridges: invalid type: string \"x\", expected a table"},
      {Tab({{"bridges", T({{"enabled", I(1)}})}}),
       "bridges.enabled: invalid type: integer `1`, expected true, false or \"auto\""},
      {Tab({{"bridges", T({{"enabled", S("yes")}})}}),
       "bridges.enabled: invalid value: string \"yes\", expected true, false or \"auto\""},
      {Tab({{"bridges", T({{"bridges", S("192.0.2.2:9001")}})}}),
       "bridges.bridges: invalid type: string \"192.0.2.2:9001\", expected an array"},
      {Tab({{"bridges", T({{"bridges", A({S("192.0.2.2:9001"), I(7)})}})}}),
       "bridges.bridges.1: invalid type: integer `7`, expected a string"},
      {Tab({{"bridges", T({{"bridges", A({S("  ")})}})}}),
       "bridges.bridges.0: invalid value: string \"  \", expected a bridge line"},
      {Tab({{"bridges", T({{"transports", A({S("obfs4")})}})}}),
       "bridges.transports.0: invalid type: string \"obfs4\", expected a table"},
      {Tab({{"bridges", T({{"transports", A({T({{"path", B(true)}})})}})}}),
       "bridges.transports.0.path: invalid type: boolean `true`, expected a string"},
      {Tab({{"channel", T({{"padding", S("fast")}})}}),
       "channel.padding: invalid value: string \"fast\", expected one of \"normal\", \"reduced\", \"none\""},
      {Tab({{"vanguards", T({{"mode", S("full")}})}}),
       "vanguards.mode: invalid value: string \"full\", expected one of \"disabled\", \"lite\""},
      {Tab({{"vanguards", T({{"mode", B(false)}})}}),
       "vanguards.mode: invalid type: boolean `false`, expected one of \"disabled\", \"lite\""},
      {Tab({{"storage", T({{"state_dir", I(3)}})}}), "storage.state_dir: invalid type: integer `3`, expected a string"},
      {Tab({{"storage", T({{"keystore", T({{"enabled", S("yes")}})}})}}),
       "storage.keystore.enabled: invalid type: string \"yes\", expected a boolean"},
  };
  // Not fatal, so one run reports each case that differs.
  for (const auto& c : cases) EXPECT_EQ(read_error_client(c.table), c.error);
}

TEST(ClientConfig, UnknownKeysAreCollectedInByteOrderAtEveryDepth) {
  // Key names are case-sensitive: "Bridges" is merely unknown, though the number 1 under "bridges"
  // would be refused. An unknown table is reported once by its own path, so "bridges.aa" appears
  // but "bridges.aa.enabled" doesn't. Unknown keys inside an array element carry the element's
  // index.
  toml::Table table = Tab({
      {"zz", I(1)},
      {"Bridges", I(1)},  // upper case sorts before lower case
      {"bridges", T({{"aa", T({{"enabled", S("not looked at")}})},
                     {"transports", A({T({{"protocols", A({S("obfs4")})}, {"path", S("/p")}, {"env", A({})}})})}})},
      {"channel", T({{"padding", S("none")}, {"zz", B(true)}})},
      {"storage", T({{"keystore", T({{"path", S("/k")}})}})},
  });
  std::vector<std::string> unknown;
  auto b = ClientConfigBuilder::read(table, unknown);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(unknown, (std::vector<std::string>{"Bridges", "bridges.aa", "bridges.transports.0.env", "channel.zz",
                                               "storage.keystore.path", "zz"}));
}

// ---- onion service ----

TEST(ServiceConfig, EmptyTableGivesDefaults) {
  auto s = service({});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->nickname(), "kavro-relay");
  EXPECT_FALSE(s->restricted_discovery());
  EXPECT_TRUE(s->authorized_clients().empty());
  // The queue burst is written even while the proof-of-work defence is off. The intro rate limit
  // and CompiledProofOfWorkHash have no default entry and appear only when the table sets them.
  EXPECT_EQ(s->options(), (Options{{"HiddenServiceNumIntroductionPoints", "3"},
                                   {"HiddenServiceMaxStreams", "65535"},
                                   {"HiddenServicePoWDefensesEnabled", "0"},
                                   {"HiddenServicePoWQueueBurst", "2500"}}));
}

TEST(ServiceConfig, KnownKeysGiveTheirOptions) {
  // Several values sit on the edge of what is accepted: 20 intro points, a burst of 2147483647, a
  // queue depth of 1 and a stream limit of 0.
  toml::Table table = Tab({
      {"num_intro_points", I(20)},
      {"rate_limit_at_intro", T({{"rate", I(25)}, {"burst", I(2147483647)}})},
      {"max_concurrent_streams_per_circuit", I(0)},
      {"enable_pow", B(true)},
      {"pow_rend_queue_depth", I(1)},
      {"disable_pow_compilation", B(true)},
  });
  auto s = service(table);
  ASSERT_TRUE(s) << s.error().message();
  // The rate limit table turns into three options, the first being the switch that enables it.
  // disable_pow_compilation is inverted on the way: true in the table gives "0" here.
  EXPECT_EQ(s->options(), (Options{{"HiddenServiceNumIntroductionPoints", "20"},
                                   {"HiddenServiceMaxStreams", "0"},
                                   {"HiddenServiceEnableIntroDoSDefense", "1"},
                                   {"HiddenServiceEnableIntroDoSRatePerSec", "25"},
                                   {"HiddenServiceEnableIntroDoSBurstPerSec", "2147483647"},
                                   {"HiddenServicePoWDefensesEnabled", "1"},
                                   {"HiddenServicePoWQueueBurst", "1"},
                                   {"CompiledProofOfWorkHash", "0"}}));
}

TEST(ServiceConfig, RestrictedDiscoveryKeepsItsClients) {
  // Uses '2' and 'Z', characters at the ends of the two base32 ranges; 26 of each makes the
  // required 52.
  const std::string other = "descriptor:x25519:" + std::string(26, '2') + std::string(26, 'Z');
  toml::Table table = Tab({{"restricted_discovery", T({{"enabled", B(true)},
                                                       {"static_keys", T({{"bob", S(other)}, {"alice-1_x", S(kKey)}})},
                                                       {"key_dirs", A({S("/etc/clients")})}})}});
  auto s = service(table);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->restricted_discovery());
  // The clients come back sorted by name: bob is given first but alice-1_x leads. That name also
  // shows that digits, "-" and "_" are accepted.
  EXPECT_EQ(s->authorized_clients(),
            (std::vector<std::pair<std::string, std::string>>{{"alice-1_x", kKey}, {"bob", other}}));
  EXPECT_EQ(s->authorized_client_dirs(), std::vector<std::string>{"/etc/clients"});

  // Directories alone are enough.
  auto dirs_only = service(Tab({{"restricted_discovery", T({{"enabled", B(true)}, {"key_dirs", A({S("/c")})}})}}));
  EXPECT_TRUE(dirs_only) << dirs_only.error().message();
}

TEST(ServiceConfig, BuildChecks) {
  // Puts the given fields under restricted_discovery and adds nothing, so "enabled" is present
  // only where a case lists it.
  auto restricted = [](std::vector<std::pair<std::string, Value>> fields) {
    return Tab({{"restricted_discovery", T(std::move(fields))}});
  };
  // Leaves "enabled" out, so the name and key checks below are seen to run without restricted
  // discovery being switched on.
  auto one_key = [&](std::string name, std::string key) {
    return restricted({{"static_keys", T({{std::move(name), S(std::move(key))}})}});
  };
  struct Case {
    toml::Table table;
    std::string error;
  };
  // num_intro_points has two limits: read accepts any integer from 0 to 4294967295, and build then
  // narrows that to 1 to 20, so these three values get past read and fail here. When both halves
  // of the rate limit are missing, rate is the one named. An empty key table and an empty
  // directory list count as no clients. Of the bad keys, the first is one character short, the
  // second has the right length but ends in "1", which base32 lacks, and the last two have a wrong
  // or missing prefix.
  const std::vector<Case> cases = {
      {Tab({{"num_intro_points", I(0)}}), "num_intro_points must be 1 to 20, not 0"},
      {Tab({{"num_intro_points", I(21)}}), "num_intro_points must be 1 to 20, not 21"},
      {Tab({{"num_intro_points", I(4294967295)}}), "num_intro_points must be 1 to 20, not 4294967295"},
      {Tab({{"rate_limit_at_intro", T({{"rate", I(5)}})}}), "rate_limit_at_intro.burst must be set"},
      {Tab({{"rate_limit_at_intro", T({{"burst", I(5)}})}}), "rate_limit_at_intro.rate must be set"},
      {Tab({{"rate_limit_at_intro", T({})}}), "rate_limit_at_intro.rate must be set"},
      {restricted({{"enabled", B(true)}}), "restricted_discovery is enabled, but no clients are listed"},
      {restricted({{"enabled", B(true)}, {"static_keys", T({})}, {"key_dirs", A({})}}),
       "restricted_discovery is enabled, but no clients are listed"},
      {one_key("alice", "descriptor:x25519:" + std::string(51, 'A')),
       "restricted_discovery.static_keys.alice must be \"descriptor:x25519:\" followed by 52 base32 characters (A-Z, 2-7)"},
      {one_key("alice", "descriptor:x25519:" + std::string(51, 'A') + "1"),
       "restricted_discovery.static_keys.alice must be \"descriptor:x25519:\" followed by 52 base32 characters (A-Z, 2-7)"},
      {one_key("alice", "descriptor:ed25519:" + std::string(52, 'A')),
       "restricted_discovery.static_keys.alice must be \"descriptor:x25519:\" followed by 52 base32 characters (A-Z, 2-7)"},
      {one_key("alice", std::string(52, 'A')),
       "restricted_discovery.static_keys.alice must be \"descriptor:x25519:\" followed by 52 base32 characters (A-Z, 2-7)"},
      {one_key("bad name", kKey),
       "restricted_discovery.static_keys: invalid client name \"bad name\": it must be 1 to 32 letters, digits, \"_\" or \"-\""},
      {one_key(std::string(33, 'a'), kKey),
       "restricted_discovery.static_keys: invalid client name \"" + std::string(33, 'a') +
           "\": it must be 1 to 32 letters, digits, \"_\" or \"-\""},
      // Checked whether or not discovery is restricted.
      {restricted({{"enabled", B(false)}, {"key_dirs", A({S("/ok"), S("clients")})}}),
       "restricted_discovery.key_dirs.1 must be an absolute path, not \"clients\""},
  };
  for (const auto& c : cases) {
    auto r = service(c.table);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The upper edges pass.
  EXPECT_TRUE(service(one_key(std::string(32, 'a'), kKey)));
}

TEST(ServiceConfig, NicknameMustBeSetAndValid) {
  struct Case {
    // No value means set_nickname isn't called at all, which must give a different error from a
    // nickname that is set but invalid.
    std::optional<std::string> nickname;
    std::string error;  // empty: accepted
  };
  // Starts with the closing quote because each message is assembled as the opening text, the
  // nickname, then this.
  const std::string rule = "\": it must be 1 to 19 letters, digits, \"_\" or \"-\", starting with a letter or digit";
  const std::vector<Case> cases = {
      {std::nullopt, "the service's nickname must be set"},
      {"kavro-relay", ""},
      {"a", ""},
      {std::string(19, 'n'), ""},
      {std::string(20, 'n'), "invalid nickname \"" + std::string(20, 'n') + rule},
      {"-relay", "invalid nickname \"-relay" + rule},
      {"my relay", "invalid nickname \"my relay" + rule},
      {"../x", "invalid nickname \"../x" + rule},
  };
  // Doesn't use service(), which always sets a valid nickname.
  for (const auto& c : cases) {
    std::vector<std::string> unknown;
    auto b = ServiceConfigBuilder::read({}, unknown);
    ASSERT_TRUE(b);
    if (c.nickname) b->set_nickname(*c.nickname);
    auto r = b->build();
    if (c.error.empty()) {
      // Reading the optional is fine in this branch: the only case without a nickname expects an
      // error and so takes the other one.
      ASSERT_TRUE(r) << *c.nickname << ": " << r.error().message();
      EXPECT_EQ(r->nickname(), *c.nickname);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ServiceConfig, ReadRefusesWrongKindsAndOutOfRangeValues) {
  struct Case {
    toml::Table table;
    std::string error;
  };
  // The numbers just past a limit are powers of two: 4294967296 is 2^32, 65536 is 2^16 and
  // 2147483648 is 2^31, each one more than the largest value accepted. Zero is refused here for
  // the queue depth and the rate because their range starts at 1, whereas num_intro_points lets 0
  // through to build. The relay's own keys, nickname and enabled, are checked for kind as well.
  const std::vector<Case> cases = {
      {Tab({{"num_intro_points", S("3")}}), "num_intro_points: invalid type: string \"3\", expected an integer"},
      {Tab({{"num_intro_points", Neg(1)}}),
       "num_intro_points: invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
      {Tab({{"num_intro_points", I(4294967296)}}),
       "num_intro_points: invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {Tab({{"max_concurrent_streams_per_circuit", I(65536)}}),
       "max_concurrent_streams_per_circuit: invalid value: integer `65536`, expected an integer from 0 to 65535"},
      {Tab({{"pow_rend_queue_depth", I(0)}}),
       "pow_rend_queue_depth: invalid value: integer `0`, expected an integer from 1 to 2147483647"},
      {Tab({{"pow_rend_queue_depth", I(2147483648)}}),
       "pow_rend_queue_depth: invalid value: integer `2147483648`, expected an integer from 1 to 2147483647"},
      {Tab({{"rate_limit_at_intro", I(5)}}), "rate_limit_at_intro: invalid type: integer `5`, expected a table"},
      {Tab({{"rate_limit_at_intro", T({{"rate", I(0)}, {"burst", I(1)}})}}),
       "rate_limit_at_intro.rate: invalid value: integer `0`, expected an integer from 1 to 2147483647"},
      {Tab({{"rate_limit_at_intro", T({{"rate", I(1)}, {"burst", Neg(5)}})}}),
       "rate_limit_at_intro.burst: invalid value: integer `-5`, expected an integer from 1 to 2147483647"},
      {Tab({{"enable_pow", S("yes")}}), "enable_pow: invalid type: string \"yes\", expected a boolean"},
      {Tab({{"disable_pow_compilation", I(1)}}),
       "disable_pow_compilation: invalid type: integer `1`, expected a boolean"},
      {Tab({{"restricted_discovery", B(true)}}),
       "restricted_discovery: invalid type: boolean `true`, expected a table"},
      {Tab({{"restricted_discovery", T({{"key_dirs", S("/c")}})}}),
       "restricted_discovery.key_dirs: invalid type: string \"/c\", expected an array"},
      {Tab({{"restricted_discovery", T({{"static_keys", T({{"alice", I(1)}})}})}}),
       "restricted_discovery.static_keys.alice: invalid type: integer `1`, expected a string"},
      {Tab({{"nickname", I(1)}}), "nickname: invalid type: integer `1`, expected a string"},
      {Tab({{"enabled", S("no")}}), "enabled: invalid type: string \"no\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error_service(c.table), c.error);
}

TEST(ServiceConfig, UnknownKeysAreCollectedInByteOrderAtEveryDepth) {
  struct Case {
    toml::Table table;
    std::vector<std::string> unknown;
  };
  // The names under static_keys are chosen by the user, so "any-name" isn't reported, while "x"
  // beside that table is. As at the top level, an unknown key next to known ones doesn't stop the
  // reading.
  const std::vector<Case> cases = {
      {Tab({{"zz", I(1)}}), {"zz"}},
      {Tab({{"zz", I(1)}, {"yy", S("x")}, {"num_intro_points", I(3)}}), {"yy", "zz"}},
      // The relay's own keys are known to the reader.
      {Tab({{"nickname", S("n")}, {"enabled", B(true)}}), {}},
      // Nothing inside an unknown key is looked at, so its wrong kinds don't matter.
      {Tab({{"extra", T({{"num_intro_points", S("3")}})}}), {"extra"}},
      {Tab({{"rate_limit_at_intro", T({{"rate", I(1)}, {"burst", I(2)}, {"zz", I(0)}})}}), {"rate_limit_at_intro.zz"}},
      {Tab({{"restricted_discovery", T({{"x", I(1)}, {"static_keys", T({{"any-name", S(kKey)}})}})}}),
       {"restricted_discovery.x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unknown;
    auto b = ServiceConfigBuilder::read(c.table, unknown);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(ServiceConfig, AWrongKindFailsTheReadingEvenWithUnknownKeys) {
  std::vector<std::string> unknown;
  // The unknown keys sort on both sides of the bad one, so neither an earlier nor a later unknown
  // key may hide the error. What the list holds after a failure is left unchecked.
  auto b = ServiceConfigBuilder::read(Tab({{"aa", I(1)}, {"num_intro_points", S("3")}, {"zz", I(1)}}), unknown);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "num_intro_points: invalid type: string \"3\", expected an integer");
}

}  // namespace
}  // namespace kavro::tor
