#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "config/store_settings.h"
#include "store/store.h"
#include "support/process.h"
#include "support/paths.h"

namespace kavro {
namespace {

using test::TempDir;

const std::string kSystemFile = "/etc/kavro-relay/kavro-relay.toml";
const std::string kUrl = "url = \"wss://relay.example.com/\"\n";
const std::string kPubkey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

UserDirs user(std::string home = "/home/u") {
  UserDirs d;
  d.home = std::move(home);
  return d;
}

std::string cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

std::string parent_of_cwd() {
  std::string d = cwd();
  d.resize(d.rfind('/'));
  return d.empty() ? "/" : d;
}

// The last line of a reader's error: its own message, below the place it shows.
std::string reader_message(const Error& e) {
  const std::string& m = e.message();
  size_t nl = m.rfind('\n');
  return nl == std::string::npos ? m : m.substr(nl + 1);
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

File parsed(const std::string& text) {
  auto f = parse_file(text);
  EXPECT_TRUE(f) << text << "\n" << (f ? "" : f.error().message());
  return f ? std::move(f).value() : File{};
}

Result<Config> resolve(const std::string& text, const UserDirs& dirs = user(),
                       std::string_view path = "/etc/k/c.toml") {
  auto f = parse_file(text);
  if (!f) return Error("(the file didn't parse) " + f.error().message());
  return settings_from_file(std::move(f).value(), path, dirs);
}

Config resolved(const std::string& text, const UserDirs& dirs = user(), std::string_view path = "/etc/k/c.toml") {
  auto c = resolve(text, dirs, path);
  EXPECT_TRUE(c) << text << "\n" << (c ? "" : c.error().message());
  return c ? std::move(c).value() : Config{};
}

// The outermost message, or "(ok)".
std::string failure(const Result<Config>& c) { return c ? "(ok)" : c.error().message(); }

// ======================================================================================
// Reading the file into `File`
// ======================================================================================

TEST(ParseFile, EmptyOrCommentOnlyFileHasEveryKeyAbsent) {
  for (const std::string text : {"", "# nothing here\n\n   # at all\n"}) {
    File f = parsed(text);
    EXPECT_FALSE(f.bind || f.url || f.map_size || f.data_dir || f.nip85 || f.auth_kinds || f.wot_damping ||
                 f.trends_expiration || f.log || f.tls || f.tor)
        << text;
  }
}

TEST(ParseFile, ValuesOfEachKind) {
  File f = parsed(R"(
bind = ""
name = 'literal \n'
description = """multi
line"""
contact = '''raw\'''
map_size = 1099511627776
max_limit = 18446744073709551615
trends_expiration = 4294967295
hot_half_life = 0
auth_kinds = []
history_excluded_kinds = [0, 65535, 7, 7]
indexed_tags = ["b", "a", "b"]
nip85 = false
wot_damping = 1
wot_min_weight = -3
rank_step = 0.25
data_dir = "rel/./x"
)");
  EXPECT_EQ(f.bind, "");  // present, not absent
  EXPECT_EQ(f.name, "literal \\n");
  EXPECT_EQ(f.description, "multi\nline");
  EXPECT_EQ(f.contact, "raw\\");
  EXPECT_EQ(f.map_size, 1ull << 40);
  EXPECT_EQ(f.max_limit, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(f.trends_expiration, 4294967295u);
  EXPECT_EQ(f.hot_half_life, 0u);
  ASSERT_TRUE(f.auth_kinds);
  EXPECT_TRUE(f.auth_kinds->empty());
  EXPECT_EQ(f.history_excluded_kinds, (std::vector<uint16_t>{0, 65535, 7, 7}));
  EXPECT_EQ(f.indexed_tags, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(f.nip85, false);
  EXPECT_EQ(f.wot_damping, 1.0);
  EXPECT_EQ(f.wot_min_weight, -3.0);
  EXPECT_EQ(f.rank_step, 0.25);
  EXPECT_EQ(f.data_dir, "rel/./x");  // not resolved here
  EXPECT_FALSE(f.url);
}

TEST(ParseFile, LmdbSyncTakesAnyValue) {
  for (const std::string value : {"true", "\"always\"", "3", "1.5", "[1, \"a\", [true]]",
                                  "{ mode = [1, { deep = { deeper = [] } }] }", "1979-05-27T07:32:00Z"}) {
    auto f = parse_file("lmdb_sync = " + value + "\n" + kUrl);
    ASSERT_TRUE(f) << value << ": " << f.error().message();
    EXPECT_EQ(f->url, "wss://relay.example.com/");
  }
  auto f = parse_file("[lmdb_sync]\nx = 1\n[lmdb_sync.y]\nz = 2\n");
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
}

TEST(ParseFile, TlsAndTorTablesInEveryForm) {
  File f = parsed(R"(
tor.port = 8080
tls.enabled = true
[tor.service]
zz = "the Tor client's business"
[tor.client.bridges]
enabled = "auto"
)");
  ASSERT_TRUE(f.tls && f.tor);
  EXPECT_EQ(f.tls->enabled, true);
  EXPECT_FALSE(f.tls->dir || f.tls->email || f.tls->directory || f.tls->http_bind);
  EXPECT_EQ(f.tor->port, 8080);
  ASSERT_TRUE(f.tor->service);
  EXPECT_TRUE(f.tor->service->contains("zz"));
  ASSERT_TRUE(f.tor->client);
  EXPECT_TRUE(f.tor->client->contains("bridges"));
  EXPECT_FALSE(f.tor->enabled || f.tor->dir || f.tor->key_file || f.tor->onion_location);

  File empty = parsed("[tls]\n[tor]\n");
  ASSERT_TRUE(empty.tls && empty.tor);
  EXPECT_FALSE(empty.tls->enabled || empty.tls->dir || empty.tor->enabled || empty.tor->port || empty.tor->client ||
               empty.tor->service);

  File inline_form = parsed("tls = { http_bind = \"\" }\ntor = { port = 0 }\n");
  EXPECT_EQ(inline_form.tls->http_bind, "");
  EXPECT_EQ(inline_form.tor->port, 0);  // refused later, by the settings
  EXPECT_EQ(parsed("[tor]\nport = 65535\n").tor->port, 65535);
}

TEST(ParseFile, ArraysAreReadPositionally) {
  File f = parsed(R"(tls = [true, "d", "a@b", "https://acme.test/dir", ":80", "ignored", 5])"
                  "\n"
                  R"(tor = [false, "t", "k", 9050, false, { channel = { padding = "none" } }, { zz = 1 }])");
  ASSERT_TRUE(f.tls && f.tor);
  EXPECT_EQ(f.tls->enabled, true);
  EXPECT_EQ(f.tls->dir, "d");
  EXPECT_EQ(f.tls->email, "a@b");
  EXPECT_EQ(f.tls->directory, "https://acme.test/dir");
  EXPECT_EQ(f.tls->http_bind, ":80");
  EXPECT_EQ(f.tor->enabled, false);
  EXPECT_EQ(f.tor->dir, "t");
  EXPECT_EQ(f.tor->key_file, "k");
  EXPECT_EQ(f.tor->port, 9050);
  EXPECT_EQ(f.tor->onion_location, false);
  EXPECT_TRUE(f.tor->client && f.tor->client->contains("channel"));
  EXPECT_TRUE(f.tor->service && f.tor->service->contains("zz"));
}

const std::string kFileKeys =
    "one of `bind`, `metrics_bind`, `data_dir`, `map_size`, `lmdb_sync`, `url`, `public_url`, `name`, "
    "`description`, `pubkey`, `contact`, `software`, `icon`, `banner`, `secret_key_file`, `nip85`, "
    "`trends_interval`, `trends_expiration`, `max_message_size`, `max_subscriptions`, `max_filters`, "
    "`max_subid_length`, `default_limit`, `max_limit`, `max_filter_values`, `max_future_seconds`, "
    "`indexed_tags`, `history`, `history_excluded_kinds`, `history_max_versions`, `auth_kinds`, `search`, "
    "`search_excluded_kinds`, `search_commit_ms`, `nsfw_hashtags`, `negentropy`, `negentropy_max_events`, "
    "`wot_seeds`, `wot_damping`, `wot_full_trust`, `wot_min_weight`, `wot_budget`, `hot_half_life`, "
    "`rank_step`, `write_policy_plugin`, `write_policy_timeout_seconds`, `real_ip_header`, `log`, `tls`, `tor`";
const std::string kTlsKeys = "one of `enabled`, `dir`, `email`, `directory`, `http_bind`";
const std::string kTorKeys = "one of `enabled`, `dir`, `key_file`, `port`, `onion_location`, `client`, `service`";

struct Refusal {
  std::string text;
  std::string message;  // the reader's own last line
  std::string place;    // "line L, column C" of the fault; empty: not checked
};

TEST(ParseFile, RefusesWithTheFirstFaultInKeyOrder) {
  const Refusal cases[] = {
      {"map_size = \"1TiB\"", "invalid type: string \"1TiB\", expected u64", "line 1, column 12"},
      {"map_size = -1", "invalid value: integer `-1`, expected u64", "line 1, column 12"},
      {"map_size = 18446744073709551616", "integer `18446744073709551616` is too large", "line 1, column 12"},
      {"trends_expiration = 4294967296", "invalid value: integer `4294967296`, expected u32", ""},
      {"hot_half_life = -5", "invalid value: integer `-5`, expected u32", ""},
      {"auth_kinds = [1, 70000]", "invalid value: integer `70000`, expected u16", "line 1, column 18"},
      {"search_excluded_kinds = [-1]", "invalid value: integer `-1`, expected u16", ""},
      {"auth_kinds = 1", "invalid type: integer `1`, expected a sequence", ""},
      {"max_limit = 1.0", "invalid type: floating point `1.0`, expected u64", ""},
      {"history = \"true\"", "invalid type: string \"true\", expected a boolean", ""},
      {"nip85 = 1", "invalid type: integer `1`, expected a boolean", ""},
      {"indexed_tags = \"proxy\"", "invalid type: string \"proxy\", expected a sequence", ""},
      {"indexed_tags = [\"a\", 1]", "invalid type: integer `1`, expected a string", "line 1, column 22"},
      {"url = 5", "invalid type: integer `5`, expected a string", ""},
      {"data_dir = true", "invalid type: boolean `true`, expected a string", ""},
      {"wot_damping = \"0.5\"", "invalid type: string \"0.5\", expected f64", ""},
      {"log = [\"info\"]", "invalid type: sequence, expected a string", ""},
      {"name = { a = 1 }", "invalid type: map, expected a string", ""},
      {"Bind = \"x\"", "unknown field `Bind`, expected " + kFileKeys, "line 1, column 1"},
      {"url = \"a\"\nzz = 1", "unknown field `zz`, expected " + kFileKeys, "line 2, column 1"},
      // bind sorts before zz, wherever they stand in the file.
      {"zz = 1\nbind = 5", "invalid type: integer `5`, expected a string", "line 2, column 8"},
      {"zz = 1\nauth_kinds = [1, 70000]", "invalid value: integer `70000`, expected u16", ""},
      {"url = \"a\"\nurl = \"b\"", "duplicate key `url`", "line 2, column 1"},
      // [tls]
      {"[tls]\nenabled = \"true\"", "invalid type: string \"true\", expected a boolean", "line 2, column 11"},
      {"[tls]\nzz = 1\ndir = 5", "invalid type: integer `5`, expected a string", ""},
      {"[tls]\nEnabled = true", "unknown field `Enabled`, expected " + kTlsKeys, "line 2, column 1"},
      {"tls = \"on\"", "invalid type: string \"on\", expected struct TlsFile", ""},
      {"tls = 5", "invalid type: integer `5`, expected struct TlsFile", ""},
      {"tls = [true, \"d\"]", "invalid length 2, expected struct TlsFile with 5 elements", "line 1, column 7"},
      {"tls = [\"yes\", \"d\", \"e\", \"f\", \"g\"]", "invalid type: string \"yes\", expected a boolean", ""},
      // [tor]
      {"[tor]\nEnabled = true", "unknown field `Enabled`, expected " + kTorKeys, ""},
      {"[tor]\nport = 65536", "invalid value: integer `65536`, expected u16", "line 2, column 8"},
      {"[tor]\nport = -1", "invalid value: integer `-1`, expected u16", ""},
      {"[tor]\nport = \"80\"", "invalid type: string \"80\", expected u16", ""},
      {"[tor]\nonion_location = 0", "invalid type: integer `0`, expected a boolean", ""},
      {"tor.service = \"x\"", "invalid type: string \"x\", expected a table", "line 1, column 15"},
      {"tor.client = [1]", "invalid type: sequence, expected a table", ""},
      {"tor = [true, \"d\", \"k\", 80, true, {}]", "invalid length 6, expected struct TorFile with 7 elements", ""},
      {"[tor]\nzz = 1\nclient = 3", "invalid type: integer `3`, expected a table", ""},
  };
  for (const auto& c : cases) {
    auto f = parse_file(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(reader_message(f.error()), c.message) << c.text;
    if (!c.place.empty()) {
      EXPECT_EQ(first_line(f.error().message()), "TOML parse error at " + c.place) << c.text;
    }
  }
}

TEST(ParseFile, FaultShowsItsLineAndMarksIt) {
  auto f = parse_file("url = \"wss://a.b/\"\n\n[tls]\nenabled = \"yes\"\n");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "TOML parse error at line 4, column 11\n"
            "  |\n"
            "4 | enabled = \"yes\"\n"
            "  |           ^\n"
            "invalid type: string \"yes\", expected a boolean");
}

// ======================================================================================
// Settings
// ======================================================================================

TEST(Settings, OnlyUrlGivesEveryDefault) {
  Config c = resolved(kUrl);
  EXPECT_EQ(c.url, "wss://relay.example.com/");
  EXPECT_EQ(c.public_url, "https://relay.example.com/");
  EXPECT_EQ(c.bind, "127.0.0.1:13131");
  EXPECT_EQ(c.metrics_bind, "127.0.0.1:13133");
  EXPECT_FALSE(c.real_ip_header);
  EXPECT_EQ(c.log, kDefaultLog);
  EXPECT_EQ(c.log, "info,skarvel=warn,tor=warn,tor::=warn,tor::hs=error,tor::circ::hspool=error");
  EXPECT_EQ(c.db_dir, "/home/u/.local/share/kavro-relay/db");
  EXPECT_EQ(c.search_dir, "/home/u/.local/share/kavro-relay/search");
  EXPECT_EQ(c.secret_key_file, "/home/u/.local/share/kavro-relay/secret.key");
  EXPECT_EQ(c.map_size, 1099511627776u);
  EXPECT_EQ(c.name, "Kavro Relay");
  EXPECT_EQ(c.description, "");
  EXPECT_FALSE(c.pubkey || c.contact || c.write_policy_plugin);
  ASSERT_TRUE(c.software);
  EXPECT_TRUE(c.software->starts_with("https://"));
  EXPECT_EQ(c.icon.kind, ImageSetting::Kind::Builtin);
  EXPECT_EQ(c.banner.kind, ImageSetting::Kind::Builtin);
  EXPECT_TRUE(c.nip85 && c.history && c.search && c.negentropy);
  EXPECT_EQ(c.trends_interval, 900u);
  EXPECT_EQ(c.trends_expiration, 691200u);
  EXPECT_EQ(c.max_message_size, 4000000u);
  EXPECT_EQ(c.max_subscriptions, 20u);
  EXPECT_EQ(c.max_filters, 100u);
  EXPECT_EQ(c.max_subid_length, 100u);
  EXPECT_EQ(c.default_limit, 100u);
  EXPECT_EQ(c.max_limit, 1000u);
  EXPECT_EQ(c.max_filter_values, 20000u);
  EXPECT_EQ(c.max_future_seconds, 900u);
  EXPECT_TRUE(c.auth_kinds.empty());
  EXPECT_EQ(c.indexed_tags, (std::vector<std::string>{"proxy", "client", "content-warning"}));
  EXPECT_EQ(c.history_excluded_kinds, (std::vector<uint16_t>{30382, 30383, 30384, 30385}));
  EXPECT_EQ(c.history_max_versions, 20u);
  EXPECT_EQ(c.search_excluded_kinds,
            (std::vector<uint16_t>{3,     4,     6,     13,    16,    1059,  9735,  10000, 10001, 10002,
                                   10003, 10004, 10005, 10006, 10007, 10009, 10012, 10013, 10015, 10020,
                                   10030, 10050, 10101, 10102, 30000, 30002, 30003, 30004, 30005, 30006,
                                   30007, 30015, 30030, 31234, 31924, 39089, 39092}));
  EXPECT_EQ(c.search_commit_ms, 1000u);
  EXPECT_EQ(c.nsfw_hashtags,
            (std::vector<std::string>{"nsfw", "adult", "nude", "nudes", "nudity", "sex", "xxx", "onlyfans", "porn",
                                      "porno", "boobs", "tits", "pussy", "cock", "milf", "slut", "fetish", "hentai",
                                      "loli"}));
  EXPECT_EQ(c.negentropy_max_events, 1000000u);
  EXPECT_TRUE(c.wot_seeds.empty());
  EXPECT_EQ(c.wot_damping, 0.85);
  EXPECT_EQ(c.wot_full_trust, 100000u);
  EXPECT_EQ(c.wot_min_weight, 0.01);
  EXPECT_EQ(c.wot_budget, 10000u);
  EXPECT_EQ(c.hot_half_life, 86400u);
  EXPECT_EQ(c.rank_step, 0.05);
  EXPECT_EQ(c.write_policy_timeout_seconds, 10u);
  EXPECT_FALSE(c.tls);
  EXPECT_FALSE(c.tor);
}

TEST(Settings, FileValuesAreTakenAsWritten) {
  Config c = resolved(kUrl + R"(
max_limit = 0
bind = "not an address"
nsfw_hashtags = ["Sex", "sex", "Zed"]
indexed_tags = []
auth_kinds = [22242, 1, 1]
nip85 = false
real_ip_header = "X-Real-IP"
log = "not parsed here ==="
trends_expiration = 4294967295
map_size = 18446744073709551615
)");
  EXPECT_EQ(c.max_limit, 0u);
  EXPECT_EQ(c.bind, "not an address");
  EXPECT_EQ(c.nsfw_hashtags, (std::vector<std::string>{"Sex", "sex", "Zed"}));
  EXPECT_TRUE(c.indexed_tags.empty());
  EXPECT_EQ(c.auth_kinds, (std::vector<uint16_t>{22242, 1, 1}));
  EXPECT_FALSE(c.nip85);
  EXPECT_EQ(c.real_ip_header, "X-Real-IP");
  EXPECT_EQ(c.log, "not parsed here ===");
  EXPECT_EQ(c.trends_expiration, 4294967295u);
  EXPECT_EQ(c.map_size, std::numeric_limits<uint64_t>::max());
}

TEST(Settings, PublicUrlIsDerivedFromUrl) {
  struct Case {
    std::string url;
    std::string want;  // the public URL, or the failure
  };
  const std::string bad = "public_url must be an http or https URL";
  const Case cases[] = {
      {"wss://relay.example.com/", "https://relay.example.com/"},
      {"ws://relay.example.com:8080/x", "http://relay.example.com:8080/x"},
      {"https://relay.example.com/", "https://relay.example.com/"},
      {"http://x", "http://x"},
      {"WSS://relay.example.com/", bad},
      {"w", bad},
      {"ws", bad},
      {"wsx://relay", bad},
      {"ftp://relay.example.com/", bad},
      {"", bad},
  };
  for (const auto& c : cases) {
    auto r = resolve("url = \"" + c.url + "\"");
    EXPECT_EQ(r ? r->public_url : r.error().message(), c.want) << c.url;
    if (r) {
      EXPECT_EQ(r->url, c.url);
    }
  }
  // A public_url that is set is taken as written, and only it is checked.
  EXPECT_EQ(resolved("url = \"anything\"\npublic_url = \"http://\"").public_url, "http://");
  EXPECT_EQ(resolved("url = \"anything\"\npublic_url = \"https://\"").url, "anything");
  EXPECT_EQ(failure(resolve(kUrl + "public_url = \"HTTPS://relay.example.com/\"")), bad);
}

TEST(Settings, SoftwareIconAndBanner) {
  Config c = resolved(kUrl + "software = \"\"\nicon = \"\"\nbanner = \"http://\"\n");
  EXPECT_FALSE(c.software);
  EXPECT_EQ(c.icon.kind, ImageSetting::Kind::Off);
  EXPECT_EQ(c.banner.kind, ImageSetting::Kind::Url);
  EXPECT_EQ(c.banner.url, "http://");

  Config d = resolved(kUrl + "software = \"https://\"\nicon = \"https://img.example/i.png\"\n");
  EXPECT_EQ(d.software, "https://");
  EXPECT_EQ(d.icon.url, "https://img.example/i.png");
  EXPECT_EQ(d.banner.kind, ImageSetting::Kind::Builtin);

  for (const std::string key : {"software", "icon", "banner"}) {
    EXPECT_EQ(failure(resolve(kUrl + key + " = \"ftp://x\"")), key + " must be an http or https URL");
    EXPECT_EQ(failure(resolve(kUrl + key + " = \"Https://x\"")), key + " must be an http or https URL");
  }
}

TEST(Settings, PubkeyAndWebOfTrustChecks) {
  const std::string pubkey_msg = "pubkey must be a pubkey in 64 lowercase hex";
  const std::string damping_msg = "wot_damping must be between 0 and 1";
  const std::string weight_msg = "wot_min_weight must be above 0 and at most 1";
  struct Case {
    std::string lines;
    std::string want;
  };
  const Case cases[] = {
      {"pubkey = \"" + kPubkey + "\"", "(ok)"},
      {"pubkey = \"" + std::string(64, 'A') + "\"", pubkey_msg},
      {"pubkey = \"" + kPubkey.substr(1) + "\"", pubkey_msg},
      {"pubkey = \"" + kPubkey + "0\"", pubkey_msg},
      {"pubkey = \"\"", pubkey_msg},
      {"wot_damping = 0.5", "(ok)"},
      {"wot_damping = 0.999999", "(ok)"},
      {"wot_damping = 1", damping_msg},
      {"wot_damping = 0", damping_msg},
      {"wot_damping = -0.5", damping_msg},
      {"wot_damping = nan", damping_msg},
      {"wot_damping = inf", damping_msg},
      {"wot_min_weight = 1", "(ok)"},
      {"wot_min_weight = 1e-300", "(ok)"},
      {"wot_min_weight = 0", weight_msg},
      {"wot_min_weight = 1.0000001", weight_msg},
      {"wot_min_weight = nan", weight_msg},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(resolve(kUrl + c.lines)), c.want) << c.lines;
}

TEST(Settings, WotSeeds) {
  const std::array<uint8_t, 32> key = *parse_hex32(kPubkey);
  const std::string other(64, 'f');

  // Absent: the operator's key when set.
  EXPECT_EQ(resolved(kUrl + "pubkey = \"" + kPubkey + "\"").wot_seeds, (std::vector{key}));
  EXPECT_EQ(resolved(kUrl + "pubkey = \"" + kPubkey + "\"").pubkey, kPubkey);
  // Set: exactly the list, in order, duplicates kept, even when empty.
  EXPECT_TRUE(resolved(kUrl + "pubkey = \"" + kPubkey + "\"\nwot_seeds = []").wot_seeds.empty());
  auto c = resolved(kUrl + "wot_seeds = [\"" + other + "\", \"" + kPubkey + "\", \"" + other + "\"]");
  ASSERT_EQ(c.wot_seeds.size(), 3u);
  EXPECT_EQ(c.wot_seeds[1], key);
  EXPECT_EQ(c.wot_seeds[0], c.wot_seeds[2]);

  struct Case {
    std::string seed_toml;  // as written in the file
    std::string shown;
  };
  const Case bad[] = {
      {"\"" + std::string(64, 'F') + "\"", "\"" + std::string(64, 'F') + "\""},
      {"\"abc\"", "\"abc\""},
      {"'with \"quote\" and \\ slash'", "\"with \\\"quote\\\" and \\\\ slash\""},
      {"\"tab\\there\"", "\"tab\\there\""},
  };
  for (const auto& b : bad)
    EXPECT_EQ(failure(resolve(kUrl + "wot_seeds = [\"" + other + "\", " + b.seed_toml + ", \"zz\"]")),
              "invalid pubkey in wot_seeds: " + b.shown);
}

TEST(Settings, TheDataDirectory) {
  UserDirs root;
  root.is_root = true;
  root.home = "/root";
  root.data_home = "/xdg/data";
  UserDirs xdg;
  xdg.home = "/home/u";
  xdg.data_home = "/xdg/data";
  UserDirs xdg_slash;
  xdg_slash.data_home = "/xdg/data/";
  UserDirs nobody;

  struct Case {
    std::string lines;
    UserDirs dirs;
    std::string path;
    std::string want;  // db_dir, or the failure
  };
  const Case cases[] = {
      {"", root, "/etc/k/c.toml", "/var/lib/kavro-relay/db"},
      {"", xdg, "/etc/k/c.toml", "/xdg/data/kavro-relay/db"},
      {"", xdg_slash, "/etc/k/c.toml", "/xdg/data/kavro-relay/db"},
      {"", user(), "/etc/k/c.toml", "/home/u/.local/share/kavro-relay/db"},
      {"", user("/"), "/etc/k/c.toml", "/.local/share/kavro-relay/db"},
      {"", nobody, "/etc/k/c.toml",
       "neither HOME nor XDG_DATA_HOME is set, so there's no default place to keep data; set data_dir"},
      // A data_dir that is set wins over everything, root included, and is resolved
      // against the config file's directory.
      {"data_dir = \"data\"", nobody, "/etc/k/c.toml", "/etc/k/data/db"},
      {"data_dir = \"data\"", root, "/etc/k/c.toml", "/etc/k/data/db"},
      {"data_dir = \"./a/./b/../c\"", nobody, "/etc/k/c.toml", "/etc/k/a/c/db"},
      {"data_dir = \"../../../up\"", nobody, "/etc/k/c.toml", "/up/db"},
      {"data_dir = \"/srv/./r/\"", nobody, "/etc/k/c.toml", "/srv/r/db"},
      {"data_dir = \"d\"", nobody, "/c.toml", "/d/db"},
      {"data_dir = \"d\"", nobody, "/etc/./k/../j/c.toml", "/etc/j/d/db"},
      {"data_dir = \"d\"", nobody, "c.toml", cwd() + "/d/db"},
      {"data_dir = \"d\"", nobody, "sub/dir/c.toml", cwd() + "/sub/dir/d/db"},
      {"data_dir = \"d\"", nobody, "../c.toml", parent_of_cwd() + "/d/db"},
  };
  for (const auto& c : cases) {
    auto r = resolve(kUrl + c.lines, c.dirs, c.path);
    EXPECT_EQ(r ? r->db_dir : r.error().message(), c.want) << c.lines << " in " << c.path;
  }
}

TEST(Settings, PathsSetInTheFileAreResolvedAgainstItsDirectory) {
  Config c = resolved(kUrl + R"(
data_dir = "/var/data"
secret_key_file = "keys/../relay.key"
[tls]
enabled = true
dir = "./acme"
[tor]
enabled = true
dir = "onion"
key_file = "hs/key"
)");
  EXPECT_EQ(c.secret_key_file, "/etc/k/relay.key");  // not under the data directory
  ASSERT_TRUE(c.tls && c.tor);
  EXPECT_EQ(c.tls->dir, "/etc/k/acme");
  EXPECT_EQ(c.tor->dir, "/etc/k/onion");
  EXPECT_EQ(c.tor->key_file, "/etc/k/hs/key");  // not under tor.dir

  // Defaults are joined onto the data directory.
  Config d = resolved(kUrl + "data_dir = \"/var/data\"\n[tls]\nenabled = true\n[tor]\nenabled = true\ndir = \"/t\"\n");
  EXPECT_EQ(d.secret_key_file, "/var/data/secret.key");
  EXPECT_EQ(d.tls->dir, "/var/data/tls");
  EXPECT_EQ(d.tor->dir, "/t");
  EXPECT_EQ(d.tor->key_file, "/t/hs_ed25519_secret_key");
  Config e = resolved(kUrl + "data_dir = \"/var/data\"\n[tor]\nenabled = true\n");
  EXPECT_EQ(e.tor->dir, "/var/data/tor");
  EXPECT_EQ(e.tor->key_file, "/var/data/tor/hs_ed25519_secret_key");
}

TEST(Settings, TlsDomainAndEmail) {
  const std::string domain_msg =
      "[tls] needs public_url, or url, to be https:// (wss://) on the default port at a domain name, which the "
      "certificate is for, not ";
  const std::string email_msg = "tls.email must be an email address";
  const std::string directory_msg = std::string("tls.directory must be the https URL of an ACME directory, eg ") +
                                    std::string(kDefaultAcmeDirectory);
  struct Case {
    std::string url;
    std::string tls_lines;
    std::string want;  // the domain, or the failure
  };
  const Case cases[] = {
      {"wss://relay.example.com/", "enabled = true", "relay.example.com"},
      {"wss://Relay.Example.COM:443/", "enabled = true", "relay.example.com"},
      {"https://a.b", "enabled = true", "a.b"},
      {"wss://relay.example.com:8443/", "enabled = true", domain_msg + "https://relay.example.com:8443/"},
      {"ws://relay.example.com/", "enabled = true", domain_msg + "http://relay.example.com/"},
      {"wss://localhost/", "enabled = true", domain_msg + "https://localhost/"},
      {"wss://1.2.3.4/", "enabled = true", domain_msg + "https://1.2.3.4/"},
      {"wss://[::1]/", "enabled = true", domain_msg + "https://[::1]/"},
      {"https://", "enabled = true", domain_msg + "https://"},
      // Off: no domain is needed, but the email and directory checks still run.
      {"ws://localhost/", "enabled = false\nemail = \"no-at-sign\"", email_msg},
      {"ws://localhost/", "email = \"no-at-sign\"", email_msg},
      {"ws://localhost/", "email = \"a b@c\"", email_msg},
      {"ws://localhost/", "email = \"a@b\\t\"", email_msg},
      {"ws://localhost/", "email = \"a@b\\u00a0\"", email_msg},
      {"ws://localhost/", "email = \"\\u2003a@b\"", email_msg},
      {"ws://localhost/", "email = \"a@b\\u3000\"", email_msg},
      {"ws://localhost/", "email = \"a@b\\u0085\"", email_msg},
      {"ws://localhost/", "email = \"@\"", "(off)"},
      {"ws://localhost/", "email = \"\\u00e9@\\u00e9.fr\"", "(off)"},
      {"ws://localhost/", "directory = \"http://acme.example/dir\"", directory_msg},
      {"ws://localhost/", "directory = \"https://\"", directory_msg},
      {"ws://localhost/", "directory = \"not a url\"", directory_msg},
      {"ws://localhost/", "directory = \"HTTPS://acme.example/dir\"", "(off)"},
      // The directory is checked before the email.
      {"ws://localhost/", "directory = \"x\"\nemail = \"x\"", directory_msg},
  };
  for (const auto& c : cases) {
    auto r = resolve("url = \"" + c.url + "\"\n[tls]\n" + c.tls_lines);
    std::string got = !r ? r.error().message() : r->tls ? r->tls->domain : "(off)";
    EXPECT_EQ(got, c.want) << c.url << " / " << c.tls_lines;
  }
  Config c = resolved(kUrl + "[tls]\nenabled = true\nemail = \"ops@example.com\"\ndirectory = \"HTTPS://acme.test/d\"");
  EXPECT_EQ(c.tls->email, "ops@example.com");
  EXPECT_EQ(c.tls->directory, "HTTPS://acme.test/d");  // kept as written
  EXPECT_EQ(resolved(kUrl + "[tls]\nenabled = true").tls->directory, kDefaultAcmeDirectory);
}

TEST(Settings, BindAndHttpBind) {
  struct Case {
    std::string lines;
    std::string bind;  // or the failure
    std::optional<std::string> http_bind;
  };
  const std::string same = "tls.http_bind and bind can't be the same address";
  const Case cases[] = {
      {"", "127.0.0.1:13131", std::nullopt},
      {"[tls]\nenabled = false\nhttp_bind = \"[::]:443\"", "127.0.0.1:13131", std::nullopt},
      {"[tls]\nenabled = true", "[::]:443", "[::]:80"},
      {"bind = \"[::]:80\"\n[tls]\nenabled = true", same, {}},
      {"bind = \"[::]:80\"\n[tls]\nenabled = true\nhttp_bind = \"\"", "[::]:80", std::nullopt},
      {"bind = \"0.0.0.0:8443\"\n[tls]\nenabled = true\nhttp_bind = \"0.0.0.0:8443\"", same, {}},
      // Only the texts are compared.
      {"bind = \"[::]:443\"\n[tls]\nenabled = true\nhttp_bind = \"[0::0]:443\"", "[::]:443", "[0::0]:443"},
      {"bind = \"[::]:80\"\n[tls]\nenabled = false", "[::]:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve(kUrl + c.lines);
    EXPECT_EQ(r ? r->bind : r.error().message(), c.bind) << c.lines;
    if (r && r->tls) {
      EXPECT_EQ(r->tls->http_bind, c.http_bind) << c.lines;
    }
  }
  EXPECT_EQ(default_bind(true), "[::]:443");
  EXPECT_EQ(default_bind(false), "127.0.0.1:13131");
  EXPECT_FALSE(resolved(kUrl + "metrics_bind = \"\"").metrics_bind);
  EXPECT_EQ(resolved(kUrl + "metrics_bind = \"[::1]:9\"").metrics_bind, "[::1]:9");
}

bool has_option(const std::vector<tor::Option>& options, const tor::Option& want) {
  for (const auto& o : options)
    if (o == want) return true;
  return false;
}

TEST(Settings, TorTable) {
  // No [tor] at all, or one that is off: nothing, and no error.
  EXPECT_FALSE(resolved(kUrl).tor);
  EXPECT_FALSE(resolved(kUrl + "[tor]\nenabled = false\nport = 8080").tor);

  Config c = resolved(kUrl + R"(
data_dir = "/d"
[tor]
enabled = true
port = 8080
onion_location = false
[tor.client.channel]
padding = "reduced"
[tor.service]
num_intro_points = 5
)");
  ASSERT_TRUE(c.tor);
  EXPECT_EQ(c.tor->port, 8080);
  EXPECT_FALSE(c.tor->onion_location);
  auto options = c.tor->client_config.options();
  EXPECT_TRUE(has_option(options, {"DataDirectory", "/d/tor/state"}));
  EXPECT_TRUE(has_option(options, {"CacheDirectory", "/d/tor/cache"}));
  EXPECT_TRUE(has_option(options, {"ClientOnly", "1"}));
  EXPECT_TRUE(has_option(options, {"ReducedConnectionPadding", "1"}));
  EXPECT_EQ(c.tor->service_config.nickname(), "kavro-relay");
  ASSERT_TRUE(c.tor->client_table && c.tor->service_table);
  EXPECT_TRUE(c.tor->client_table->contains("channel"));
  EXPECT_FALSE(c.tor->client_table->contains("storage"));  // as written: the relay's own dirs aren't in it
  EXPECT_TRUE(c.tor->service_table->contains("num_intro_points"));

  Config d = resolved(kUrl + "[tor]\nenabled = true");
  EXPECT_EQ(d.tor->port, 80);
  EXPECT_TRUE(d.tor->onion_location);
  EXPECT_FALSE(d.tor->client_table || d.tor->service_table);
  EXPECT_EQ(d.tor->service_config.nickname(), "kavro-relay");
}

TEST(Settings, TorTableIsCheckedEvenWhenOff) {
  const std::string storage =
      " can't be set: tor.dir is where Tor keeps its state, and tor.key_file the onion's key";
  struct Case {
    std::string tor_lines;
    std::string message;
    std::string cause;  // empty: none expected
  };
  const Case cases[] = {
      {"port = 0", "tor.port must be a port", ""},
      {"client.storage.state_dir = \"/x\"", "tor.client.storage.state_dir" + storage, ""},
      {"client.storage.cache_dir = \"/x\"", "tor.client.storage.cache_dir" + storage, ""},
      {"client.storage.keystore = { enabled = true }", "tor.client.storage.keystore" + storage, ""},
      // state_dir is looked for first, whatever the key order.
      {"client.storage = { keystore = {}, state_dir = \"/x\" }", "tor.client.storage.state_dir" + storage, ""},
      {"client.storage = { cache_dir = \"/x\", keystore = {} }", "tor.client.storage.cache_dir" + storage, ""},
      {"client.storage = \"somewhere\"", "invalid tor.client", "?"},
      {"client.zz = 1", "unknown setting tor.client.zz", ""},
      {"client = { yy = 1, zz = 2 }", "unknown setting tor.client.yy", ""},
      {"client.channel.zz = 1", "unknown setting tor.client.channel.zz", ""},
      {"client.storage.zz = 1", "unknown setting tor.client.storage.zz", ""},
      // A reading failure wins over keys noted as unknown.
      {"client = { aa = 1, channel = { padding = 5 } }", "invalid tor.client", "?"},
      {"client.bridges.enabled = true", "invalid tor.client", "bridges.enabled is true, but no bridges are listed"},
      {"service.nickname = \"mine\"", "tor.service.nickname can't be set: it has one", ""},
      {"service = { enabled = false, nickname = \"x\" }", "tor.service.nickname can't be set: it has one", ""},
      {"service.enabled = true", "tor.service.enabled can't be set: set tor.enabled", ""},
      {"service.zz = 1", "unknown setting tor.service.zz", ""},
      {"service = { zz = 1, yy = 2 }", "unknown setting tor.service.yy", ""},
      {"service.rate_limit_at_intro = { rate = 1, burst = 2, zz = 3 }",
       "unknown setting tor.service.rate_limit_at_intro.zz", ""},
      {"service = { num_intro_points = \"three\", zz = 1 }", "invalid tor.service", "?"},
      {"service.num_intro_points = 30", "invalid tor.service", "num_intro_points must be 1 to 20, not 30"},
  };
  for (const std::string enabled : {"", "enabled = false\n", "enabled = true\n"}) {
    for (const auto& c : cases) {
      auto r = resolve(kUrl + "[tor]\n" + enabled + c.tor_lines);
      ASSERT_FALSE(r) << c.tor_lines;
      EXPECT_EQ(r.error().message(), c.message) << c.tor_lines;
      auto causes = r.error().causes();
      if (c.cause.empty()) {
        EXPECT_TRUE(causes.empty()) << c.tor_lines;
      } else if (c.cause == "?") {
        EXPECT_EQ(causes.size(), 1u) << c.tor_lines;
      } else {
        EXPECT_EQ(causes, (std::vector<std::string>{c.cause})) << c.tor_lines;
      }
    }
  }
}

TEST(Settings, OnionServiceSettingsOnTheirOwn) {
  auto empty = onion_service_settings({});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->nickname(), "kavro-relay");
  auto table = parse_file("[tor.service]\nnickname = 1\nenabled = 2\n");
  ASSERT_TRUE(table);
  EXPECT_EQ(onion_service_settings(*table->tor->service).error().message(),
            "tor.service.nickname can't be set: it has one");
}

// Each case has two faults; the one of the earlier step is the one reported.
TEST(Settings, TheFirstFailingStepWins) {
  UserDirs nobody;
  struct Case {
    std::string text;
    std::string want;
    UserDirs dirs = user();
  };
  const Case cases[] = {
      {"pubkey = \"x\"\nwot_damping = 2", "pubkey must be a pubkey in 64 lowercase hex"},
      {"wot_damping = 2\nwot_min_weight = 2", "wot_damping must be between 0 and 1"},
      {"wot_min_weight = 2", "wot_min_weight must be above 0 and at most 1"},
      {"software = \"x\"", "url must be set, eg url = \"wss://relay.example.com/\""},
      {"url = \"x\"\nsoftware = \"x\"", "public_url must be an http or https URL"},
      {kUrl + "software = \"x\"\nicon = \"x\"", "software must be an http or https URL"},
      {kUrl + "icon = \"x\"\nbanner = \"x\"", "icon must be an http or https URL"},
      {kUrl + "banner = \"x\"", "banner must be an http or https URL", nobody},
      {kUrl + "tor.port = 0", "neither HOME nor XDG_DATA_HOME is set, so there's no default place to keep data; set data_dir",
       nobody},
      {kUrl + "tor.port = 0\ntor.client.storage.state_dir = \"x\"", "tor.port must be a port"},
      {kUrl + "tor.client.storage.state_dir = \"x\"\ntor.client.zz = 1",
       "tor.client.storage.state_dir can't be set: tor.dir is where Tor keeps its state, and tor.key_file the "
       "onion's key"},
      {kUrl + "tor.client.zz = 1\ntor.service.nickname = \"x\"", "unknown setting tor.client.zz"},
      {kUrl + "tor.client.bridges.enabled = true\ntor.service.zz = 1", "invalid tor.client"},
      {kUrl + "tor.service.zz = 1\ntls.directory = \"x\"", "unknown setting tor.service.zz"},
      {kUrl + "tls.directory = \"x\"\ntls.email = \"x\"",
       std::string("tls.directory must be the https URL of an ACME directory, eg ") +
           std::string(kDefaultAcmeDirectory)},
      {"url = \"ws://localhost\"\ntls.email = \"x\"\ntls.enabled = true", "tls.email must be an email address"},
      {"url = \"ws://localhost\"\nbind = \"[::]:80\"\ntls.enabled = true",
       "[tls] needs public_url, or url, to be https:// (wss://) on the default port at a domain name, which the "
       "certificate is for, not http://localhost"},
      {kUrl + "bind = \"[::]:80\"\ntls.enabled = true\nwot_seeds = [\"x\"]",
       "tls.http_bind and bind can't be the same address"},
      {kUrl + "wot_seeds = [\"x\"]", "invalid pubkey in wot_seeds: \"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(resolve(c.text, c.dirs)), c.want) << c.text;
}

TEST(Settings, HelpersOnTheirOwn) {
  EXPECT_TRUE(check_http_url("http://", "k"));
  EXPECT_TRUE(check_http_url("https://x", "k"));
  EXPECT_EQ(check_http_url("HTTP://x", "key").error().message(), "key must be an http or https URL");
  EXPECT_EQ(check_http_url("http:/x", "key").error().message(), "key must be an http or https URL");
  EXPECT_EQ(*tls_domain("https://relay.example.com:443/"), "relay.example.com");
  EXPECT_FALSE(tls_domain("https://relay.example.com:444/"));
  auto seeds = parse_wot_seeds({kPubkey, kPubkey});
  ASSERT_TRUE(seeds);
  EXPECT_EQ(seeds->size(), 2u);
  EXPECT_TRUE(parse_wot_seeds({})->empty());
}

// ======================================================================================
// Locating and reading the file
// ======================================================================================

UserDirs dirs_of(std::optional<std::string> home, std::optional<std::string> config_home) {
  UserDirs d;
  d.home = std::move(home);
  d.config_home = std::move(config_home);
  return d;
}

std::string no_config_file(const std::string& candidates) {
  return "no config file at " + candidates +
         "; write one with url set (kavro-relay.example.toml lists every setting), or name one with --config";
}

bool system_file_exists() {
  struct stat st;
  return stat(kSystemFile.c_str(), &st) == 0;
}

TEST(FindConfigFile, Candidates) {
  EXPECT_EQ(config_file_candidates(dirs_of("/home/u", std::nullopt)),
            (std::vector<std::string>{"/home/u/.config/kavro-relay/kavro-relay.toml", kSystemFile}));
  EXPECT_EQ(config_file_candidates(dirs_of("/home/u", "/x/")),
            (std::vector<std::string>{"/x/kavro-relay/kavro-relay.toml", kSystemFile}));
  EXPECT_EQ(config_file_candidates(dirs_of("/", std::nullopt)),
            (std::vector<std::string>{"/.config/kavro-relay/kavro-relay.toml", kSystemFile}));
  EXPECT_EQ(config_file_candidates(dirs_of(std::nullopt, std::nullopt)), (std::vector<std::string>{kSystemFile}));
}

TEST(FindConfigFile, TheGivenPathIsTakenUnchecked) {
  for (const std::string given : {"nope.toml", "../a/./b.toml", "/does/not/exist", ""}) {
    auto found = find_config_file(given, dirs_of("/home/u", std::nullopt));
    ASSERT_TRUE(found) << given;
    EXPECT_EQ(*found, given);
  }
}

TEST(FindConfigFile, TakesTheFirstCandidateThatIsAFile) {
  if (system_file_exists()) GTEST_SKIP() << kSystemFile << " exists on this machine";
  TempDir t;
  const std::string home = t.mkdir("home");
  const std::string xdg = t.mkdir("xdg");
  const std::string home_file = home + "/.config/kavro-relay/kavro-relay.toml";
  const std::string xdg_file = xdg + "/kavro-relay/kavro-relay.toml";
  const std::string fallback = no_config_file(xdg_file + " or " + kSystemFile);

  // Nothing anywhere.
  EXPECT_EQ(find_config_file({}, dirs_of(home, xdg)).error().message(), fallback);
  EXPECT_EQ(find_config_file({}, dirs_of(std::nullopt, std::nullopt)).error().message(),
            no_config_file(kSystemFile));
  EXPECT_EQ(find_config_file({}, dirs_of(home, std::nullopt)).error().message(),
            no_config_file(home_file + " or " + kSystemFile));

  // The home file is found only when XDG_CONFIG_HOME is unset.
  t.write("home/.config/kavro-relay/kavro-relay.toml", kUrl);
  EXPECT_EQ(*find_config_file({}, dirs_of(home, std::nullopt)), home_file);
  EXPECT_EQ(find_config_file({}, dirs_of(home, xdg)).error().message(), fallback);

  // A directory is passed over; a component that is a file too.
  t.mkdir("xdg/kavro-relay/kavro-relay.toml");
  EXPECT_EQ(find_config_file({}, dirs_of(home, xdg)).error().message(), fallback);
  test::remove_tree(xdg + "/kavro-relay");
  t.write("xdg/kavro-relay", "a file where a directory should be");
  EXPECT_EQ(find_config_file({}, dirs_of(home, xdg)).error().message(), fallback);
  test::remove_tree(xdg + "/kavro-relay");

  // A dangling link is passed over, a link to a file taken.
  t.mkdir("xdg/kavro-relay");
  ASSERT_EQ(symlink((t.path() + "/missing").c_str(), xdg_file.c_str()), 0);
  EXPECT_EQ(find_config_file({}, dirs_of(home, xdg)).error().message(), fallback);
  t.write("missing", kUrl);
  EXPECT_EQ(*find_config_file({}, dirs_of(home, xdg)), xdg_file);

  // A file that can't be read is still taken: reading it says why.
  unlink(xdg_file.c_str());
  t.write("xdg/kavro-relay/kavro-relay.toml", kUrl);
  ASSERT_EQ(chmod(xdg_file.c_str(), 0), 0);
  EXPECT_EQ(*find_config_file({}, dirs_of(home, xdg)), xdg_file);
}

TEST(FindConfigFile, NonUtf8CandidatesAreShownReplaced) {
  if (system_file_exists()) GTEST_SKIP() << kSystemFile << " exists on this machine";
  auto found = find_config_file({}, dirs_of(std::nullopt, "/nowhere/\xFF"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            no_config_file("/nowhere/\xEF\xBF\xBD/kavro-relay/kavro-relay.toml or " + kSystemFile));
}

// Permissions don't bind root: as root, the checks run in a child that has become nobody.
void drop_root_or_exit() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
    std::fprintf(stderr, "couldn't become nobody\n");
    std::exit(2);
  }
}

void expect_or_exit(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// The candidate is taken (its status can't be read, or it is a file), and reading it
// then fails for lack of permission.
void taken_then_unreadable(const std::string& xdg, const std::string& file) {
  drop_root_or_exit();
  auto found = find_config_file({}, dirs_of(std::nullopt, xdg));
  expect_or_exit(found && *found == file, found ? *found : found.error().message());
  auto text = read_config_text(file);
  expect_or_exit(!text, "the read succeeded");
  expect_or_exit(text.error().message() == "couldn't read the config file " + file, text.error().message());
  expect_or_exit(text.error().causes() == std::vector<std::string>{"Permission denied (os error 13)"},
                 text.error().report());
  std::exit(0);
}

TEST(FindConfigFile, WithoutPermissionTheCandidateIsTakenAndReadingFails) {
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);  // so that nobody can get in
  const std::string xdg = t.mkdir("xdg");
  const std::string file = xdg + "/kavro-relay/kavro-relay.toml";
  t.write("xdg/kavro-relay/kavro-relay.toml", kUrl);

  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  EXPECT_EXIT(taken_then_unreadable(xdg, file), testing::ExitedWithCode(0), "");

  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod((xdg + "/kavro-relay").c_str(), 0), 0);
  EXPECT_EXIT(taken_then_unreadable(xdg, file), testing::ExitedWithCode(0), "");
}

TEST(ReadConfigText, ReadsTheWholeFileOrSaysWhy) {
  TempDir t;
  std::string big(200000, 'x');
  big = "# " + big + "\n" + kUrl;
  const std::string path = t.write("big.toml", big);
  EXPECT_EQ(*read_config_text(path), big);
  EXPECT_EQ(*read_config_text(t.write("empty.toml", "")), "");

  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {t.path() + "/missing.toml", "No such file or directory (os error 2)"},
      {t.path(), "Is a directory (os error 21)"},
      {t.write("latin1.toml", "name = \"caf\xE9\"\n"), "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = read_config_text(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), "couldn't read the config file " + c.path);
    EXPECT_EQ(r.error().causes(), (std::vector<std::string>{c.cause}));
  }
}

TEST(UserDirsFromEnvironment, KeepsOnlyAbsoluteValues) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},         {"relative", std::nullopt},
      {"./x", std::nullopt},   {"/abs", "/abs"},           {"/", "/"},
      {"/raw\xFF", "/raw\xFF"},
  };
  const char* names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  for (const auto& c : cases) {
    for (const char* name : names) {
      if (c.value) setenv(name, c.value, 1);
      else unsetenv(name);
    }
    UserDirs d = UserDirs::from_environment();
    EXPECT_EQ(d.home, c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(d.config_home, c.want);
    EXPECT_EQ(d.data_home, c.want);
    EXPECT_EQ(d.is_root, geteuid() == 0);
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
    else unsetenv(names[i]);
  }
}

// ======================================================================================
// config show
// ======================================================================================

TEST(ToToml, OnlyUrlGivesTheDefaultDocument) {
  const std::string want = std::string(R"(auth_kinds = []
bind = "127.0.0.1:13131"
data_dir = "/srv/k"
default_limit = 100
description = ""
history = true
history_excluded_kinds = [30382, 30383, 30384, 30385]
history_max_versions = 20
hot_half_life = 86400
indexed_tags = ["proxy", "client", "content-warning"]
log = "info,skarvel=warn,tor=warn,tor::=warn,tor::hs=error,tor::circ::hspool=error"
map_size = 1099511627776
max_filter_values = 20000
max_filters = 100
max_future_seconds = 900
max_limit = 1000
max_message_size = 4000000
max_subid_length = 100
max_subscriptions = 20
metrics_bind = "127.0.0.1:13133"
name = "Kavro Relay"
negentropy = true
negentropy_max_events = 1000000
nip85 = true
nsfw_hashtags = ["nsfw", "adult", "nude", "nudes", "nudity", "sex", "xxx", "onlyfans", "porn", "porno", "boobs", "tits", "pussy", "cock", "milf", "slut", "fetish", "hentai", "loli"]
public_url = "https://relay.example.com/"
rank_step = 0.05
search = true
search_commit_ms = 1000
search_excluded_kinds = [3, 4, 6, 13, 16, 1059, 9735, 10000, 10001, 10002, 10003, 10004, 10005, 10006, 10007, 10009, 10012, 10013, 10015, 10020, 10030, 10050, 10101, 10102, 30000, 30002, 30003, 30004, 30005, 30006, 30007, 30015, 30030, 31234, 31924, 39089, 39092]
secret_key_file = "/srv/k/secret.key"
software = ")") + std::string(kDefaultSoftware) + R"("
trends_expiration = 691200
trends_interval = 900
url = "wss://relay.example.com/"
wot_budget = 10000
wot_damping = 0.85
wot_full_trust = 100000
wot_min_weight = 0.01
wot_seeds = []
write_policy_timeout_seconds = 10

[tls]
enabled = false

[tor]
enabled = false
)";
  EXPECT_EQ(resolved(kUrl + "data_dir = \"/srv/k\"\nlmdb_sync = true\n").to_toml(), want);
}

// The example file lists every setting with its default: read as the config, it
// shows what a file with only `url` shows, with TLS and the onion service off and on.
TEST(ToToml, TheExampleFileShowsTheDefaults) {
  auto text = read_config_text(test::source_dir() + "/kavro-relay.example.toml");
  ASSERT_TRUE(text) << text.error().message();
  std::string example_on = *text;
  for (size_t at = 0, n = 0; (at = example_on.find("\nenabled = false\n", at)) != std::string::npos; ++n) {
    example_on.replace(at, 17, "\nenabled = true\n");
    ASSERT_LT(n, 2u) << "only [tls] and [tor] turn a feature on";
  }
  struct Case {
    const char* name;
    std::string example;
    std::string only_url;
  } cases[] = {
      {"features off", *text, kUrl},
      {"TLS and the onion service on", example_on, kUrl + "[tls]\nenabled = true\n[tor]\nenabled = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolved(c.example).to_toml(), resolved(c.only_url).to_toml());
  }
}

// The value line of a key in the document, or "(absent)".
std::string line_of(const std::string& doc, const std::string& key) {
  size_t at = doc.starts_with(key + " = ") ? 0 : doc.find("\n" + key + " = ");
  if (at == std::string::npos) return "(absent)";
  if (at != 0) ++at;
  return doc.substr(at, doc.find('\n', at) - at);
}

TEST(ToToml, WhatIsWrittenAndHow) {
  struct Case {
    std::string lines;
    std::string key;
    std::string want;  // the key's line, or "(absent)"
  };
  const Case cases[] = {
      {"", "icon", "(absent)"},
      {"", "banner", "(absent)"},
      {"", "pubkey", "(absent)"},
      {"", "contact", "(absent)"},
      {"", "real_ip_header", "(absent)"},
      {"", "write_policy_plugin", "(absent)"},
      {"", "lmdb_sync", "(absent)"},
      {"", "db_dir", "(absent)"},
      {"", "search_dir", "(absent)"},
      {"icon = \"\"", "icon", "icon = \"\""},
      {"banner = \"https://b.example/b.jpg\"", "banner", "banner = \"https://b.example/b.jpg\""},
      {"metrics_bind = \"\"", "metrics_bind", "metrics_bind = \"\""},
      {"software = \"\"", "software", "software = \"\""},
      {"pubkey = \"" + kPubkey + "\"", "pubkey", "pubkey = \"" + kPubkey + "\""},
      {"pubkey = \"" + kPubkey + "\"", "wot_seeds", "wot_seeds = [\"" + kPubkey + "\"]"},
      {"contact = \"c\"", "contact", "contact = \"c\""},
      {"real_ip_header = \"X-Forwarded-For\"", "real_ip_header", "real_ip_header = \"X-Forwarded-For\""},
      {"write_policy_plugin = \"/bin/p\"", "write_policy_plugin", "write_policy_plugin = \"/bin/p\""},
      {"nsfw_hashtags = [\"B\", \"a\", \"B\"]", "nsfw_hashtags", "nsfw_hashtags = [\"B\", \"a\", \"B\"]"},
      {"description = \"say \\\"hi\\\"\"", "description", "description = \"say \\\"hi\\\"\""},
      {"map_size = 18446744073709551615", "map_size", "map_size = 9223372036854775807"},
      {"map_size = 9223372036854775808", "map_size", "map_size = 9223372036854775807"},
      {"map_size = 9223372036854775807", "map_size", "map_size = 9223372036854775807"},
      {"trends_interval = 9223372036854775806", "trends_interval", "trends_interval = 9223372036854775806"},
      {"trends_expiration = 4294967295", "trends_expiration", "trends_expiration = 4294967295"},
      {"wot_damping = 0.5", "wot_damping", "wot_damping = 0.5"},
      {"rank_step = 1", "rank_step", "rank_step = 1.0"},
      {"rank_step = -2.5e-3", "rank_step", "rank_step = -0.0025"},
      {"wot_min_weight = 1", "wot_min_weight", "wot_min_weight = 1.0"},
      {"auth_kinds = [22242]", "auth_kinds", "auth_kinds = [22242]"},
      {"data_dir = \"rel/../data\"", "data_dir", "data_dir = \"/etc/k/data\""},
      {"data_dir = \"/srv/\xC3\xA9\"", "data_dir", "data_dir = \"/srv/\xC3\xA9\""},
      {"secret_key_file = \"s.key\"", "secret_key_file", "secret_key_file = \"/etc/k/s.key\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(line_of(resolved(kUrl + c.lines).to_toml(), c.key), c.want) << c.lines;

  // A non-UTF-8 data directory (from the environment) is shown with U+FFFD.
  UserDirs raw;
  raw.data_home = "/x\xFF";
  EXPECT_EQ(line_of(resolved(kUrl, raw).to_toml(), "data_dir"), "data_dir = \"/x\xEF\xBF\xBD/kavro-relay\"");
}

TEST(ToToml, TlsAndTorSections) {
  const std::string doc = resolved(kUrl + R"(
data_dir = "/d"
tls.enabled = true
tls.email = "ops@example.com"
tls.http_bind = ""
[tor]
enabled = true
port = 8080
onion_location = false
[tor.client.vanguards]
mode = "disabled"
[tor.service]
num_intro_points = 4
rate_limit_at_intro = { rate = 10, burst = 20 }
)").to_toml();
  const std::string tail = doc.substr(doc.find("\n[tls]\n"));
  EXPECT_EQ(tail, std::string(R"(
[tls]
dir = "/d/tls"
directory = ")") + std::string(kDefaultAcmeDirectory) + R"("
email = "ops@example.com"
enabled = true
http_bind = ""

[tor]
dir = "/d/tor"
enabled = true
key_file = "/d/tor/hs_ed25519_secret_key"
onion_location = false
port = 8080

[tor.client.vanguards]
mode = "disabled"

[tor.service]
num_intro_points = 4

[tor.service.rate_limit_at_intro]
burst = 20
rate = 10
)");
  EXPECT_TRUE(doc.starts_with("auth_kinds = []\n"));
  EXPECT_NE(doc.find("\nwrite_policy_timeout_seconds = 10\n\n[tls]\n"), std::string::npos);

  // With the features on but nothing in the sub-tables, no sub-table is written;
  // with them off, their values are not written at all.
  const std::string bare = resolved(kUrl + "data_dir = \"/d\"\ntls.enabled = true\n[tor]\nenabled = true\n[tor.client]\n[tor.service]\n").to_toml();
  EXPECT_EQ(bare.find("[tor."), std::string::npos) << bare;
  EXPECT_NE(bare.find("\nhttp_bind = \"[::]:80\"\n"), std::string::npos) << bare;
  const std::string off = resolved(kUrl + "tls.email = \"a@b\"\ntls.dir = \"x\"\ntor.port = 9\ntor.client.channel.padding = \"none\"\n").to_toml();
  EXPECT_TRUE(off.ends_with("\n[tls]\nenabled = false\n\n[tor]\nenabled = false\n")) << off;
}

// What `config show` prints, re-read as a config file, gives the same settings back.
TEST(ToToml, OutputReadsBackToTheSameSettings) {
  const std::string cases[] = {
      kUrl,
      kUrl + "pubkey = \"" + kPubkey + "\"\nicon = \"\"\nmetrics_bind = \"\"\nsoftware = \"\"\n",
      kUrl + "map_size = 18446744073709551615\nwot_damping = 0.1\nrank_step = 3\nnsfw_hashtags = []\n",
      kUrl + "contact = \"a\\nb\\u0001\"\nreal_ip_header = \"X\"\nwrite_policy_plugin = \"p\"\nbanner = \"http://b\"\n",
      kUrl + "bind = \"[::]:443\"\n[tls]\nenabled = true\nemail = \"a@b\"\nhttp_bind = \"\"\n"
             "[tor]\nenabled = true\ndir = \"t\"\n[tor.client.bridges]\nenabled = false\n"
             "[tor.service.restricted_discovery]\nenabled = false\n",
  };
  for (const auto& text : cases) {
    const std::string first = resolved(text).to_toml();
    auto again = resolve(first, user(), "/elsewhere/shown.toml");
    ASSERT_TRUE(again) << first << "\n" << again.error().message();
    EXPECT_EQ(again->to_toml(), first) << text;
  }
}

// The store's settings as start-up derives them from the configuration.
TEST(StoreOptions, FromTheSettings) {
  Config c;
  c.indexed_tags = {"proxy", "client", "proxy"};
  c.history = false;
  c.history_excluded_kinds = {30384, 1, 30384};
  c.history_max_versions = 3;
  c.hot_half_life = 0;
  c.rank_step = 0.0125;  // 12.5 thousandths, rounded away from zero
  c.wot_damping = 0.85;
  c.wot_full_trust = 100000;
  c.wot_min_weight = 0.01;
  c.wot_budget = 0;
  auto made = StoreSettings::from_config(c);
  ASSERT_TRUE(made) << made.error().message();
  StoreSettings s = *made;
  EXPECT_EQ(s.indexed_tags, (std::vector<std::string>{"client", "proxy"}));
  EXPECT_FALSE(s.history);
  EXPECT_EQ(s.history_excluded_kinds, (std::vector<uint16_t>{1, 30384}));
  EXPECT_EQ(s.history_max_versions, 3u);
  EXPECT_EQ(s.hot_half_life, 1u);
  EXPECT_EQ(s.rank_step_thousandths, 13u);
  EXPECT_FALSE(s.wot) << "no seeds";

  c.wot_seeds = {std::array<uint8_t, 32>{2}, std::array<uint8_t, 32>{1}, std::array<uint8_t, 32>{2}};
  c.rank_step = 0.0001;
  made = StoreSettings::from_config(c);
  ASSERT_TRUE(made) << made.error().message();
  s = *made;
  ASSERT_TRUE(s.wot);
  EXPECT_EQ(s.wot->seeds.size(), 2u);
  EXPECT_EQ(s.wot->budget, 1u);
  EXPECT_EQ(s.rank_step_thousandths, 1u) << "at least 1";

  c.indexed_tags = {"x"};
  auto bad = StoreSettings::from_config(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Tag names to index must be 2 to 64 bytes, not \"x\"");
}

// Each derived value against its rounding and its clamps: the settings are
// taken as given, without the checks of reading a config file.
TEST(StoreOptions, DerivedValuesRoundAndClamp) {
  static constexpr uint64_t kUnit = uint64_t{1} << 52;  // full trust of 1
  struct Case {
    const char* what;
    void (*set)(Config&);
    void (*check)(const StoreSettings&);
  } cases[] = {
      {"damping 0.85", [](Config& c) { c.wot_damping = 0.85; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->damping_ppm, 850000u); }},
      {"damping 1 held below 1", [](Config& c) { c.wot_damping = 1.0; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->damping_ppm, 999999u); }},
      {"damping 0 raised to a millionth", [](Config& c) { c.wot_damping = 0; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->damping_ppm, 1u); }},
      {"damping half a millionth rounds away from zero", [](Config& c) { c.wot_damping = 0.0000005; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->damping_ppm, 1u); }},
      {"full trust 0 taken as 1", [](Config& c) { c.wot_full_trust = 0; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->full_units, kUnit); }},
      {"full trust 100000", [](Config& c) { c.wot_full_trust = 100000; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->full_units, kUnit / 100000); }},
      {"full trust 2^53 gives at least 1", [](Config& c) { c.wot_full_trust = uint64_t{1} << 53; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->full_units, 1u); }},
      {"full trust past 2^52 gives 1", [](Config& c) { c.wot_full_trust = UINT64_MAX; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->full_units, 1u); }},
      {"minimum weight units truncated", [](Config& c) { c.wot_full_trust = 3; c.wot_min_weight = 0.5; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->threshold, kUnit / 3 / 2); }},
      {"minimum weight above 1 held at 1", [](Config& c) { c.wot_full_trust = 1; c.wot_min_weight = 2.5; },
       [](const StoreSettings& s) {
         EXPECT_EQ(s.wot->min_weight, 1.0);
         EXPECT_EQ(s.wot->threshold, kUnit);
       }},
      {"minimum weight 0 held at the smallest normal double", [](Config& c) { c.wot_min_weight = 0; },
       [](const StoreSettings& s) {
         EXPECT_EQ(s.wot->min_weight, 2.2250738585072014e-308);
         EXPECT_EQ(s.wot->threshold, 1u) << "at least 1";
       }},
      {"budget 0 raised to 1", [](Config& c) { c.wot_budget = 0; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->budget, 1u); }},
      {"budget as given", [](Config& c) { c.wot_budget = 12345; },
       [](const StoreSettings& s) { EXPECT_EQ(s.wot->budget, 12345u); }},
      {"rank step 0.25", [](Config& c) { c.rank_step = 0.25; },
       [](const StoreSettings& s) { EXPECT_EQ(s.rank_step_thousandths, 250u); }},
      {"rank step 0.0004 rounds to 0, raised to 1", [](Config& c) { c.rank_step = 0.0004; },
       [](const StoreSettings& s) { EXPECT_EQ(s.rank_step_thousandths, 1u); }},
      {"rank step 0.0005 rounds away from zero", [](Config& c) { c.rank_step = 0.0005; },
       [](const StoreSettings& s) { EXPECT_EQ(s.rank_step_thousandths, 1u); }},
      {"rank step 2.5", [](Config& c) { c.rank_step = 2.5; },
       [](const StoreSettings& s) { EXPECT_EQ(s.rank_step_thousandths, 2500u); }},
      {"rank step past the signed 64-bit range", [](Config& c) { c.rank_step = 1e300; },
       [](const StoreSettings& s) { EXPECT_EQ(s.rank_step_thousandths, uint64_t{INT64_MAX}); }},
      {"history max versions 0 raised to 1", [](Config& c) { c.history_max_versions = 0; },
       [](const StoreSettings& s) { EXPECT_EQ(s.history_max_versions, 1u); }},
      {"hot half-life 0 raised to 1", [](Config& c) { c.hot_half_life = 0; },
       [](const StoreSettings& s) { EXPECT_EQ(s.hot_half_life, 1u); }},
      {"seeds sorted without repeats",
       [](Config& c) { c.wot_seeds = {std::array<uint8_t, 32>{9}, std::array<uint8_t, 32>{3}, std::array<uint8_t, 32>{9}}; },
       [](const StoreSettings& s) {
         EXPECT_EQ(s.wot->seeds, (PubkeyList{std::array<uint8_t, 32>{3}, std::array<uint8_t, 32>{9}}));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Config c;
    c.wot_seeds = {std::array<uint8_t, 32>{1}};
    c.wot_damping = 0.85;
    c.wot_full_trust = 100000;
    c.wot_min_weight = 0.01;
    c.wot_budget = 10000;
    c.rank_step = 0.05;
    c.hot_half_life = 86400;
    c.history_max_versions = 20;
    k.set(c);
    auto made = StoreSettings::from_config(c);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(made->wot);
    k.check(*made);
  }
}

// Both openings build the store's settings first; the read-only one reads
// only a database that was made, and makes nothing itself.
TEST(OpenDatabase, ReadOnlyNeedsAMadeDatabaseAndBothCheckTheSettings) {
  TempDir t;
  Config c;
  c.db_dir = t.path() + "/data/db";
  c.map_size = uint64_t{256} << 20;
  auto exists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };

  auto none = open_database_read_only(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "there's no database in " + c.db_dir + " yet: the relay makes it when it first starts");
  EXPECT_FALSE(exists(t.path() + "/data"));

  c.indexed_tags = {"proxy", "x"};
  using Open = Result<std::shared_ptr<Store>> (*)(const Config&);
  const Open opens[] = {[](const Config& config) { return open_database(config); }, &open_database_read_only};
  for (Open open : opens) {
    auto bad = open(c);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Tag names to index must be 2 to 64 bytes, not \"x\"");
  }
  EXPECT_FALSE(exists(t.path() + "/data")) << "the settings are refused before anything is made";

  c.indexed_tags = {"proxy"};
  {
    auto store = open_database(c);
    ASSERT_TRUE(store) << store.error().report();
    EXPECT_FALSE((*store)->envs->read_only());
    EXPECT_EQ((*store)->settings().indexed_tags, std::vector<std::string>{"proxy"});
    // A writable opening carries the ranking side from the start.
    EXPECT_NE((*store)->derived(), nullptr);
    ASSERT_TRUE((*store)->close());
  }
  auto reader = open_database_read_only(c);
  ASSERT_TRUE(reader) << reader.error().report();
  EXPECT_TRUE((*reader)->envs->read_only());
  EXPECT_EQ((*reader)->settings().indexed_tags, std::vector<std::string>{"proxy"});
}

}  // namespace
}  // namespace kavro
