// The tor daemon as a child process: the files of one launch under tor.dir
// (its torrc, the onion service's directory with the key), the checks tor
// itself would not make, and the process with its last log lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "tor/onion_key.h"
#include "tor/tor.h"

namespace kavro::tor {

// Where one launch keeps everything, all under tor.dir.
struct TorPaths {
  std::string dir;
  std::string torrc;           // written by the relay for each launch
  std::string defaults_torrc;  // empty: tor never reads the system's torrc
  std::string state;           // tor's DataDirectory
  std::string cache;           // tor's CacheDirectory
  std::string control_socket;
  std::string cookie;
  std::string service;       // the onion service's directory
  std::string onion_socket;  // where tor hands over the service's streams

  static TorPaths under(const std::string& dir);
};

// The message every failure of tor to start carries, with the reason as cause.
Error tor_couldnt_start(const std::string& dir, Error cause);

// tor.dir, made 0700 (with its missing parents) when absent, must belong to
// the relay's user and be writable by no other: tor itself would loosen a
// too-open directory rather than refuse it.
Status check_tor_dir(const std::string& dir);

// A unix socket's path must fit the address's sun_path, NUL included.
Status check_socket_path(const std::string& path);

// What the torrc holds: tor's storage and control under `paths`, the network
// left off (a seam decides whether bootstrapping may turn it on), the client's
// options, then the service with its port handed to the onion socket.
struct TorrcInput {
  const TorPaths& paths;
  uint16_t port = 80;
  const ClientConfig& client;
  const ServiceConfig& service;
  pid_t owner = 0;  // tor ends when this process does
};
std::string torrc_text(const TorrcInput& in);

// The torrc and the empty defaults beside it, 0600.
Status write_torrc(const TorPaths& paths, const std::string& text);

// A torrc value as tor reads it back byte for byte: bare when it can be,
// else quoted with C escapes.
std::string torrc_value(const std::string& value);

// The service directory made afresh, 0700: an earlier run's state (another
// key's hostname, its client keys) goes, and the key goes in as tor's
// hs_ed25519_secret_key (0600), with the clients allowed to discover it.
Status prepare_service_dir(const TorPaths& paths, const OnionKey& key, const ServiceConfig& service);

// The launched address: the hostname file tor writes into the service
// directory, its line feed dropped; none while it doesn't exist.
Result<std::optional<std::string>> read_hostname(const TorPaths& paths);

// The running daemon. Its standard output and error are read on a thread of
// their own, keeping the last lines for error messages. Dropping it stops
// the daemon (stop()).
class TorProcess {
 public:
  // Runs `binary` (looked up on PATH) with the torrc and the empty defaults,
  // in a process group of its own so that a terminal's Ctrl-C reaches the
  // relay alone, which then stops it.
  static Result<std::unique_ptr<TorProcess>> spawn(const std::string& binary, const TorPaths& paths);
  ~TorProcess();
  TorProcess(const TorProcess&) = delete;
  TorProcess& operator=(const TorProcess&) = delete;

  pid_t pid() const { return pid_; }
  // How it ended ("tor exited with status 1", "tor was killed by signal 9"),
  // reaping it; none while it runs.
  std::optional<std::string> ended();
  // The last lines it logged, warnings and errors first when there are any,
  // as the cause of a failed start: "[warn] ...; [err] ...".
  std::string last_lines();
  // SIGTERM, SIGKILL once `grace` has passed, and the reaping. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  struct Output;

 private:
  TorProcess() = default;
  pid_t pid_ = -1;
  std::optional<std::string> ended_;
  std::shared_ptr<Output> output_;
};

}  // namespace kavro::tor
