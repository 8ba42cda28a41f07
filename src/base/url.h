// A small URL parser: scheme, host and port, as the settings and the ACME client
// need them. Special schemes (http, https, ws, wss) must have a host; their default
// port is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

struct Url {
  enum class HostKind { None, Domain, Ipv4, Ipv6 };
  std::string scheme;  // lower case
  HostKind host_kind = HostKind::None;
  std::string host;    // lower case; an IPv6 address in its brackets
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  std::string rest;    // path, query and fragment, as written
};

std::optional<Url> parse_url(std::string_view text);

}  // namespace kavro
