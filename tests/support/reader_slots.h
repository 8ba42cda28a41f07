// How many readers hold a slot in an environment's reader table right now, as
// LMDB's own reader list shows them.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <string_view>

#include "lmdb/lmdb.h"

namespace kavro {

inline int reader_slots(Environments& envs, uint64_t env) {
  int lines = 0;
  mdb_reader_list((*envs.load_list())[env]->handle(),
                  [](const char* msg, void* ctx) {
                    if (std::string_view(msg).find("(no active readers)") == std::string_view::npos)
                      ++*static_cast<int*>(ctx);
                    return 0;
                  },
                  &lines);
  return lines == 0 ? 0 : lines - 1;  // less the header line
}

}  // namespace kavro
