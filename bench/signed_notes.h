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

inline std::vector<Keypair> note_authors() {
  std::vector<Keypair> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(Keypair::generate());
  return keys;
}

// Every `every`th event is instead a version of one of `addresses` articles
// (kind 30023), so that each address gets about (events / every) / addresses
// versions, the newest last. every == 0: notes only.
struct ArticleMix {
  size_t every = 0;
  size_t addresses = 0;
};

// Calls `each(i, event)` for i in [begin, end), from several threads at once;
// event i is by keys[i % keys.size()] whatever the range, so that a large set
// can be signed a part at a time.
template <typename F>
void sign_notes(const std::vector<Keypair>& keys, size_t begin, size_t end, F&& each, ArticleMix mix = {}) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> running;
  for (unsigned t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      std::mt19937_64 rng(begin * threads + t);
      for (size_t i = begin + t; i < end; i += threads) {
        const Keypair& k = keys[i % keys.size()];
        Event e;
        e.pubkey = to_hex(k.pubkey());
        e.created_at = 1700000000 + i;
        e.kind = 1;
        e.tags = {{"t", "bench"}, {"p", to_hex(keys[rng() % keys.size()].pubkey())}};
        if (mix.every && i % mix.every == 0) {
          // The same d for the same author: addresses is a multiple of the authors the articles have.
          e.kind = 30023;
          e.tags.insert(e.tags.begin(), {"d", "article-" + std::to_string(i / mix.every % mix.addresses)});
        }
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

// Calls `each(i, event)` for i in [0, n), notes only, from several threads at once.
template <typename F>
void make_signed_notes(size_t n, F&& each) {
  sign_notes(note_authors(), 0, n, std::forward<F>(each));
}

}  // namespace kavro::bench
