// The search benchmarks' corpus of the relay's events: notes of
// Zipf-drawn wamerican words (zipf_words.h) of up to 280 characters by
// 10,000 authors, every tenth event a profile with names, and the store
// filled with them through the real writer thread. The write side's
// benchmark (search_index_bench.cpp) and the search run's
// (search_run_bench.cpp) share it; the ranked searches' benchmark adds
// engagement to it (add_engagement).
#pragma once

#include <errno.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "engagement.h"
#include "event/event.h"
#include "key/key.h"
#include "record/record.h"
#include "search/text.h"
#include "store/store.h"
#include "writer/writer.h"
#include "writer_mix.h"
#include "zipf_words.h"

namespace kavro::bench {

// What the references are given of one stored event: its seq and the text
// the index's text field gets.
struct RefText {
  uint64_t seq;
  std::string text;
};

// The text the relay's index takes in of a stored event, under the default
// search_excluded_kinds the corpus's settings keep: none for those kinds,
// whatever their tags hold (a zap receipt's description is its request's
// JSON, "created" and "pubkey" in every one), as no word search finds them.
inline std::string indexed_text(const RecordView& view) {
  const std::vector<uint16_t>& excluded = default_search_excluded_kinds();
  if (std::find(excluded.begin(), excluded.end(), view.kind()) != excluded.end()) return std::string();
  return Record::search_text(view);
}

struct Corpus {
  std::vector<std::shared_ptr<const std::string>> records;
  std::vector<RefText> texts;
  size_t profiles = 0;
  uint64_t text_bytes = 0;
};

// Random signatures cost nothing, and the store never checks them; real
// ones make events any client accepts (the relay serves them over
// WebSocket).
enum class Signatures { random, real };

template <size_t N>
std::array<uint8_t, N> corpus_random_bytes(std::mt19937_64& rng) {
  std::array<uint8_t, N> b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Runs each(i) for i in [0, n) on every core.
template <typename F>
void corpus_parallel(size_t n, F&& each) {
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> running;
  for (size_t t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      for (size_t i = t; i < n; i += threads) each(i);
    });
  for (auto& t : running) t.join();
}

// Notes of 20 to 60 words cut at 280 characters by 10,000 authors, with 0 to
// 3 hashtags; every tenth event a profile (kind 0) of an author of its own,
// with a name and a display name of Zipf words and an about text. Event i
// has created_at 1700000000 + i and is stored as seq i + 1. The same `n`,
// `seed` and `signatures` give the same events.
inline Corpus make_corpus(size_t n, uint64_t seed, Signatures signatures = Signatures::random) {
  std::mt19937_64 rng(seed);
  ZipfWords zipf(dictionary_words(), rng);
  std::uniform_int_distribution<size_t> length(20, 60);
  const bool real = signatures == Signatures::real;
  // Real keys: the secrets are drawn here, the keys derived on every core.
  std::vector<std::array<uint8_t, 32>> author_secrets(10'000);
  std::vector<std::string> authors(author_secrets.size());
  for (size_t a = 0; a < authors.size(); ++a) {
    if (real) author_secrets[a] = corpus_random_bytes<32>(rng);
    else authors[a] = to_hex(corpus_random_bytes<32>(rng));
  }
  std::vector<Keypair> author_keys;
  if (real) {
    std::vector<std::optional<Keypair>> made(authors.size());
    corpus_parallel(authors.size(), [&](size_t a) { made[a] = Keypair::from_secret(author_secrets[a].data()); });
    for (size_t a = 0; a < made.size(); ++a) {
      if (!made[a]) {
        std::fprintf(stderr, "%s: a drawn secret isn't a key\n", program_invocation_short_name);
        std::exit(1);
      }
      authors[a] = to_hex(made[a]->pubkey());
      author_keys.push_back(*made[a]);
    }
  }
  const uint64_t first = 1'700'000'000;
  // Drawn in order (one generator), then made into records on every core.
  struct Drawn {
    Event event;
    std::optional<size_t> author;           // a note's author
    std::array<uint8_t, 32> secret{}, aux{};  // a profile's own key; the signature's randomness
  };
  std::vector<Drawn> drawn(n);
  Corpus c;
  for (size_t i = 0; i < n; ++i) {
    Drawn& d = drawn[i];
    Event& e = d.event;
    e.created_at = first + i;
    if (i % 10 == 0) {
      e.kind = 0;
      if (real) d.secret = corpus_random_bytes<32>(rng);
      else e.pubkey = to_hex(corpus_random_bytes<32>(rng));
      const std::string name = zipf.draw(rng) + " " + zipf.draw(rng);
      const std::string display = zipf.draw(rng);
      e.content = "{\"name\":\"" + name + "\",\"display_name\":\"" + display + "\",\"about\":\"" +
                  zipf.text(rng, length(rng) / 2, 280) + "\"}";
      ++c.profiles;
    } else {
      e.kind = 1;
      d.author = rng() % authors.size();
      e.pubkey = authors[*d.author];
      e.content = zipf.text(rng, length(rng), 280);
      for (uint64_t t = rng() % 4; t > 0; --t) e.tags.push_back({"t", zipf.draw(rng)});
    }
    if (real) d.aux = corpus_random_bytes<32>(rng);
    else e.sig = to_hex(corpus_random_bytes<64>(rng));
  }
  c.records.resize(n);
  c.texts.resize(n);
  corpus_parallel(n, [&](size_t i) {
    Drawn& d = drawn[i];
    Event& e = d.event;
    std::optional<Keypair> own;
    if (real && !d.author) {
      own = Keypair::from_secret(d.secret.data());
      if (!own) std::abort();  // a 1 in 2^128 draw
      e.pubkey = to_hex(own->pubkey());
    }
    const auto id = e.compute_id();
    e.id = to_hex(id);
    if (real) e.sig = to_hex((own ? *own : author_keys[*d.author]).sign(id.data(), d.aux.data()));
    auto record = std::make_shared<const std::string>(Record::encode(e, kNoAnalysis));
    const std::optional<RecordView> view = Record::decode_header(*record);
    if (!view) std::abort();  // a record just made
    c.texts[i] = {i + 1, indexed_text(*view)};
    c.records[i] = std::move(record);
  });
  for (const RefText& t : c.texts) c.text_bytes += t.text.size();
  return c;
}

// Appends `n` engagement events (engagement.h's shares) on the corpus's
// notes by 2,000 engagers of their own, signed for real: the targets Zipf
// over the notes, the newest likelier; replies and quotes of 5 to 30 words;
// a zap to the note's author, its receipt by the next engager.
// Event j has created_at 1700000000 + the corpus's size + j and is stored
// after the corpus's events, in order. The same `n` and `seed` on the same
// corpus give the same events.
inline void add_engagement(Corpus& c, size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed ^ 0x656e67616765ull);
  ZipfWords zipf_words(dictionary_words(), rng);
  std::vector<std::array<uint8_t, 32>> secrets(2'000);
  for (auto& s : secrets) s = corpus_random_bytes<32>(rng);
  std::vector<std::optional<Keypair>> made(secrets.size());
  corpus_parallel(secrets.size(), [&](size_t a) { made[a] = Keypair::from_secret(secrets[a].data()); });
  std::vector<Keypair> keys;
  std::vector<std::string> hex;
  for (auto& k : made) {
    if (!k) std::abort();  // a 1 in 2^128 draw
    keys.push_back(*k);
    hex.push_back(to_hex(k->pubkey()));
  }
  // The corpus's notes, oldest first: (id, author).
  std::vector<std::pair<std::string, std::string>> notes;
  for (const auto& record : c.records) {
    const std::optional<RecordView> view = Record::decode_header(*record);
    if (view && view->kind() == 1) notes.emplace_back(to_hex(view->id(), 32), to_hex(view->pubkey(), 32));
  }
  if (notes.empty()) return;
  // Zipf over k things: 0 the likeliest.
  const auto zipf = [&](size_t k) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return std::min(k - 1, static_cast<size_t>(std::pow(static_cast<double>(k), u)) - 1);
  };
  const uint64_t first = 1'700'000'000 + c.records.size();
  std::vector<EngagementOf> drawn(n);
  std::vector<std::array<uint8_t, 32>> aux(n);
  for (size_t j = 0; j < n; ++j) {
    EngagementOf& of = drawn[j];
    const size_t a = zipf(keys.size());
    of.kind = engagement_of(rng() % 75);
    const auto& [target, author] = notes[notes.size() - 1 - zipf(notes.size())];
    of.target = target;
    of.by = &keys[a];
    of.by_hex = hex[a];
    of.at = first + j;
    if (of.kind == Engagement::reply || of.kind == Engagement::quote)
      of.text = zipf_words.text(rng, 5 + rng() % 26, 280);
    if (of.kind == Engagement::zap) {
      of.zap_recipient_hex = author;
      of.zapper_hex = hex[(a + 1) % hex.size()];
      of.zap_nanobitcoin = 1 + rng() % 5000;
    }
    aux[j] = corpus_random_bytes<32>(rng);
  }
  const size_t base = c.records.size();
  c.records.resize(base + n);
  c.texts.resize(base + n);
  corpus_parallel(n, [&](size_t j) {
    const EngagementOf& of = drawn[j];
    Event e = engagement_event(of);
    // A zap receipt is its zapper's; the zapper is engager a + 1.
    const Keypair& signer =
        of.kind == Engagement::zap ? keys[(static_cast<size_t>(of.by - keys.data()) + 1) % keys.size()] : *of.by;
    const auto id = e.compute_id();
    e.id = to_hex(id);
    e.sig = to_hex(signer.sign(id.data(), aux[j].data()));
    auto record = std::make_shared<const std::string>(Record::encode(e, kNoAnalysis));
    const std::optional<RecordView> view = Record::decode_header(*record);
    if (!view) std::abort();  // a record just made
    c.texts[base + j] = {base + j + 1, indexed_text(*view)};
    c.records[base + j] = std::move(record);
  });
  for (size_t j = base; j < c.texts.size(); ++j) c.text_bytes += c.texts[j].text.size();
}

struct Fill {
  double per_second = 0;            // first write to the last answer
  double with_stop_per_second = 0;  // the stop sequence included
  uint64_t stored = 0;
  uint64_t errors = 0;
};

// The records written to `store` through a writer thread started here and
// stopped at the end, `window` writes in flight.
inline Fill fill_through_writer(const std::shared_ptr<Store>& store,
                                const std::vector<std::shared_ptr<const std::string>>& records, uint64_t window) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  Fill f;
  Answers answers;
  WriterJoin join;
  std::optional<Writer> writer = start_writer(store, join);
  if (!writer) {
    std::fprintf(stderr, "%s: starting the writer failed\n", program_invocation_short_name);
    std::exit(1);
  }
  const auto t0 = Clock::now();
  uint64_t sent = 0;
  for (const auto& record : records) {
    if (sent >= window) answers.wait(sent - window + 1);
    writer->send_write(record, answers.reply());
    ++sent;
  }
  answers.wait(sent);
  const auto t1 = Clock::now();
  Writer::stop(*writer, join);
  const auto t2 = Clock::now();
  f.errors = answers.errors();
  f.stored = answers.stored();
  f.per_second = static_cast<double>(sent) / seconds(t1 - t0);
  f.with_stop_per_second = static_cast<double>(sent) / seconds(t2 - t0);
  return f;
}

}  // namespace kavro::bench
