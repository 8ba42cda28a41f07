// Power loss. LMDB runs without syncing, so what a crash of the machine leaves
// of the data files is whatever pages the page cache had written back, and
// the store relies on its last checkpoint, put back at the next opening under
// another boot id. kill -9 keeps the page cache and never shows whether that
// holds; this test builds the images a power loss could leave instead.
//
// Each round writes through the writer thread: notes with tags, reactions,
// replaceable and addressable events with more versions than the history
// keeps, deletions with the events they name, and resends. A fail point
// copies the database the moment a checkpoint's syncs return; more writes
// follow (batches, merge turns, a restart of the writer, a second checkpoint
// begun or not); then, at the moment the round chooses, the files as they
// stand are taken as the crash. The image keeps, page by page, the copy's
// page or the later one at random, as the page cache writes back in any
// order (support/crash_image.h), and is opened with another boot id. Rounds
// take turns mixing every file, only the data files (the side files beside
// LMDB, the headers file and the deletion filter, as they stood at the crash),
// or only the side files (the data files as they stood). The next round
// writes on from the image, so crashes follow restores. Some openings find
// no headers file and make it afresh, so that crashes also come while the
// writer files the headers of the events stored.
//
// What must hold then: every event answered before the checkpoint is found
// by id, live, and current where it should be; of the writes after it the
// store holds a prefix (batches commit in order) and nothing of the rest, so
// nothing half-stored is visible and nothing found is unreadable; the store's
// invariants hold; a second opening sees the same; and every event a stored
// deletion names, stored before the restore or after an earlier one, is
// refused as deleted, both as the store opens (its deletion filter as loaded)
// and once the filter has caught up.
//
// Torn writes within a page are out of scope: pages reach the disk whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fail_point.h"
#include "base/text.h"
#include "checkpoint/checkpoint.h"
#include "deletion/filter/filter.h"
#include "headers/headers.h"
#include "store/deletion_catch_up.h"
#include "store/expiry.h"
#include "store/old_headers.h"
#include "store/store.h"
#include "store/versions.h"
#include "support/crash_child.h"
#include "support/crash_image.h"
#include "support/events.h"
#include "support/fake_host.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_invariants.h"
#include "writer/writer.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DirImage;

constexpr uint64_t kMap = uint64_t{64} << 20;
// Low, so that versions are trimmed and their records removed.
constexpr uint64_t kHistoryMax = 3;
// Low, so that merge turns follow most batches.
constexpr uint64_t kMergeSlots = 150;
// Their writers sync them before renaming them into place: after a crash each
// is the old file or the new one. The deletion filter is such a file; its
// temporary file, like the headers file, is mixed page by page.
const std::set<std::string> kRenamedWhole = {"checkpoint", "deletions.bloom"};

// Which files the crash leaves mixed; the others are as they stood at the
// crash, every page written back.
enum class Mix { every_file, data_files, side_files };

const char* name_of(Mix m) {
  switch (m) {
    case Mix::every_file: return "every file mixed";
    case Mix::data_files: return "the data files mixed";
    case Mix::side_files: return "the side files mixed";
  }
  return "?";
}

// The files the store keeps beside LMDB.
bool side_file(const std::string& name) {
  return name == kHeadersFileName || name == kDeletionFilterFileName || name == "deletions.tmp";
}

bool data_file(const std::string& name) {
  return name == "data.mdb" || name == "lock.mdb" || name == "bodies/data.mdb" || name == "bodies/lock.mdb";
}

// The image the crash leaves when only the files `mix` names went out of
// order: the others count as synced in their later state.
DirImage crashed_image(const DirImage& synced, const DirImage& later, Mix mix, std::mt19937_64& rng,
                       test::CrashCounts& counts) {
  DirImage from = synced;
  std::set<std::string> names;
  for (const auto& [name, _] : synced) names.insert(name);
  for (const auto& [name, _] : later) names.insert(name);
  for (const std::string& name : names) {
    const bool whole = (mix == Mix::data_files && side_file(name)) || (mix == Mix::side_files && data_file(name));
    if (!whole) continue;
    from.erase(name);
    if (auto it = later.find(name); it != later.end()) from.emplace(name, it->second);
  }
  return test::crashed_image(from, later, kRenamedWhole, rng, counts);
}

StoreSettings settings() {
  StoreSettings s;
  s.history_max_versions = kHistoryMax;
  return s;
}

std::string hex_of(std::string_view bytes) {
  return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// ---------------------------------------------------------------------------
// What the fail points copy

// The database's files, and the commit of "main" their checkpoint file names.
struct Copy {
  DirImage files;
  uint64_t main_commit = 0;
};

// Shared with the writer and checkpoint threads through the fail-point hook.
struct Copier {
  std::mutex mu;
  fs::path dir;
  // The live store's environments while its threads may write; null while it
  // opens, when nothing else runs.
  std::atomic<Environments*> envs{nullptr};
  // Copy at every checkpoint's "checkpoint.synced".
  std::atomic<bool> copying{false};
  std::atomic<const char*> crash_at{nullptr};
  // The rest under mu.
  uint64_t crash_after = 0;
  uint64_t hits = 0;
  std::optional<Copy> synced;  // at the last checkpoint; kept as it was once the crash came
  std::optional<DirImage> crashed;
  std::string crashed_where;
};

Copier& copier() {
  static Copier c;
  return c;
}

bool same_file(const DirImage& a, const DirImage& b, const std::string& name) {
  auto x = a.find(name);
  auto y = b.find(name);
  if (x == a.end() || y == b.end()) return (x == a.end()) == (y == b.end());
  return x->second.size == y->second.size && x->second.pages == y->second.pages;
}

// Keeps the writer out of its next write transaction while the files are
// read, so that they are taken as of one moment: the writer thread and the
// records writer change the data and headers files only inside one. (The
// deletion filter's save, which may run outside, replaces its file whole by a
// rename.) At the writer's own fail points it needs nothing: the writer waits
// in them.
std::optional<Txn> hold_writes(Copier& c) {
  Environments* envs = c.envs.load();
  if (!envs) return std::nullopt;
  auto t = envs->begin_write_one(0);
  if (!t) {
    ADD_FAILURE() << "holding the writer off: " << t.error().message();
    return std::nullopt;
  }
  return std::move(t).value();
}

// With mu held.
void copy_synced(Copier& c) {
  Copy copy{test::capture_dir(c.dir), 0};
  auto it = copy.files.find("checkpoint");
  auto cp = it == copy.files.end() ? std::nullopt : decode_checkpoint(test::bytes_of(it->second));
  if (!cp || cp->entries.empty()) {
    ADD_FAILURE() << "no readable checkpoint file right after one was written";
    return;
  }
  copy.main_commit = cp->entries[0].txn_id;
  c.synced = std::move(copy);
}

// With mu held. False while a checkpoint file is in place that was not copied
// yet (its copy waits for the writer): the crash comes at the next chance.
bool take_crash(Copier& c, const char* where) {
  DirImage now = test::capture_dir(c.dir);
  if (!c.synced || !same_file(now, c.synced->files, "checkpoint")) return false;
  c.crashed = std::move(now);
  c.crashed_where = where;
  c.crash_at = nullptr;
  c.copying = false;
  return true;
}

bool writer_point(const char* where) {
  return std::strcmp(where, "txn.before_main_commit") == 0 || std::strcmp(where, "merge.before_commit") == 0;
}

// A fail point that answers 1, switching off what it guards: set only in the
// child that shows the probe notices.
std::atomic<const char*> g_switched_off{nullptr};

int on_fail_point(const char* where) {
  if (const char* off = g_switched_off.load(); off && std::strcmp(where, off) == 0) return 1;
  Copier& c = copier();
  const bool synced = c.copying.load() && std::strcmp(where, "checkpoint.synced") == 0;
  const char* crash = c.crash_at.load();
  const bool crash_here = crash && std::strcmp(where, crash) == 0;
  if (!synced && !crash_here) return 0;
  std::optional<Txn> hold;
  if (!writer_point(where)) hold = hold_writes(c);
  std::lock_guard l(c.mu);
  if (synced && c.copying) copy_synced(c);
  if (crash_here && c.crash_at.load() == crash && ++c.hits >= c.crash_after) (void)take_crash(c, where);
  return 0;
}

void arm_crash(const char* where, uint64_t after) {
  Copier& c = copier();
  std::lock_guard l(c.mu);
  c.hits = 0;
  c.crash_after = after;
  c.crash_at = where;
}

bool crashed() {
  Copier& c = copier();
  std::lock_guard l(c.mu);
  return c.crashed.has_value();
}

std::optional<uint64_t> synced_commit() {
  Copier& c = copier();
  std::lock_guard l(c.mu);
  if (!c.synced) return std::nullopt;
  return c.synced->main_commit;
}

// The crash now, from the test's thread.
void crash_now() {
  Copier& c = copier();
  for (int tries = 0; tries < 2000; ++tries) {
    {
      auto hold = hold_writes(c);
      std::lock_guard l(c.mu);
      if (c.crashed || take_crash(c, "idle")) return;
    }
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the files never stood still with their checkpoint copied";
}

// ---------------------------------------------------------------------------
// The events and what the store must hold

struct Ev {
  Bytes record;
  std::string id;  // 32 bytes
  std::array<uint8_t, 64> sig{};
  uint16_t kind = 0;
  size_t author = 0;
  std::optional<std::string> address;
  std::vector<std::string> names;  // the ids a deletion names
};

enum class State : uint8_t {
  unsent,   // never stored: held back, or lost in a crash
  stored,
  refused,  // answered "deleted": a stored deletion names it
  trimmed,  // an old version beyond the history limit
  lost,     // a version lost in a crash; never sent again, as newer ones follow
  hidden,   // stored, then named by a stored deletion: hidden from readers at once
};

struct Catalog {
  std::vector<Ev> evs;
  std::vector<Author> authors = std::vector<Author>(4);
  uint64_t clock = 1'700'000'000;
  // Far enough ahead that nothing expires while the test runs.
  uint32_t expires = unix_now() + 30 * 86400;

  size_t add(size_t author, uint16_t kind, TagList tags, std::string content) {
    Ev e;
    e.record = make_record(authors[author], kind, ++clock, std::move(tags), std::move(content));
    RecordView v = view_of(e.record);
    e.id.assign(reinterpret_cast<const char*>(v.id()), 32);
    std::memcpy(e.sig.data(), v.sig(), 64);
    e.kind = kind;
    e.author = author;
    e.address = Record::replaceable_address(v);
    evs.push_back(std::move(e));
    return evs.size() - 1;
  }
};

struct Model {
  std::vector<State> state;
  std::map<std::string, std::vector<size_t>> versions;  // stored versions per address, oldest first
  std::set<std::string> deleted;                        // ids a stored deletion names

  State of(size_t i) const { return i < state.size() ? state[i] : State::unsent; }
  void set(size_t i, State s) {
    if (i >= state.size()) state.resize(i + 1, State::unsent);
    state[i] = s;
  }

  // What writing event i answers, and its effect. Deletions refuse what they
  // name when it comes later, and hide what they name that is stored.
  int apply(const Catalog& cat, size_t i) {
    const Ev& e = cat.evs[i];
    if (of(i) == State::stored || of(i) == State::hidden) return InsertOutcome::duplicate;
    if (deleted.count(e.id)) {
      set(i, State::refused);
      return InsertOutcome::deleted;
    }
    set(i, State::stored);
    for (const auto& t : e.names) deleted.insert(t);
    // The test names only its author's notes.
    for (size_t j = 0; j < cat.evs.size() && !e.names.empty(); ++j)
      if (of(j) == State::stored && deleted.count(cat.evs[j].id)) set(j, State::hidden);
    if (e.address) {
      auto& v = versions[*e.address];
      v.push_back(i);
      // Every version is newer than the last, so the oldest go.
      while (v.size() > kHistoryMax) {
        set(v.front(), State::trimmed);
        v.erase(v.begin());
      }
    }
    return InsertOutcome::stored;
  }
};

struct Write {
  size_t ev = 0;
  int expect = 0;
};

// Makes or picks the next event to write and applies it to `m`.
Write next_write(std::mt19937_64& rng, Catalog& cat, Model& m) {
  const size_t author = rng() % cat.authors.size();
  std::vector<size_t> notes, mine, unsent, resend;
  for (size_t i = 0; i < cat.evs.size(); ++i) {
    const Ev& e = cat.evs[i];
    const State s = m.of(i);
    if (e.kind == 1 && s == State::stored) {
      notes.push_back(i);
      if (e.author == author) mine.push_back(i);
    }
    if (s == State::unsent && !e.address) unsent.push_back(i);
    if (s == State::stored || s == State::refused) resend.push_back(i);
  }
  auto pick = [&](const std::vector<size_t>& from) { return from[rng() % from.size()]; };
  auto write = [&](size_t i) { return Write{i, m.apply(cat, i)}; };
  const uint64_t r = rng() % 100;
  if (r < 36 || notes.empty()) {
    TagList tags = {{"t", "topic" + std::to_string(rng() % 5)}, {"p", cat.authors[rng() % 4].hex()}};
    if (rng() % 4 == 0) tags.push_back({"expiration", std::to_string(cat.expires)});
    return write(cat.add(author, 1, std::move(tags), "note " + std::to_string(rng())));
  }
  if (r < 50) {
    const Ev& target = cat.evs[pick(notes)];
    return write(cat.add(author, 7, {{"e", hex_of(target.id)}, {"p", cat.authors[target.author].hex()}}, "+"));
  }
  if (r < 72) {
    // A new version of one of the author's three addresses.
    const uint64_t which = rng() % 3;
    const std::string content = "version " + std::to_string(rng());
    if (which == 0) return write(cat.add(author, 0, {}, content));
    return write(cat.add(author, 30000, {{"d", which == 1 ? "friends" : "foes"}}, content));
  }
  if (r < 82) {
    // Some of the author's stored notes and, mostly, one held back: it must
    // be refused whenever it comes.
    std::vector<std::string> names;
    for (int k = 0; k < 2 && !mine.empty(); ++k) names.push_back(cat.evs[pick(mine)].id);
    if (names.empty() || rng() % 4 != 0) {
      const size_t held = cat.add(author, 1, {{"t", "held"}}, "held " + std::to_string(rng()));
      names.push_back(cat.evs[held].id);
    }
    TagList tags;
    for (const auto& t : names) tags.push_back({"e", hex_of(t)});
    const size_t d = cat.add(author, 5, std::move(tags), "");
    cat.evs[d].names = std::move(names);
    return write(d);
  }
  if (r < 90 && !unsent.empty()) return write(pick(unsent));
  if (!resend.empty()) return write(pick(resend));
  return write(cat.add(author, 1, {}, "note " + std::to_string(rng())));
}

// Whether each event is there: found by id, live, with its own signature.
std::vector<bool> presence(Store& store, const Catalog& cat, std::vector<std::string>& problems) {
  std::vector<bool> out(cat.evs.size(), false);
  auto txn = store.begin_read();
  if (!txn) {
    problems.push_back("begin_read: " + txn.error().message());
    return out;
  }
  for (size_t i = 0; i < cat.evs.size(); ++i) {
    auto got = store.get_by_id(*txn, reinterpret_cast<const uint8_t*>(cat.evs[i].id.data()));
    if (!got) {
      problems.push_back("get_by_id: " + got.error().message());
      return out;
    }
    if (*got && **got != cat.evs[i].sig) problems.push_back("event " + std::to_string(i) + " has another signature");
    out[i] = got->has_value();
  }
  return out;
}

// Every event against the model, and every address's current version.
std::vector<std::string> differences(Store& store, const Catalog& cat, const Model& m) {
  std::vector<std::string> problems;
  auto say = [&](std::string s) {
    if (problems.size() < 30) problems.push_back(std::move(s));
  };
  const std::vector<bool> there = presence(store, cat, problems);
  if (!problems.empty()) return problems;
  for (size_t i = 0; i < cat.evs.size(); ++i) {
    const bool want = m.of(i) == State::stored;
    if (want != there[i])
      say("event " + std::to_string(i) + " (kind " + std::to_string(cat.evs[i].kind) + ") is " +
          (there[i] ? "there, but should not be" : "missing") + " (state " + std::to_string(int(m.of(i))) + ")");
  }
  auto txn = store.begin_read();
  if (!txn) return {"begin_read: " + txn.error().message()};
  for (const auto& [address, v] : m.versions) {
    if (v.empty()) continue;
    const Ev& newest = cat.evs[v.back()];
    auto seq = current_version_of(store, *txn, address);
    if (!seq) return {"current_version_of: " + seq.error().message()};
    std::optional<RecordView> rec;
    if (*seq) {
      auto live = store.live_record(*txn, **seq);
      if (!live) return {"live_record: " + live.error().message()};
      rec = *live;
    }
    if (!rec || std::memcmp(rec->id(), newest.id.data(), 32) != 0)
      say("address " + hex_of(address).substr(0, 16) + "...: the current version is not event " +
          std::to_string(v.back()));
  }
  return problems;
}

// Every event a stored deletion names, and that is not stored itself, must be
// refused as deleted. Tried in one write transaction that is then dropped,
// so that nothing changes whatever the store answers.
std::vector<std::string> refusals(Store& store, const Catalog& cat, const Model& m) {
  std::vector<std::string> problems;
  auto begun = store.begin_write();
  if (!begun) return {"begin_write: " + begun.error().message()};
  WriteTxn w = std::move(begun).value();
  std::vector<uint64_t> removed;
  const uint32_t now = unix_now();
  for (size_t i = 0; i < cat.evs.size(); ++i) {
    // A hidden event is still stored (a duplicate) until the deletion worker removes it.
    if (m.of(i) == State::stored || m.of(i) == State::hidden || !m.deleted.count(cat.evs[i].id)) continue;
    const InsertOutcome o = store.insert(w, cat.evs[i].record, nullptr, now, removed);
    if (o.code != InsertOutcome::deleted && problems.size() < 30)
      problems.push_back("event " + std::to_string(i) + ", named by a stored deletion, is answered " +
                         std::to_string(o.code) + ", not deleted (filter " +
                         (store.deletions().filter()->ready() ? "ready" : "not ready") + ", from " +
                         std::to_string(store.deletions().filter_from()) + ")");
  }
  return problems;
}

// ---------------------------------------------------------------------------
// The live store and its writer

class Live {
 public:
  explicit Live(std::shared_ptr<Store> store) : store_(std::move(store)) {
    // As the relay does: the filter catches up beside the writes when it must.
    catch_up_ = std::thread(catch_up_deletion_filter, store_);
    start();
  }
  ~Live() {
    stop();
    if (catch_up_.joinable()) catch_up_.join();
  }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // Its stop merges everything, saves the deletion filter and checkpoints.
  void restart() {
    stop();
    start();
  }

  void send(size_t pos, const Bytes& record) {
    {
      std::lock_guard l(mu_);
      if (answers_.size() <= pos) answers_.resize(pos + 1);
    }
    writer_->send_write(std::make_shared<const std::string>(record), WriteReply([this, pos](WriteResult r) {
                          std::lock_guard l(mu_);
                          Answer& a = answers_[pos];
                          a.got = true;
                          if (r) a.code = r->code;
                          else a.error = r.error().message();
                          ++answered_;
                          cv_.notify_all();
                        }));
  }
  void wait_answers(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return answered_ >= n; });
  }

  struct Answer {
    bool got = false;
    int code = -1;
    std::string error;
  };
  std::vector<Answer> answers() {
    std::lock_guard l(mu_);
    return answers_;
  }

  // The last commit of "main" a reader sees now.
  uint64_t main_commit() const {
    Txn txn = must(store_->begin_read());
    return mdb_txn_id(txn.raw(0));
  }

 private:
  void start() {
    auto [w, rx] = Writer::channel(store_);
    writer_.emplace(std::move(w));
    WriterContext ctx;
    ctx.store = store_;
    ctx.requests = std::move(rx);
    ctx.limits.batch_merge_slots = kMergeSlots;
    join_ = std::make_unique<WriterJoin>();
    must(Writer::start(std::move(ctx), *join_));
  }
  void stop() {
    if (!writer_) return;
    Writer::stop(*writer_, *join_);
    writer_.reset();
    join_.reset();
  }

  std::shared_ptr<Store> store_;
  std::optional<Writer> writer_;
  std::unique_ptr<WriterJoin> join_;
  std::thread catch_up_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  size_t answered_ = 0;
};

// ---------------------------------------------------------------------------
// Rounds

// Which checkpoint the crash falls back to.
enum class Checkpoint {
  at_open,     // the one opening takes
  by_timer,    // one the writer begins a second or more after the last
  by_restart,  // the writer's last, as it stops
};

enum class Crash {
  mid_batch,          // at a commit of "main" after "bodies" committed
  merge,              // before a merge turn's commit
  second_checkpoint,  // a later checkpoint synced the environments, its file not yet renamed
  writer_restart,     // the stopping writer saved the deletion filter, its checkpoint not yet renamed
  idle,               // the writer waiting, a later checkpoint begun just before or not
};

struct Scenario {
  Checkpoint checkpoint;
  Crash crash;
};

// In this order, so that each crash follows the restores of the ones before:
// the second round's leaves a deletion filter file saved after the checkpoint
// put back (with the side files as they stood, every time), and the third's
// deletions take the seqs handed out again. The fourth falls back to its
// opening's checkpoint with every file mixed, after an opening that made the
// headers file afresh.
constexpr Scenario kScenarios[] = {
    {Checkpoint::by_timer, Crash::mid_batch},         {Checkpoint::at_open, Crash::writer_restart},
    {Checkpoint::by_timer, Crash::idle},              {Checkpoint::at_open, Crash::idle},
    {Checkpoint::by_timer, Crash::second_checkpoint}, {Checkpoint::by_restart, Crash::merge},
    {Checkpoint::by_restart, Crash::mid_batch},       {Checkpoint::at_open, Crash::merge},
};

const char* name_of(Checkpoint c) {
  switch (c) {
    case Checkpoint::at_open: return "the opening's checkpoint";
    case Checkpoint::by_timer: return "a timed checkpoint";
    case Checkpoint::by_restart: return "a writer restart's checkpoint";
  }
  return "?";
}

const char* name_of(Crash c) {
  switch (c) {
    case Crash::mid_batch: return "between the environments' commits";
    case Crash::merge: return "before a merge turn's commit";
    case Crash::second_checkpoint: return "before a later checkpoint's rename";
    case Crash::writer_restart: return "in a writer's stop, before its checkpoint's rename";
    case Crash::idle: return "with the writer waiting";
  }
  return "?";
}

// What one live round did.
struct RoundWrites {
  std::vector<Write> writes;
  // After each burst: the writes sent so far, all answered, and the commit of
  // "main" a reader saw then.
  std::vector<std::pair<size_t, uint64_t>> marks;
  std::vector<Live::Answer> answers;
};

class PowerLoss {
 public:
  PowerLoss(uint64_t seed, fs::path root) : rng_(seed), root_(std::move(root)) {}

  std::shared_ptr<Store> open(const fs::path& dir, bool copy_its_checkpoint) {
    Copier& c = copier();
    {
      std::lock_guard l(c.mu);
      c.dir = dir;
      c.synced.reset();
      c.crashed.reset();
      c.copying = copy_its_checkpoint;
    }
    FakeHost host("boot-" + std::to_string(++boots_));
    auto s = Store::open(dir.string(), kMap, settings(), Store::OpenMode::writable, host);
    if (!s) {
      ADD_FAILURE() << "opening " << dir << ": " << s.error().message();
      return nullptr;
    }
    return std::move(s).value();
  }

  // Reopens with the boot id of the last opening: no crash in between.
  std::shared_ptr<Store> reopen_same_boot(const fs::path& dir, bool copy_its_checkpoint) {
    --boots_;
    return open(dir, copy_its_checkpoint);
  }

  // Writes, checkpoints and crashes on the store, then closes it and puts
  // the image the crash left in its place.
  RoundWrites live_round(std::shared_ptr<Store> store, const Scenario& sc, Mix mix, test::CrashCounts& counts,
                         std::string& crashed_where, uint64_t& synced_at) {
    Copier& c = copier();
    RoundWrites rw;
    Model predicted = model_;
    const auto opened = Clock::now();
    c.envs = store->envs.get();
    {
      Live live(store);
      auto burst = [&](size_t n) {
        for (size_t k = 0; k < n; ++k) {
          rw.writes.push_back(next_write(rng_, cat_, predicted));
          live.send(rw.writes.size() - 1, cat_.evs[rw.writes.back().ev].record);
        }
        live.wait_answers(rw.writes.size());
        rw.marks.emplace_back(rw.writes.size(), live.main_commit());
      };
      auto bursts = [&](size_t writes) {
        while (writes > 0) {
          const size_t n = std::min<size_t>(writes, 1 + rng_() % 30);
          burst(n);
          writes -= n;
        }
      };
      // Trickles writes until `done`: timed checkpoints come a second apart.
      auto trickle_until = [&](auto done, const char* what) {
        const auto give_up = Clock::now() + 30s;
        while (!done()) {
          if (Clock::now() > give_up) {
            ADD_FAILURE() << "waited in vain for " << what;
            return;
          }
          burst(1 + rng_() % 3);
          std::this_thread::sleep_for(40ms);
        }
      };

      // Every event a stored deletion names comes again: still refused.
      for (size_t i = 0; i < cat_.evs.size(); ++i) {
        const State s = predicted.of(i);
        if ((s == State::unsent || s == State::refused) && predicted.deleted.count(cat_.evs[i].id)) {
          rw.writes.push_back({i, predicted.apply(cat_, i)});
          live.send(rw.writes.size() - 1, cat_.evs[i].record);
        }
      }
      bursts(30 + rng_() % 90);

      const uint64_t before = rw.marks.back().second;
      switch (sc.checkpoint) {
        case Checkpoint::at_open: break;
        case Checkpoint::by_timer:
          std::this_thread::sleep_until(opened + 1s);
          trickle_until([&] { return synced_commit().value_or(0) >= before; }, "a timed checkpoint");
          break;
        case Checkpoint::by_restart:
          live.restart();
          EXPECT_GE(synced_commit().value_or(0), before) << "the writer's stop took no checkpoint";
          break;
      }

      if (sc.crash == Crash::mid_batch) arm_crash("txn.before_main_commit", 1 + rng_() % 8);
      if (sc.crash == Crash::merge) arm_crash("merge.before_commit", 1 + rng_() % 3);
      bursts(30 + rng_() % 90);

      switch (sc.crash) {
        case Crash::mid_batch:
        case Crash::merge:
          for (int k = 0; k < 10 && !crashed(); ++k) burst(10);
          break;
        case Crash::second_checkpoint:
          arm_crash("checkpoint.before_rename", 1);
          trickle_until(crashed, "a second checkpoint");
          break;
        case Crash::writer_restart:
          arm_crash("checkpoint.before_rename", 1);
          live.restart();
          break;
        case Crash::idle:
          if (rng_() % 2) {
            const auto until = Clock::now() + 1100ms;
            while (Clock::now() < until) {
              burst(1);
              std::this_thread::sleep_for(40ms);
            }
          }
          break;
      }
      // Where no fail point took it (the writer's were not reached as often
      // as asked), the crash comes now, with the writer waiting.
      if (!crashed()) crash_now();
      rw.answers = live.answers();
    }
    c.envs = nullptr;
    EXPECT_EQ(store.use_count(), 1) << "the store outlives its round";
    store.reset();

    std::lock_guard l(c.mu);
    c.crash_at = nullptr;
    c.copying = false;
    if (!c.crashed || !c.synced) {
      ADD_FAILURE() << "no crash was taken";
      return rw;
    }
    crashed_where = c.crashed_where;
    synced_at = c.synced->main_commit;
    test::write_dir(crashed_image(c.synced->files, *c.crashed, mix, rng_, counts), c.dir);
    return rw;
  }

  // The model after the writes that landed in the image the crash left.
  // Fails the test when the image holds anything else.
  void settle(Store& store, const RoundWrites& rw, uint64_t synced_at, size_t& landed, size_t& promised) {
    std::vector<std::string> problems;
    const std::vector<bool> there = presence(store, cat_, problems);
    ASSERT_TRUE(problems.empty()) << describe_store_problems(problems);
    size_t found = 0;
    for (size_t j = 0; j < rw.writes.size(); ++j)
      if (rw.writes[j].expect == InsertOutcome::stored && there[rw.writes[j].ev]) found = j + 1;
    promised = 0;
    for (const auto& [writes, commit] : rw.marks)
      if (commit <= synced_at) promised = std::max(promised, writes);
    landed = std::max(found, promised);
    for (size_t j = 0; j < landed; ++j) (void)model_.apply(cat_, rw.writes[j].ev);
    // Versions that never landed are never sent again: newer ones follow.
    for (size_t j = landed; j < rw.writes.size(); ++j) {
      const size_t ev = rw.writes[j].ev;
      if (rw.writes[j].expect == InsertOutcome::stored && cat_.evs[ev].address) model_.set(ev, State::lost);
    }
  }

  // `catch_up`: also once the deletion filter has caught up with the stored
  // deletions, which leaves no catching up to the next round's writes.
  void check(Store& store, const std::string& when, bool catch_up) {
    SCOPED_TRACE(when);
    auto problems = differences(store, cat_, model_);
    ASSERT_TRUE(problems.empty()) << describe_store_problems(problems);
    ASSERT_STORE_OK(store);
    problems = refusals(store, cat_, model_);
    ASSERT_TRUE(problems.empty()) << "as the store opened:\n" << describe_store_problems(problems);
    if (!catch_up) return;
    auto drained = drain_deletion_kinds(store);
    ASSERT_TRUE(drained) << drained.error().message();
    problems = refusals(store, cat_, model_);
    ASSERT_TRUE(problems.empty()) << "once the deletion filter caught up:\n" << describe_store_problems(problems);
  }

  void run(int rounds, Clock::duration budget);

 private:
  std::mt19937_64 rng_;
  fs::path root_;
  Catalog cat_;
  Model model_;
  int boots_ = 0;
};

void PowerLoss::run(int rounds, Clock::duration budget) {
  const auto began = Clock::now();
  const fs::path dir = root_ / "db";
  std::shared_ptr<Store> store = open(dir, true);
  ASSERT_TRUE(store);
  for (int round = 1;; ++round) {
    const Scenario sc = kScenarios[(round - 1) % std::size(kScenarios)];
    // The second round's keeps the side files as they stood (see kScenarios).
    constexpr Mix kMixes[] = {Mix::every_file, Mix::data_files, Mix::side_files};
    const Mix mix = kMixes[(round - 1) % std::size(kMixes)];
    SCOPED_TRACE("round " + std::to_string(round) + ": " + name_of(sc.checkpoint) + ", crash " + name_of(sc.crash) +
                 ", " + name_of(mix));
    const auto round_began = Clock::now();
    test::CrashCounts counts;
    std::string where;
    uint64_t synced_at = 0;
    RoundWrites rw = live_round(std::move(store), sc, mix, counts, where, synced_at);
    if (::testing::Test::HasFailure()) return;

    // The live store answered as predicted, crash or not.
    ASSERT_EQ(rw.answers.size(), rw.writes.size());
    for (size_t j = 0; j < rw.writes.size(); ++j) {
      const Live::Answer& a = rw.answers[j];
      const Ev& e = cat_.evs[rw.writes[j].ev];
      ASSERT_TRUE(a.got && a.error.empty()) << "write " << j << " failed: " << a.error;
      ASSERT_EQ(a.code, rw.writes[j].expect) << "write " << j << " (event " << rw.writes[j].ev << ", kind "
                                             << e.kind << ")";
    }

    store = open(dir, false);
    ASSERT_TRUE(store);
    size_t landed = 0, promised = 0;
    settle(*store, rw, synced_at, landed, promised);
    if (::testing::Test::HasFailure()) return;
    check(*store, "after the crash", true);
    if (::testing::Test::HasFailure()) return;
    std::printf("round %d: %s, crash %s (at %s), %s; %zu writes, %zu answered before the checkpoint, %zu landed; "
                "%llu pages changed, %llu of them kept new, %llu files made, replaced or removed; %.1fs\n",
                round, name_of(sc.checkpoint), name_of(sc.crash), where.c_str(), name_of(mix), rw.writes.size(),
                promised, landed,
                static_cast<unsigned long long>(counts.pages_changed),
                static_cast<unsigned long long>(counts.pages_new), static_cast<unsigned long long>(counts.files_odd),
                std::chrono::duration<double>(Clock::now() - round_began).count());

    const bool last = round >= rounds || Clock::now() - began > budget;
    store.reset();
    // Now and then without a headers file, as when the database comes from a
    // version that kept none or the file was lost: the next round's writer
    // files every header again while the crash may come. Always before the
    // fourth round (see kScenarios): the headers filed after the checkpoint it
    // falls back to may be torn across two pages.
    if (round == 3 || rng_() % 3 == 0) {
      fs::remove(dir / std::string(kHeadersFileName));
      std::printf("round %d: opened again without a headers file\n", round);
    }
    // A second opening: after a restart, or after the machine went down again
    // right away.
    store = rng_() % 2 ? reopen_same_boot(dir, !last) : open(dir, !last);
    ASSERT_TRUE(store);
    check(*store, "opened again", rng_() % 2 == 0);
    if (::testing::Test::HasFailure() || last) return;
  }
}

constexpr int kRounds = 6;
constexpr auto kBudget = 25s;

TEST(PowerLoss, WhatACheckpointHeldSurvivesAndNothingHalfStoredIsVisible) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  std::printf("power loss test seed %llu\n", static_cast<unsigned long long>(seed));
  ScratchDir tmp;
  fail_point_hook().store(&on_fail_point);
  PowerLoss(seed, tmp.path()).run(kRounds, kBudget);
  fail_point_hook().store(nullptr);
}

// ---------------------------------------------------------------------------
// The probe's own strength

constexpr const char* kChildEnv = "KAVRO_POWER_LOSS_CHILD";

// In the child: the first failure, on fd 3.
class FirstFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed() || told_) return;
    told_ = true;
    std::string what = r.summary();
    for (char& ch : what)
      if (ch == '\n') ch = ' ';
    test::child_write_all(3, "failed: " + what.substr(0, 600) + "\n");
  }

 private:
  bool told_ = false;
};

// Orders: the seed, then the fail point to switch off.
KAVRO_CHILD_TEST(PowerLossChild, Probe, kChildEnv) {
  std::istringstream in(std::getenv(kChildEnv));
  uint64_t seed = 0;
  std::string off;
  in >> seed >> off;
  static const std::string switched_off = off;
  g_switched_off = switched_off.c_str();
  ::testing::UnitTest::GetInstance()->listeners().Append(new FirstFailure);
  ScratchDir tmp;
  fail_point_hook().store(&on_fail_point);
  // Every round, however slow the machine: the rounds' order decides when
  // the first failure may come.
  PowerLoss(seed, tmp.path()).run(kRounds, 150s);
  fail_point_hook().store(nullptr);
  if (!::testing::Test::HasFailure()) test::child_write_all(3, "passed\n");
}

// What the probe came to with the fail point `off` switched off, in a child:
// its first failure, "passed", or how the child ended without a word.
std::string probe_with(uint64_t seed, const std::string& off) {
  test::Spawned child = test::spawn_self("PowerLossChild.Probe", kChildEnv, std::to_string(seed) + " " + off);
  if (child.pid < 0) return "not started: " + child.error;
  const auto deadline = Clock::now() + 240s;
  std::string said;
  bool killed = false;
  for (;;) {
    if (!killed && Clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      killed = true;
    }
    pollfd p{child.read_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(child.read_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    said.append(chunk, static_cast<size_t>(got));
  }
  ::close(child.read_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (!said.empty()) return said.substr(0, said.find('\n'));
  if (killed) return "killed at its deadline";
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended with status " + std::to_string(WEXITSTATUS(status)) + ", saying nothing";
}

// The probe notices when what it tests is switched off: the restore, so that
// the data files open as the crash mixed them; or what opening does with the
// side files after a restore, so that a deletion filter saved after the
// checkpoint vouches for seqs handed out again.
TEST(PowerLoss, TheProbeFailsWhenTheRestoreOrTheDiscardingOfTheSideFilesIsSwitchedOff) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  const std::vector<std::string> offs = {"checkpoint.skip_restore", "open.keep_side_files"};
  // Side by side: each child takes several rounds' time.
  std::vector<std::future<std::string>> outcomes;
  for (const std::string& off : offs) outcomes.push_back(std::async(std::launch::async, probe_with, seed, off));
  for (size_t i = 0; i < offs.size(); ++i) {
    const std::string& off = offs[i];
    const std::string outcome = outcomes[i].get();
    std::printf("with %s switched off the probe says: %s\n", off.c_str(), outcome.c_str());
    EXPECT_NE(outcome, "passed") << off;
    EXPECT_EQ(outcome.rfind("not started", 0), std::string::npos) << outcome;
  }
}

InsertOutcome insert(Store& store, const Bytes& record) {
  WriteTxn w = must(store.begin_write());
  std::vector<uint64_t> removed;
  InsertOutcome o = store.insert(w, record, nullptr, unix_now(), removed);
  must(w.commit());
  return o;
}

// After the machine went down, opening puts the checkpoint back, and the seqs
// after it are handed out again, to other events. A deletion filter file saved
// after that checkpoint vouches for those seqs all the same: once a deletion
// has taken one of them, no later opening may trust the file for it.
TEST(PowerLoss, ADeletionStoredAfterARestoreStillRefusesWhatItNamesAfterTheNextOpening) {
  ScratchDir tmp;
  const std::string dir = (tmp.path() / "db").string();
  FakeHost host("boot-A");
  auto open = [&] { return must(Store::open(dir, kMap, {}, Store::OpenMode::writable, host)); };
  Author a;
  const Bytes held = make_record(a, 1, 1'700'000'100, {}, "deleted before it comes");
  const std::string held_id(reinterpret_cast<const char*>(view_of(held).id()), 32);
  const Bytes deletion = make_record(a, 5, 1'700'000'200, {{"e", hex_of(held_id)}});
  // The store's id is in the checkpoints from here on: the filter file is
  // this database's.
  must(open()->close());
  {
    auto store = open();
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(insert(*store, make_record(a, 1, 1'700'000'000 + i, {}, "note")).code, InsertOutcome::stored);
    // As a stopping writer saves it just before its last checkpoint, which
    // the machine going down then cuts short.
    save_deletion_filter(*store->deletions().filter(), dir + "/deletions.bloom", 11);
  }
  host.boot = "boot-B";
  {
    auto store = open();
    const InsertOutcome o = insert(*store, deletion);
    EXPECT_EQ(o.code, InsertOutcome::stored);
    EXPECT_EQ(o.seq, 1u) << "the checkpoint taken as the store opened was not put back";
  }  // gone without saving the filter, as when killed
  auto store = open();
  EXPECT_EQ(insert(*store, held).code, InsertOutcome::deleted);
  EXPECT_STORE_OK(store);
}

// The headers file is not covered by the checkpoint: whatever it holds after
// a restore may stem from writes the restore took back. Here a slot holds
// another event's header, as a page written after the checkpoint could. The
// restore discards the file and opening files every header again from the
// records; a plain restart keeps the file.
TEST(PowerLoss, AfterARestoreTheHeadersAreFiledAgainFromTheRestoredRecords) {
  ScratchDir tmp;
  const std::string dir = (tmp.path() / "db").string();
  FakeHost host("boot-A");
  auto open = [&] { return must(Store::open(dir, kMap, {}, Store::OpenMode::writable, host)); };
  Author a;
  const Bytes first = make_record(a, 1, 1'700'000'100, {}, "first");
  const Bytes second = make_record(a, 1, 1'700'000'200, {}, "second");
  uint64_t seq = 0;
  {
    auto store = open();
    seq = insert(*store, first).seq;
    EXPECT_EQ(insert(*store, second).code, InsertOutcome::stored);
    must(store->close());
    ASSERT_TRUE(store->side_files().headers());
    must(store->side_files().headers()->write(seq, *Header::of_record(second)));
  }  // gone without a checkpoint
  host.boot = "boot-B";
  {
    auto store = open();
    EXPECT_FALSE(store->side_files().headers_filed()) << "the headers file written after the checkpoint was kept";
    EXPECT_STORE_OK(store);
    while (must(file_old_headers(*store))) {
    }
    ASSERT_TRUE(store->side_files().headers());
    EXPECT_EQ(store->side_files().headers()->read(seq), Header::of_record(first));
    EXPECT_STORE_OK(store);
    must(store->close());
  }
  auto store = open();
  EXPECT_TRUE(store->side_files().headers_filed()) << "a restart without a restore made the headers file again";
  EXPECT_EQ(store->side_files().headers()->read(seq), Header::of_record(first));
}

// A headers file made afresh (the old one lost) is filed from the records
// after the opening's checkpoint. When the machine goes down during the
// filing, a slot across two pages may have reached the disk with one of
// them; the restored database never began that filing, and would take the
// file as filed.
TEST(PowerLoss, AHeaderFiledAfterTheCheckpointIsNotReadTornAfterARestore) {
  constexpr uint64_t kSeq = 56;  // bytes 4032 to 4103 of the file, its guard in the first page
  static_assert(kSeq * kHeaderSize < test::kImagePage && (kSeq + 1) * kHeaderSize > test::kImagePage);
  ScratchDir tmp;
  const fs::path dir = tmp.path() / "db";
  const fs::path headers = dir / std::string(kHeadersFileName);
  FakeHost host("boot-A");
  auto open = [&] { return must(Store::open(dir.string(), kMap, {}, Store::OpenMode::writable, host)); };
  Author a;
  {
    auto store = open();
    for (uint64_t i = 1; i <= kSeq; ++i) insert(*store, make_record(a, 1, 1'700'000'000 + i, {}, "note"));
    must(store->close());
  }
  fs::remove(headers);
  DirImage synced, later;
  {
    auto store = open();
    ASSERT_FALSE(store->side_files().headers_filed());
    synced = test::capture_dir(dir);
    while (must(file_old_headers(*store))) {
    }
    later = test::capture_dir(dir);
  }  // gone without a checkpoint
  DirImage image = later;
  test::FileImage& file = image.at(std::string(kHeadersFileName));
  const test::FileImage& before = synced.at(std::string(kHeadersFileName));
  file.pages.erase(1);
  if (auto it = before.pages.find(1); it != before.pages.end()) file.pages.insert(*it);
  test::write_dir(image, dir);
  host.boot = "boot-B";
  auto store = open();
  EXPECT_STORE_OK(store);
}

// A header slot is 72 bytes, so some straddle two pages of the headers file.
// Clearing one after a checkpoint (its event's record removed) and crashing
// may leave either page on disk; once the checkpoint is put back the event
// is there again, and its slot must read as its header or as none.
TEST(PowerLoss, AClearedHeaderAcrossTwoPagesReadsWholeOrNotAtAllAfterARestore) {
  constexpr uint64_t kSeq = 56;  // bytes 4032 to 4103 of the file
  static_assert(kSeq * kHeaderSize < test::kImagePage && (kSeq + 1) * kHeaderSize > test::kImagePage);
  ScratchDir tmp;
  const fs::path dir = tmp.path() / "db";
  FakeHost host("boot-A");
  StoreSettings one_version;
  one_version.history_max_versions = 1;
  auto open = [&] { return must(Store::open(dir.string(), kMap, one_version, Store::OpenMode::writable, host)); };
  Author a;
  const Bytes first = make_record(a, 0, 1'700'000'100, {}, "first profile");
  const Bytes second = make_record(a, 0, 1'700'000'200, {}, "second profile");
  const std::string address = *Record::replaceable_address(view_of(first));
  DirImage synced, later;
  {
    auto store = open();
    for (uint64_t i = 1; i < kSeq; ++i) insert(*store, make_record(a, 1, 1'700'000'000 + i, {}, "note"));
    ASSERT_EQ(insert(*store, first).seq, kSeq);
    must(store->close());
    synced = test::capture_dir(dir);
    // The second version trims the first; its record goes and its header is cleared.
    ASSERT_EQ(insert(*store, second).code, InsertOutcome::stored);
    EXPECT_GE(must(remove_records_turn(*store)), 1u);
    later = test::capture_dir(dir);
  }
  const uint64_t page = kSeq * kHeaderSize / test::kImagePage;
  for (int mix = 0; mix < 4; ++mix) {
    SCOPED_TRACE("page " + std::to_string(page) + (mix & 1 ? " new" : " old") + ", the next" +
                 (mix & 2 ? " new" : " old"));
    DirImage image = later;
    test::FileImage& headers = image.at(std::string(kHeadersFileName));
    for (uint64_t p : {page, page + 1}) {
      const bool take_new = mix & (p == page ? 1 : 2);
      const test::FileImage& from = take_new ? later.at(std::string(kHeadersFileName))
                                             : synced.at(std::string(kHeadersFileName));
      headers.pages.erase(p);
      if (auto it = from.pages.find(p); it != from.pages.end()) headers.pages.insert(*it);
    }
    test::write_dir(image, dir);
    host.boot = "boot-B" + std::to_string(mix);
    auto store = open();
    Txn txn = must(store->begin_read());
    EXPECT_EQ(must(current_version_of(*store, txn, address)), kSeq) << "the checkpoint was not put back";
    EXPECT_STORE_OK(store);
  }
}

}  // namespace
}  // namespace kavro
