// Notes of 1,000 authors with tags and contents of 50 to 650 bytes, signed on
// every core: the input of the export and import benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "event/event.h"
#include "key/key.h"

namespace kavro::bench {

// The number in environment variable `name`, else `fallback`.
inline size_t count_from_env(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Calls `each(i, event)` for i in [0, n), from several threads at once.
template <typename F>
void make_signed_notes(size_t n, F&& each) {
  std::vector<Keypair> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(Keypair::generate());
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> running;
  for (unsigned t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (size_t i = t; i < n; i += threads) {
        const Keypair& k = keys[i % keys.size()];
        Event e;
        e.pubkey = to_hex(k.pubkey());
        e.created_at = 1700000000 + i;
        e.kind = 1;
        e.tags = {{"t", "bench"}, {"p", to_hex(keys[rng() % keys.size()].pubkey())}};
        std::string content;
        const size_t len = 50 + rng() % 600;
        while (content.size() < len) content += "word" + std::to_string(rng() % 1000) + " ";
        e.content = std::move(content);
        const auto id = e.compute_id();
        e.id = to_hex(id);
        e.sig = to_hex(k.sign(id.data()));
        each(i, std::move(e));
      }
    });
  }
  for (auto& t : running) t.join();
}

}  // namespace kavro::bench
