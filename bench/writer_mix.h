// The writer benchmarks' shared pieces: the relay's usual event mix, made one
// event at a time from a seed, and the floor's plain LMDB puts of one event.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "event/event.h"
#include "key/key.h"
#include "lmdb/lmdb.h"
#include "tables/tables.h"
#include "writer/writer.h"

namespace kavro {
class Store;
}  // namespace kavro

namespace kavro::bench {

struct MixOptions {
  uint64_t seed = 20240611;
  size_t authors = 200;
  // The first event's created_at; the rest follow one second apart.
  uint64_t first_created_at = 0;
  // Real keys and signatures. Without: random pubkeys and signature bytes,
  // which the store never checks, and no signing cost for long runs.
  bool sign = true;
  // The notes a reply may point to and an author's own events a deletion may
  // name: the latest this many (0: all of them). Long runs bound their memory.
  size_t note_window = 0;
  size_t own_window = 0;
};

// Per 100 events: 56 notes (a third of them replies, some with hashtags), 25
// reactions, 15 replaceable versions (kinds 0, 3 and 10002: with 100 events
// an author, about five versions an address) and 4 deletions of the author's
// own earlier notes or reactions. The same options give the same events.
class EventMix {
 public:
  explicit EventMix(const MixOptions& options);
  Event next();

 private:
  struct Made {
    std::array<uint8_t, 32> id;
    uint32_t author;
    uint16_t kind;
  };
  // The latest `cap` items (all when 0), indexed oldest first.
  class Window {
   public:
    explicit Window(size_t cap = 0) : cap_(cap) {}
    void push(const Made& m);
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const Made& operator[](size_t i) const { return items_[(head_ + i) % items_.size()]; }

   private:
    size_t cap_;
    size_t head_ = 0;
    std::vector<Made> items_;
  };

  MixOptions options_;
  std::mt19937_64 rng_;
  std::vector<Keypair> keys_;
  std::vector<std::string> pubkeys_;
  Window notes_;
  std::vector<Window> own_;
  uint64_t made_ = 0;
};

// The floor's writes of one event into a write transaction: its record under
// its seq in the events table and one put per index entry, with no ids,
// versions, deletions, memtable or records writer. False when a put failed.
bool put_plain(Txn& txn, const Tables& tables, uint64_t seq, const std::string& record, uint32_t created_at,
               const std::vector<IndexEntry>& entries);

// A writer thread on `store` started as serve starts it, its handle in
// `join`; none when the thread can't be started.
std::optional<Writer> start_writer(const std::shared_ptr<Store>& store, WriterJoin& join);

// The writer's answers to the writes a benchmark sends, counted.
class Answers {
 public:
  // A reply that counts its answer.
  WriteReply reply();
  // Waits until at least `n` writes have been answered.
  void wait(uint64_t n) const;
  uint64_t answered() const { return c_->answered.load(std::memory_order_acquire); }
  uint64_t stored() const { return c_->stored.load(std::memory_order_relaxed); }
  uint64_t errors() const { return c_->errors.load(std::memory_order_relaxed); }

 private:
  struct Counts {
    std::atomic<uint64_t> answered{0}, stored{0}, errors{0};
  };
  std::shared_ptr<Counts> c_ = std::make_shared<Counts>();
};

}  // namespace kavro::bench
