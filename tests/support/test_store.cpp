#include "support/test_store.h"

#include <cstdio>
#include <cstdlib>

namespace kavro {

namespace {
template <typename R>
auto must(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "open_test_store: %s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  return std::move(r).value();
}
}  // namespace

std::shared_ptr<Store> open_test_store(const std::filesystem::path& dir, uint64_t map_size) {
  std::filesystem::create_directories(dir / "bodies");
  auto envs = must(Environments::open(dir.string(), map_size), "main");
  uint64_t bodies = must(envs->add_bodies((dir / "bodies").string(), map_size), "bodies");
  Tables tables = must(open_tables(*envs, bodies), "tables");
  auto store = std::make_shared<Store>(envs, tables, bodies);
  auto st = store->memtable().refile_journal(*envs, store->tables);
  if (!st) {
    std::fprintf(stderr, "open_test_store: refile: %s\n", st.error().message().c_str());
    std::abort();
  }
  return store;
}

}  // namespace kavro
