// The real tor for runs of the relay binary that turn tor's network on: a
// wrapper put first on PATH gives tor one directory authority on a closed
// loopback port and no fallbacks, so every address tor may dial is on
// loopback (and tor refuses to dial those directly): it never reaches the
// public network. And the checks that it didn't.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/node_script.h"

namespace kavro::test {

// The wrapper script's text, to be written as an executable "tor". Nobody
// may listen on `closed_port`: connections to the authority are refused.
inline std::string loopback_tor_script(uint16_t closed_port) {
  const std::string closed = std::to_string(closed_port);
  return "#!/bin/sh\nexec /usr/bin/tor \"$@\" --DirAuthority \"loopback orport=" + closed +
         " no-v2 v3ident=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 127.0.0.1:" + closed +
         " BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\" --UseDefaultFallbackDirs 0\n";
}

// The pids of the processes named `name` whose parent is `parent`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  auto run = run_command("pgrep -P " + std::to_string(parent) + " -x " + name);
  std::istringstream lines(run.out);
  for (pid_t pid; lines >> pid;) out.push_back(pid);
  return out;
}

// The remote addresses of the TCP and UDP sockets of `pid` that have a peer,
// as ss shows them; none when ss can't be run.
inline std::optional<std::vector<std::string>> socket_peers_of(pid_t pid) {
  std::vector<std::string> out;
  auto run = run_command("ss -Htunp 2>/dev/null");
  if (run.status != 0) return std::nullopt;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("pid=" + std::to_string(pid) + ",") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string netid, state, recv, send, local, peer;
    fields >> netid >> state >> recv >> send >> local >> peer;
    if (!peer.ends_with(":*")) out.push_back(peer);  // an unconnected socket has no peer
  }
  return out;
}

inline bool on_loopback(const std::string& peer) { return peer.starts_with("127.") || peer.starts_with("[::1]"); }

}  // namespace kavro::test
