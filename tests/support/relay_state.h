// What a test or benchmark gives a relay state of its own: the settings a
// config naming only its url makes (the config's defaults, without the url as
// a relay URL), handlers that only log, and an empty store in a scratch folder.
#pragma once

#include <memory>

#include "relay/protocol/dispatch.h"
#include "relay/settings.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"

namespace kavro::test {

RelaySettings default_relay_settings();

// Every message type is only logged.
const Handlers& no_handlers();

// For a relay state whose tests store nothing.
struct ScratchStore {
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
};

}  // namespace kavro::test
