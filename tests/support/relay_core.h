// The relay core as serve starts it, for tests that serve its routes: the
// settings from a config file's few keys, the database as serve opens it, and
// a fresh relay key.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/store_settings.h"
#include "key/relay_key.h"
#include "store/store.h"
#include "support/events.h"
#include "support/scratch_dir.h"

namespace kavro::test {

// The settings of a config whose only key is `url`, its data in `dir`.
inline Config relay_config(const ScratchDir& dir, std::string url = "ws://127.0.0.1:13131/") {
  File file;
  file.url = std::move(url);
  file.data_dir = dir.path().string();
  UserDirs dirs;
  dirs.home = dir.path().string();
  auto config = settings_from_file(std::move(file), (dir.path() / "kavro-relay.toml").string(), dirs);
  if (!config) {
    ADD_FAILURE() << config.error().message();
    std::abort();
  }
  return std::move(config).value();
}

// The database as serve opens it.
inline std::shared_ptr<Store> open_relay_store(const Config& config) {
  return must(Store::open(config.db_dir, uint64_t{256} << 20, must(StoreSettings::from_config(config)),
                          Store::OpenMode::writable));
}

inline RelayKey fresh_relay_key() {
  RelayKey key;
  key.keypair = Keypair::generate();
  return key;
}

}  // namespace kavro::test
