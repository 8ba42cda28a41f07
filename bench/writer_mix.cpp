/*
 * Builds a seeded stream of relay events and offers the pieces that push events through storage.
 * The constructor makes the authors' identities, then each call to next() picks an author and a
 * kind, fills in tags and content, and computes the id and signature. Notes and reactions are
 * remembered in windows, from which later replies, reactions and deletions draw their targets. All
 * randomness comes from one generator, so an added or dropped draw changes every later event.
 * Separately, put_plain writes a record directly, while start_writer and Answers run the writer
 * thread and count its replies.
 */
#include "writer_mix.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "lmdb/lmdb.h"

namespace kavro::bench {

namespace {

const char* const kWords[] = {"relay", "nostr", "zap",    "note",  "today", "coffee", "bitcoin", "the",
                              "a",     "is",    "and",    "of",    "love",  "build",  "shipped", "weekend",
                              "client", "keys", "thread", "reply", "GM",    "photo",  "music",   "why"};
const char* const kRelays[] = {"wss://relay.example.com", "wss://nos.example.org", "wss://relay.example.net",
                               "wss://eu.example.social", "wss://inbox.example.io", "wss://paid.example.com"};

// Needs max_chars >= min_chars. Whole words are appended until the wanted length is reached, so
// the result may run past it: at 39 of 40 bytes, a space and a seven-letter word give 47.
std::string words(std::mt19937_64& rng, size_t min_chars, size_t max_chars) {
  const size_t want = min_chars + rng() % (max_chars - min_chars + 1);
  std::string s;
  while (s.size() < want) {
    if (!s.empty()) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

template <size_t N>
std::array<uint8_t, N> random_bytes(std::mt19937_64& rng) {
  std::array<uint8_t, N> b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::string random_hex32(std::mt19937_64& rng) { return to_hex(random_bytes<32>(rng)); }

Keypair keypair_from(std::mt19937_64& rng) {
  for (;;) {
    const auto secret = random_bytes<32>(rng);
    // Not every 32 bytes make a valid secret, so a refused draw is replaced by a fresh one.
    if (auto k = Keypair::from_secret(secret.data())) return *k;
  }
}

}  // namespace

void EventMix::Window::push(const Made& m) {
  if (cap_ == 0 || items_.size() < cap_) {
    items_.push_back(m);
    return;
  }
  // A full window overwrites its oldest item. With cap 3 holding a, b, c, pushing d gives d, b, c
  // and head_ 1, so index 0 reads b and index 2 reads d.
  items_[head_] = m;
  head_ = (head_ + 1) % cap_;
}

EventMix::EventMix(const MixOptions& options)
    : options_(options), rng_(options.seed), notes_(options.note_window), own_(options.authors, Window(options.own_window)) {
  for (size_t i = 0; i < options_.authors; ++i) {
    if (options_.sign) {
      keys_.push_back(keypair_from(rng_));
      pubkeys_.push_back(to_hex(keys_.back().pubkey()));
    } else {
      pubkeys_.push_back(random_hex32(rng_));
    }
  }
}

Event EventMix::next() {
  auto& rng = rng_;
  // Needs at least one author, since the modulo would otherwise divide by zero.
  const size_t author = rng() % options_.authors;
  Event e;
  e.pubkey = pubkeys_[author];
  e.created_at = options_.first_created_at + made_++;
  const unsigned pick = rng() % 100;
  // A deletion by an author with nothing to delete yet is a note instead.
  if (pick < 56 || (pick >= 96 && own_[author].empty())) {
    e.kind = 1;
    if (!notes_.empty() && rng() % 3 == 0) {
      const Made& root = notes_[rng() % notes_.size()];
      // The parent is among the latest 200 notes: with 1000 held, indexes 800 to 999. The root is
      // drawn separately from the whole window, so it can be newer than the parent or the same
      // note.
      const Made& parent = notes_[notes_.size() - 1 - rng() % std::min<size_t>(notes_.size(), 200)];
      e.tags.push_back({"e", to_hex(root.id), kRelays[rng() % std::size(kRelays)], "root"});
      e.tags.push_back({"e", to_hex(parent.id), "", "reply"});
      e.tags.push_back({"p", pubkeys_[root.author]});
      if (parent.author != root.author) e.tags.push_back({"p", pubkeys_[parent.author]});
    }
    // The random start sets the number of hashtags: 0 gives two, 1 gives one, 2 and 3 give none.
    for (unsigned t = rng() % 4; t < 2; ++t) e.tags.push_back({"t", kWords[rng() % std::size(kWords)]});
    if (rng() % 4 == 0) e.tags.push_back({"client", "kavro-bench"});
    e.content = words(rng, 40, 280);
  } else if (pick < 81) {
    e.kind = 7;
    // Before any note exists, the reaction points to a made-up id and names its own author.
    const Made target = notes_.empty() ? Made{random_bytes<32>(rng), static_cast<uint32_t>(author), 1}
                                       : notes_[rng() % notes_.size()];
    e.tags = {{"e", to_hex(target.id)}, {"p", pubkeys_[target.author]}, {"k", "1"}};
    e.content = rng() % 5 == 0 ? "\xF0\x9F\xA4\x99" : "+";
  } else if (pick < 96) {
    const unsigned which = rng() % 100;
    if (which < 40) {
      e.kind = 0;
      e.content = "{\"name\":\"author" + std::to_string(author) + "\",\"about\":\"" + words(rng, 20, 120) +
                  "\",\"picture\":\"https://img.example.com/" + std::to_string(author) + ".jpg\",\"nip05\":\"a" +
                  std::to_string(author) + "@example.com\"}";
    } else if (which < 75) {
      e.kind = 3;
      // Follows: some of the known authors, the rest from elsewhere.
      const size_t follows = 20 + rng() % 280;
      for (size_t f = 0; f < follows; ++f)
        e.tags.push_back({"p", f % 3 == 0 ? pubkeys_[rng() % options_.authors] : random_hex32(rng)});
    } else {
      e.kind = 10002;
      const size_t n = 3 + rng() % 4;
      // Starting at the author's offset keeps lists varied, and as n is at most 6, the size of
      // kRelays, no relay repeats within a list.
      for (size_t r = 0; r < n; ++r) {
        std::vector<std::string> tag{"r", kRelays[(author + r) % std::size(kRelays)]};
        if (r % 3 == 1) tag.push_back("read");
        if (r % 3 == 2) tag.push_back("write");
        e.tags.push_back(std::move(tag));
      }
    }
  } else {
    e.kind = 5;
    const auto& mine = own_[author];
    // The first branch took authors with an empty window, so the modulo is never by zero. Targets
    // stay in the window and may be deleted again.
    const Made& target = mine[rng() % mine.size()];
    e.tags = {{"e", to_hex(target.id)}, {"k", std::to_string(target.kind)}};
    e.content = "posted by mistake";
  }

  // The id covers the fields set above, so they must be final here; the signature is then made
  // over the id.
  const auto id = e.compute_id();
  e.id = to_hex(id);
  if (options_.sign) {
    const auto aux = random_bytes<32>(rng);
    e.sig = to_hex(keys_[author].sign(id.data(), aux.data()));
  } else {
    e.sig = to_hex(random_bytes<64>(rng));
  }
  // Recorded only once finished, so an event can't refer to itself.
  if (e.kind == 1 || e.kind == 7) {
    own_[author].push({id, static_cast<uint32_t>(author), e.kind});
    if (e.kind == 1) notes_.push({id, static_cast<uint32_t>(author), 1});
  }
  return e;
}

bool put_plain(Txn& txn, const Tables& tables, uint64_t seq, const std::string& record, uint32_t created_at,
               const std::vector<IndexEntry>& entries) {
  const auto key = native_key(seq);
  // A failed put leaves the earlier ones in the transaction, which the caller must commit or
  // abort.
  if (!txn.put(tables.events, key_view(key), record)) return false;
  const std::string value = IndexValue{created_at, seq}.encode();
  for (const IndexEntry& e : entries)
    if (!txn.put(e.table, e.key, value)) return false;
  return true;
}

std::optional<Writer> start_writer(const std::shared_ptr<Store>& store, WriterJoin& join) {
  auto [writer, rx] = Writer::channel(store);
  WriterContext ctx;
  ctx.store = store;
  ctx.requests = rx;
  if (!Writer::start(std::move(ctx), join).ok()) return std::nullopt;
  return writer;
}

WriteReply Answers::reply() {
  // The callback shares ownership of the counts, so a late answer is still safe to count after the
  // Answers object is gone.
  return WriteReply([c = c_](WriteResult r) {
    if (!r.ok()) ++c->errors;
    else if (r->code == InsertOutcome::stored) ++c->stored;
    // Raised last, with release order, so a thread that sees this answer through wait() also sees
    // its stored or errors count.
    c->answered.fetch_add(1, std::memory_order_release);
    c->answered.notify_all();
  });
}

void Answers::wait(uint64_t n) const {
  for (;;) {
    const uint64_t a = c_->answered.load(std::memory_order_acquire);
    if (a >= n) return;
    // Sleeps only while the count still equals a, so an answer arriving after the load isn't
    // missed.
    c_->answered.wait(a, std::memory_order_acquire);
  }
}

}  // namespace kavro::bench
