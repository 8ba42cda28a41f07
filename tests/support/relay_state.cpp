/*
 * Makes settings by running a File with only a url through the config code, so its defaults apply.
 */
#include "support/relay_state.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "config/config.h"
#include "config/relay_settings.h"

namespace kavro::test {

RelaySettings default_relay_settings() {
  File file;
  file.url = "ws://127.0.0.1/";
  UserDirs dirs;
  dirs.home = "/nonexistent";
  auto config = settings_from_file(std::move(file), "/nonexistent/kavro-relay.toml", dirs);
  // The return type carries no error, so a failure ends the process.
  if (!config) {
    std::fprintf(stderr, "default_relay_settings: %s\n", config.error().message().c_str());
    std::abort();
  }
  RelaySettings s = relay_settings(*config);
  s.relay_urls.clear();
  return s;
}

const Handlers& no_handlers() {
  // Static, so the returned reference stays valid after the call.
  static const Handlers none;
  return none;
}

}  // namespace kavro::test
