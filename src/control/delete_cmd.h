// The delete command: by filter and age, or by a list of ids. A dry run only
// counts, on a store opened read-only; otherwise a running relay queues the
// deletion, or with nobody answering this process removes it there and then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/offline_search.h"
#include "deletion/pending/pending_deletion.h"

namespace kavro {

class Store;

// What the command needs of the settings, the store's openings included.
struct DeleteSettings {
  std::string db_dir;
  std::vector<std::string> indexed_tags;
  std::function<Result<std::shared_ptr<Store>>()> open_read_only;
  std::function<Result<std::shared_ptr<Store>>()> open_for_writing;
  // With search on: the index the removed events leave, with the relay stopped.
  std::optional<SearchIndexPlace> search;
};

Status delete_by_filter(const DeleteSettings& settings, const std::optional<std::string>& filter_text,
                        std::optional<uint64_t> age, bool dry_run);

// `ids_path` "-" reads standard input.
Status delete_by_ids(const DeleteSettings& settings, const std::string& ids_path, bool dry_run);

// The ids of a list, one a line, in order and with repeats; blank lines are
// skipped and a bad line is named by its number (counted from 1).
Result<std::vector<Bytes32>> read_id_lines(int fd);

}  // namespace kavro
