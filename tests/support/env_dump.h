// Every entry of every named table of one environment, as one sorted list, so
// that a copy and its source compare whole.
#pragma once

#include <lmdb.h>

#include <string>
#include <tuple>
#include <vector>

#include "lmdb/lmdb.h"

namespace kavro::test {

using EnvEntry = std::tuple<std::string, std::string, std::string>;  // table, key, value

// The tables `holder` opened in environment `index`, read in a transaction of
// their own; an empty table still shows as ("table", "", "<empty>").
inline std::vector<EnvEntry> dump_env(Environments& holder, uint64_t index) {
  std::vector<EnvEntry> out;
  auto txn = holder.begin(MDB_RDONLY, index);
  if (!txn) return {{"<error>", txn.error().message(), ""}};
  for (const OpenedTable& t : holder.tables(index)) {
    auto c = txn->open_cursor(Table{index, t.dbi});
    if (!c) return {{"<error>", c.error().message(), ""}};
    bool any = false;
    for (auto at = c->first(); at && *at; at = c->next()) {
      any = true;
      out.emplace_back(t.name, std::string((*at)->key), std::string((*at)->value));
    }
    if (!any) out.emplace_back(t.name, "", "<empty>");
  }
  return out;
}

}  // namespace kavro::test
