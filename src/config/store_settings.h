// Between the settings and the store, for serve and for every command that
// touches the database: the store's settings (StoreSettings::from_config, in
// store/store.h, is made here: storage itself never reads the configuration)
// and opening the database, for writing or for reading only.
#pragma once

#include <memory>

#include "base/error.h"

namespace kavro {

struct Config;
class Store;

// Opens the database for writing, with its recovery, and logs "opened LMDB at
// {db_dir}". The caller holds the database lock. `filter_words_later`: the
// caller starts the deletion-filter thread, which takes the words of the
// deletion filter's file (StoreSettings::deletion_filter_words_later).
Result<std::shared_ptr<Store>> open_database(const Config& config, bool filter_words_later = false);

// Opens the database for reading only, taking no lock and recovering nothing,
// beside a relay that may be writing it: "there's no database in {db_dir}
// yet: the relay makes it when it first starts" when it was never made (and
// nothing is created). The handle may only be read through.
Result<std::shared_ptr<Store>> open_database_read_only(const Config& config);

}  // namespace kavro
