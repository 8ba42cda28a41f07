// serve with the onion service on, as the real binary runs it with the real
// tor. The relay runs "tor" from PATH; the test puts the loopback-only
// wrapper first on PATH (support/loopback_tor.h), so that once the relay
// turns tor's network on, tor never reaches the public network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/fake_tor_control.h"
#include "support/free_port.h"
#include "support/http_client.h"
#include "support/loopback_tor.h"
#include "support/node_script.h"
#include "support/process.h"
#include "support/serving.h"
#include "tor/control.h"
#include "tor/onion_key.h"
#include "support/paths.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using test::Outcome;

const std::string kBinary = test::relay_binary();

// Looks in two fixed places instead of searching PATH, so the answer doesn't depend on the
// environment the tests run in.
bool tor_installed() { return ::access("/usr/bin/tor", X_OK) == 0 || ::access("/usr/sbin/tor", X_OK) == 0; }

// Gives each test its own directory holding the config, a home and bin/tor. The relay runs with
// that directory as its working directory, which is why the relative data_dir puts its state under
// t_ and a test can find tor's files through tor_dir().
class TorServe : public testing::Test {
 protected:
  void SetUp() override {
    // Both macros return from SetUp, and gtest then doesn't run the test body, so the tests can
    // rely on the setup below being complete.
    if (!tor_installed()) {
      if (test::on_ci()) FAIL() << "tor is not installed (scripts/setup.sh installs it)";
      GTEST_SKIP() << "tor is not installed";
    }
    port_ = test::free_tcp_port();
    home_ = t_.mkdir("home");
    t_.mkdir("bin");
    write_tor_wrapper(test::loopback_tor_script(test::free_tcp_port()));
    t_.write("c.toml", "url = \"ws://127.0.0.1:" + std::to_string(port_) + "/\"\n" +  //
                           "bind = \"127.0.0.1:" + std::to_string(port_) + "\"\n" +
                           "metrics_bind = \"\"\n"
                           "data_dir = \"data\"\n"
                           "[tor]\n"
                           "enabled = true\n");
  }

  void write_tor_wrapper(const std::string& script) {
    // Writes to the same path each time, so a test can replace the script that SetUp put there, as
    // long as it does so before starting the relay. The execute bit is needed for a PATH lookup to
    // run it.
    const std::string path = t_.write("bin/tor", script);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  test::Command command() const {
    test::Command c;
    c.argv = {kBinary, "-c", "c.toml", "serve"};
    // The order matters: bin comes before the system directories, so the name "tor" finds the
    // wrapper and not the installed program.
    c.env = {{"NO_COLOR", "1"}, {"HOME", home_}, {"PATH", t_.path() + "/bin:/usr/bin:/bin"}};
    c.cwd = t_.path();
    return c;
  }

  std::string tor_dir() const { return t_.path() + "/data/tor"; }

  test::TempDir t_;
  std::string home_;
  uint16_t port_ = 0;
};

TEST_F(TorServe, ServesTheRelayOverTheOnionSocketAndTurnsTorsNetworkOnWithoutLeavingLoopback) {
  auto relay = test::Child::start(command());
  // The key file and the onion socket are read only after this message and the serving check, so
  // the test doesn't race the relay's start.
  ASSERT_TRUE(relay.wait_for_out("once Tor has published it\n")) << relay.out_so_far() << relay.err_so_far();
  ASSERT_TRUE(test::wait_until_serving(relay, port_)) << relay.out_so_far();

  // The address the relay announces is the key file's.
  auto key = tor::read_onion_key_file(tor_dir() + "/hs_ed25519_secret_key");
  // Two layers are checked: the result fails when the file can't be read, and the optional inside
  // it is empty when there is no key.
  ASSERT_TRUE(key.ok() && key->has_value()) << (key.ok() ? "no key file" : key.error().one_line());
  const std::string url = "ws://" + (*key)->onion_address + "/";
  EXPECT_NE(relay.out_so_far().find("INFO kavro_relay::tor: serving on " + url + " once Tor has published it\n"),
            std::string::npos)
      << relay.out_so_far();

  // tor connects accepted streams to this socket: the relay answers on it.
  const std::string onion_socket = tor_dir() + "/onion.sock";
  // The test takes tor's place and connects to the Unix socket itself, so this part needs no
  // published service and no Tor circuit.
  auto client = test::HttpClient::connect_unix(onion_socket);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: " + (*key)->onion_address +
                           "\r\nAccept: application/nostr+json\r\n\r\n"));
  auto document = client->read_answer();
  ASSERT_TRUE(document);
  EXPECT_EQ(document->status, 200u);
  EXPECT_EQ(document->header("content-type"), "application/nostr+json");
  auto run = test::run_e2e_script("onion_client.mjs '" + onion_socket + "' " + url);
  if (run.unavailable.empty()) {
    EXPECT_EQ(run.out, "published ok \nstored over the onion\neose\n") << run.out;
  } else if (test::on_ci()) {
    ADD_FAILURE() << run.unavailable;
  }

  // The bootstrap turned tor's network on (a second controller asks tor).
  auto rt = Runtime::build();
  ASSERT_TRUE(rt.ok());
  std::string network;
  {
    // The block ends the control connection's life before the runtime it was spawned on is shut
    // down.
    auto connecting = test::spawn(**rt, tor::ControlConnection::connect(tor_dir() + "/control.sock"));
    auto control = test::get(connecting);
    ASSERT_TRUE(control.ok()) << control.error().one_line();
    auto authenticating = test::spawn(**rt, (*control)->authenticate_with_cookie(tor_dir() + "/control.cookie"));
    Status authenticated = test::get(authenticating);
    ASSERT_TRUE(authenticated.ok()) << authenticated.error().one_line();
    // The network may come on after the announcement, so the setting is polled: 200 tries with 50
    // ms sleeps, about 10 s plus the round trips.
    for (int i = 0; i < 200 && network != "DisableNetwork=0"; ++i) {
      auto asking = test::spawn(**rt, (*control)->command("GETCONF DisableNetwork"));
      auto answer = test::get(asking);
      ASSERT_TRUE(answer.ok()) << answer.error().one_line();
      network = answer->lines.front();
      if (network != "DisableNetwork=0") std::this_thread::sleep_for(50ms);
    }
    (*control)->close();
  }
  (*rt)->shutdown();
  EXPECT_EQ(network, "DisableNetwork=0");

  // With its network on for a while, tor holds no connection off loopback.
  const auto tors = test::children_named(relay.pid(), "tor");
  // The pid is taken while the relay still runs, because it is needed again after the exit to
  // check that this process is gone.
  ASSERT_EQ(tors.size(), 1u) << "tor is not the relay's child";
  // Gives tor time to attempt connections; looking at once could pass before it had opened one.
  std::this_thread::sleep_for(2s);
  auto peers = test::socket_peers_of(tors.front());
  ASSERT_TRUE(peers) << "ss (iproute2) can't be run";
  for (const std::string& peer : *peers)
    EXPECT_TRUE(test::on_loopback(peer)) << "tor connected to " << peer;

  relay.kill(SIGTERM);
  Outcome o = relay.wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("INFO kavro_relay: shut down\n")) << o.out;
  // The daemon is gone, and so are the sockets.
  EXPECT_NE(::kill(tors.front(), 0), 0) << "tor outlived the relay";
  // A failing stat is the expected result here: it means the path no longer exists.
  struct stat st;
  EXPECT_NE(stat(onion_socket.c_str(), &st), 0) << "onion.sock is left behind";
}

TEST_F(TorServe, ATorThatWontStartEndsServeWithTheLaunchsError) {
  write_tor_wrapper("#!/bin/sh\necho 'a tor that fails at once' ; exit 1\n");
  // No signal is sent: run() returns only if serve ends by itself after the launch fails.
  Outcome o = test::run(command());
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_TRUE(o.err.starts_with("Error: Tor couldn't start. It keeps its state in " + tor_dir())) << o.err;
  // The relay core had started and was stopped in order.
  EXPECT_NE(o.out.find("the relay's pubkey is"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("once Tor has published it"), std::string::npos) << o.out;
  // This control.sock is under data/db, not the one under data/tor that the other test uses to
  // talk to tor.
  struct stat st;
  EXPECT_NE(stat((t_.path() + "/data/db/control.sock").c_str(), &st), 0) << "control.sock is left behind";
}

}  // namespace
}  // namespace kavro
