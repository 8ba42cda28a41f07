// The plugin call as a task awaits it. Only async translation units include this.
#pragma once

#include <optional>
#include <string>

#include "plugin/plugin.h"
#include "runtime/asio.h"

namespace kavro {

// Puts one event to the plugin: waits while 1024 calls are queued, then for
// the answer. None when the driver has ended or the call failed (the plugin
// timed out, exited, or couldn't be started). No time limit of its own: a
// call the driver took is answered or failed by its deadline.
Awaitable<std::optional<PluginDecision>> ask_plugin(PluginClient& client, std::string id, std::string line);

}  // namespace kavro
