// kill -9 of a relay's writer: a child (this binary, re-executed) opens the
// store, starts the writer thread and sends it events in bursts (notes with
// tags, some large, reactions, profiles and lists with many versions,
// deletions, and resends), reporting each answer on a pipe as it arrives. It
// is killed at a random moment, after a number of answers, or on the N-th
// pass of a fail point: between the environments' commits, in a merge turn,
// between the steps of opening, before a checkpoint's rename or a deletion
// filter's. Before that, a few commits of "main" fail and the child goes on:
// a failed batch is retried one event at a time. The parent keeps a model of
// what the store must hold, reopens a copy of the database and checks every
// event against it, then merges everything and reopens again.
//
// Also: a reader killed while it holds a read transaction must not keep the
// writer from reusing pages once the reader-table watchdog has run.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "deletion/filter/filter.h"
#include "reads/reads.h"
#include "store/deletion_catch_up.h"
#include "store/store.h"
#include "support/crash_child.h"
#include "support/events.h"
#include "support/fake_host.h"
#include "support/process.h"
#include "support/seed.h"
#include "support/store_invariants.h"
#include "tables/tables.h"
#include "writer/batch.h"
#include "writer/writer.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using test::hex;
using test::unhex;

constexpr const char* kChildEnv = "KAVRO_WRITER_CRASH_CHILD";
constexpr const char* kReaderEnv = "KAVRO_STALE_READER_CHILD";
constexpr const char* kChildName = "writer crash child";  // what its complaints begin with
constexpr uint64_t kMap = uint64_t{64} << 20;
// Child and parent share one boot: a kill is not a crash of the machine, so
// the checkpoint must never be put back.
constexpr const char* kBoot = "writer-crash-boot";
// Low, so that merge turns follow most batches.
constexpr uint64_t kMergeSlots = 300;

FakeHost& host() {
  static FakeHost h{std::string(kBoot)};
  return h;
}

StoreSettings settings_with(uint64_t history_max) {
  StoreSettings s;
  s.history_max_versions = history_max;
  return s;
}

// ---------------------------------------------------------------------------
// The child

enum class Kill : int {
  main_commit = 0,  // on the N-th "txn.before_main_commit": "bodies" committed, "main" not
  merge = 1,        // on the N-th "merge.before_commit"
  opening = 2,      // on the N-th "open.step", between the steps of opening
  checkpoint = 3,   // on the N-th "checkpoint.before_rename" after opening
  filter_save = 4,  // on the N-th "filter.before_rename"
  after_acks = 5,   // by the parent, shortly after the N-th answer
  after_time = 6,   // by the parent, N microseconds after the start
  unanswered = 7,   // in the reply to write N: its batch committed, its answer not sent
};
constexpr int kKillModes = 8;

const char* fail_point_of(Kill k) {
  switch (k) {
    case Kill::main_commit: return "txn.before_main_commit";
    case Kill::merge: return "merge.before_commit";
    case Kill::opening: return "open.step";
    case Kill::checkpoint: return "checkpoint.before_rename";
    case Kill::filter_save: return "filter.before_rename";
    default: return nullptr;
  }
}

const char* g_kill_where = nullptr;
uint64_t g_kill_after = 0;
std::atomic<uint64_t> g_hits{0};
// Once open: the passes of "txn.before_main_commit", counted from 1, that
// fail with EIO, each told to the parent on `g_fd` as "X".
std::atomic<bool> g_failing{false};
uint64_t g_fail_from = 0, g_fail_count = 0;
std::atomic<uint64_t> g_commit_hits{0};
int g_fd = -1;

int child_hook(const char* where) {
  if (g_kill_where && std::strcmp(where, g_kill_where) == 0 && ++g_hits == g_kill_after) raise(SIGKILL);
  if (g_failing.load() && std::strcmp(where, "txn.before_main_commit") == 0) {
    const uint64_t hit = ++g_commit_hits;
    if (hit >= g_fail_from && hit < g_fail_from + g_fail_count) {
      test::child_write_all(g_fd, "X\n");
      return EIO;
    }
  }
  return 0;
}

// The plan file, one step a line: "E <position> <record in hex>" sends a
// write, "B" waits for the answers to everything sent, "S" stops the writer
// (its stop sequence merges, saves the deletion filter and checkpoints) and
// starts a new one.
void run_child(const std::string& spec) {
  int fd = 0, mode = 0;
  unsigned long long n = 0, history_max = 0, fail_from = 0, fail_count = 0;
  char plan_path[4096] = {}, dir[4096] = {};
  if (std::sscanf(spec.c_str(), "%d %d %llu %llu %llu %llu %4095s %4095s", &fd, &mode, &n, &history_max,
                  &fail_from, &fail_count, plan_path, dir) != 8)
    test::child_fail(kChildName, "bad spec " + spec);
  g_fd = fd;
  g_fail_from = fail_from;
  g_fail_count = fail_count;
  std::vector<std::string> plan;
  {
    std::ifstream in(plan_path);
    for (std::string line; std::getline(in, line);) plan.push_back(line);
  }

  const Kill kill = static_cast<Kill>(mode);
  g_kill_where = fail_point_of(kill);
  g_kill_after = n;
  if (kill == Kill::opening) fail_point_hook().store(&child_hook);

  auto opened = Store::open(dir, kMap, settings_with(history_max), Store::OpenMode::writable, host());
  if (!opened) test::child_fail(kChildName, "open: " + opened.error().message());
  std::shared_ptr<Store> store = std::move(opened).value();
  // As the relay does: the filter catches up on a thread of its own while writes go on.
  std::thread catch_up;
  if (!store->deletions().filter()->ready()) catch_up = std::thread(catch_up_deletion_filter, store);
  test::child_write_all(fd, "O\n");
  if (kill != Kill::opening) fail_point_hook().store(&child_hook);
  g_failing = true;

  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t count = 0;
  };
  auto answers = std::make_shared<Answers>();
  uint64_t sent = 0;

  std::optional<Writer> writer;
  std::unique_ptr<WriterJoin> join;
  auto start_writer = [&] {
    auto [w, rx] = Writer::channel(store);
    writer.emplace(std::move(w));
    WriterContext ctx;
    ctx.store = store;
    ctx.requests = std::move(rx);
    ctx.limits.batch_merge_slots = kMergeSlots;
    join = std::make_unique<WriterJoin>();
    if (auto st = Writer::start(std::move(ctx), *join); !st)
      test::child_fail(kChildName, "start: " + st.error().message());
  };
  auto stop_writer = [&] {
    Writer::stop(*writer, *join);
    writer.reset();
    join.reset();
  };

  start_writer();
  for (const std::string& line : plan) {
    if (line == "B") {
      std::unique_lock l(answers->mu);
      answers->cv.wait(l, [&] { return answers->count == sent; });
    } else if (line == "S") {
      stop_writer();
      start_writer();
    } else if (line.size() > 2 && line[0] == 'E') {
      size_t sp = line.find(' ', 2);
      const std::string pos = line.substr(2, sp - 2);
      auto record = std::make_shared<const std::string>(unhex(line.substr(sp + 1)));
      ++sent;
      const bool last = kill == Kill::unanswered && std::stoull(pos) == n;
      writer->send_write(std::move(record), WriteReply([fd, pos, answers, last](WriteResult r) {
                           if (last) raise(SIGKILL);
                           std::string out;
                           if (r) {
                             out = "A " + pos + " " + std::to_string(static_cast<int>(r->code)) + " " +
                                   std::to_string(r->seq) + "\n";
                           } else {
                             std::string msg = r.error().message();
                             std::replace(msg.begin(), msg.end(), '\n', ' ');
                             out = "F " + pos + " " + msg.substr(0, 1000) + "\n";
                           }
                           test::child_write_all(fd, out);
                           std::lock_guard l(answers->mu);
                           ++answers->count;
                           answers->cv.notify_all();
                         }));
    } else {
      test::child_fail(kChildName, "bad plan line " + line);
    }
  }
  stop_writer();
  if (catch_up.joinable()) catch_up.join();
  fail_point_hook().store(nullptr);
  test::child_write_all(fd, "D\n");
}

// Re-executed by the parent with its orders in the environment.
KAVRO_CHILD_TEST(WriterCrashChild, Writes, kChildEnv) { run_child(std::getenv(kChildEnv)); }

// ---------------------------------------------------------------------------
// The parent's model

enum class State : uint8_t {
  unsent,   // never stored (a deletion target held back, or a write that didn't land)
  stored,
  refused,  // answered "deleted": a stored deletion covers it
  dropped,  // trimmed from its address's history, or a version that never landed
  hidden,   // stored, then named by a stored deletion: hidden from readers at once
};

// An event the test made; what became of it is the model's.
struct Ev {
  std::string record;
  std::string id;  // 32 bytes
  uint16_t kind = 0;
  int author = 0;
  uint32_t created_at = 0;
  std::optional<std::string> address;
  std::vector<std::string> deletes;  // the ids a kind 5 names
};

struct Model {
  std::vector<State> state;
  std::vector<uint64_t> seq;  // of the stored ones, 0 until known
  std::map<std::string, std::vector<size_t>> versions;  // stored versions per address, oldest first
  std::set<std::string> deleted;                        // ids a stored deletion names

  // What inserting event i must answer, and its effect.
  int apply(const std::vector<Ev>& evs, size_t i, uint64_t history_max) {
    const Ev& e = evs[i];
    if (state[i] == State::stored || state[i] == State::hidden) return InsertOutcome::duplicate;
    if (deleted.count(e.id)) {
      state[i] = State::refused;
      return InsertOutcome::deleted;
    }
    if (e.address) {
      // A version that didn't land when first sent, sent again once a newer
      // one is stored: kept in the history while it has room or the version
      // is newer than its oldest, else refused.
      auto& v = versions[*e.address];
      if (!v.empty() && e.created_at < evs[v.back()].created_at) {
        if (v.size() >= history_max && e.created_at < evs[v.front()].created_at) {
          state[i] = State::dropped;
          return InsertOutcome::superseded;
        }
        state[i] = State::stored;
        v.insert(std::upper_bound(v.begin(), v.end(), e.created_at,
                                  [&](uint32_t t, size_t j) { return t < evs[j].created_at; }),
                 i);
        trim(*e.address, history_max);
        return InsertOutcome::stored_older;
      }
    }
    state[i] = State::stored;
    for (const auto& t : e.deletes) deleted.insert(t);
    // The test names only its author's notes.
    for (size_t j = 0; j < evs.size() && !e.deletes.empty(); ++j)
      if (j < state.size() && state[j] == State::stored && deleted.count(evs[j].id)) state[j] = State::hidden;
    if (e.address) {
      versions[*e.address].push_back(i);
      trim(*e.address, history_max);
    }
    return InsertOutcome::stored;
  }
  // Versions are kept oldest first, so the oldest go first; the newest (the
  // current one) always stays.
  void trim(const std::string& address, uint64_t history_max) {
    auto& v = versions[address];
    while (v.size() > history_max) {
      state[v.front()] = State::dropped;
      v.erase(v.begin());
    }
  }
  void trim_all(uint64_t history_max) {
    for (auto& [address, v] : versions) trim(address, history_max);
  }
};

struct Catalog {
  std::vector<Ev> evs;
  std::vector<Author> authors = std::vector<Author>(4);
  uint64_t clock = 1'700'000'000;

  size_t add(Model& m, int author, uint16_t kind, TagList tags, std::string content) {
    Ev e;
    e.record = make_record(authors[author], kind, ++clock, std::move(tags), std::move(content));
    RecordView v = view_of(e.record);
    e.id.assign(reinterpret_cast<const char*>(v.id()), 32);
    e.kind = kind;
    e.author = author;
    e.created_at = v.created_at();
    e.address = Record::replaceable_address(v);
    evs.push_back(std::move(e));
    m.state.push_back(State::unsent);
    m.seq.push_back(0);
    return evs.size() - 1;
  }
};

struct Step {
  char what = 'E';  // E, B or S
  size_t ev = 0;
  int expect = 0;
};

// A round's plan: ~300 writes in bursts of up to 40, the writer restarted twice.
// Predictions assume every write lands, in order.
std::vector<Step> make_plan(std::mt19937_64& rng, Catalog& cat, const Model& model, uint64_t history_max) {
  Model next = model;
  std::vector<Step> plan;
  const size_t writes = 260 + rng() % 80;
  const std::set<size_t> restarts = {writes / 3, 2 * writes / 3};
  size_t burst = 1 + rng() % 40;
  auto pick = [&](const std::vector<size_t>& from) { return from[rng() % from.size()]; };
  auto send = [&](size_t i) { plan.push_back({'E', i, next.apply(cat.evs, i, history_max)}); };
  for (size_t w = 0; w < writes; ++w) {
    const int author = static_cast<int>(rng() % cat.authors.size());
    const uint64_t r = rng() % 100;
    std::vector<size_t> notes, unsent, resendable;
    for (size_t i = 0; i < cat.evs.size(); ++i) {
      const Ev& e = cat.evs[i];
      if (e.kind == 1) notes.push_back(i);
      if (next.state[i] == State::unsent && !e.address) unsent.push_back(i);
      if (next.state[i] == State::stored || next.state[i] == State::refused) resendable.push_back(i);
    }
    if (r < 38 || notes.empty()) {
      const int other = static_cast<int>(rng() % cat.authors.size());
      // Some large: a burst of them passes the 64 KiB after which the records
      // writer commits on its own.
      std::string content = "note " + std::to_string(rng());
      if (rng() % 8 == 0) content += std::string(12 * 1024, 'x');
      send(cat.add(next, author, 1,
                   {{"t", "topic" + std::to_string(rng() % 5)}, {"p", cat.authors[other].hex()}},
                   std::move(content)));
    } else if (r < 52) {
      const Ev& target = cat.evs[pick(notes)];
      send(cat.add(next, author, 7, {{"e", hex(target.id)}, {"p", cat.authors[target.author].hex()}}, "+"));
    } else if (r < 72) {
      // A new version of one of the author's three addresses.
      const uint64_t which = rng() % 3;
      const std::string content = "version " + std::to_string(rng());
      if (which == 0) send(cat.add(next, author, 0, {}, content));
      else send(cat.add(next, author, 30000, {{"d", which == 1 ? "friends" : "foes"}}, content));
    } else if (r < 80) {
      // A deletion of some of the author's stored notes and of one held back,
      // which must be refused when it comes.
      std::vector<size_t> mine;
      for (size_t i : notes)
        if (cat.evs[i].author == author && next.state[i] == State::stored) mine.push_back(i);
      std::vector<std::string> targets;
      for (int k = 0; k < 2 && !mine.empty(); ++k) targets.push_back(cat.evs[pick(mine)].id);
      if (targets.empty() || rng() % 2) {
        size_t held = cat.add(next, author, 1, {{"t", "held"}}, "held " + std::to_string(rng()));
        targets.push_back(cat.evs[held].id);
      }
      TagList tags;
      for (const auto& t : targets) tags.push_back({"e", hex(t)});
      size_t d = cat.add(next, author, 5, std::move(tags), "");
      cat.evs[d].deletes = targets;
      send(d);
    } else if (r < 88 && !unsent.empty()) {
      send(pick(unsent));  // held back, or lost in an earlier crash
    } else if (!resendable.empty()) {
      send(pick(resendable));
    } else {
      send(cat.add(next, author, 1, {}, "note " + std::to_string(rng())));
    }
    if (--burst == 0) {
      plan.push_back({'B'});
      burst = 1 + rng() % 40;
    }
    if (restarts.count(w + 1)) plan.push_back({'S'});
  }
  return plan;
}

// Every event against the model: the stored ones found by id under their seq,
// live, and current where they should be; every other one absent.
// Fills in the seqs not known yet.
std::vector<std::string> check_model(Store& store, const Catalog& cat, Model& m) {
  std::vector<std::string> problems;
  auto say = [&](std::string s) {
    if (problems.size() < 30) problems.push_back(std::move(s));
  };
  auto txn = store.begin_read();
  if (!txn) return {"begin_read: " + txn.error().message()};
  for (size_t i = 0; i < cat.evs.size(); ++i) {
    const Ev& e = cat.evs[i];
    auto got = get_with_memtable(*txn, store.tables.ids, e.id);
    if (!got) return {"ids read: " + got.error().message()};
    const bool want = m.state[i] == State::stored;
    const std::string name = "event " + std::to_string(i) + " (kind " + std::to_string(e.kind) + ")";
    if (m.state[i] == State::hidden) {
      // Indexed until the deletion worker takes it out, but never live.
      if (*got) {
        auto seq = read_u64be(got->view());
        auto live = seq ? store.live_record(*txn, *seq) : LmdbResult<std::optional<RecordView>>(std::nullopt);
        if (!live) return {"live_record: " + live.error().message()};
        if (*live) say(name + " is live, but a stored deletion names it");
      }
      continue;
    }
    if (!want) {
      if (*got) say(name + " is stored, but should not be (state " + std::to_string(int(m.state[i])) + ")");
      continue;
    }
    if (!*got) {
      say(name + " is missing");
      continue;
    }
    auto seq = read_u64be(got->view());
    if (!seq) {
      say(name + ": its ids value isn't 8 bytes");
      continue;
    }
    if (m.seq[i] == 0) m.seq[i] = *seq;
    if (*seq != m.seq[i])
      say(name + " is under seq " + std::to_string(*seq) + ", was answered " + std::to_string(m.seq[i]));
    auto live = store.live_record(*txn, *seq);
    if (!live) return {"live_record: " + live.error().message()};
    if (!*live) say(name + ": seq " + std::to_string(*seq) + " holds no live record");
    else if (std::memcmp((*live)->id(), e.id.data(), 32) != 0)
      say(name + ": seq " + std::to_string(*seq) + " holds another event");
  }
  for (const auto& [address, v] : m.versions) {
    if (v.empty()) continue;
    auto cur = txn->get(store.tables.replaceable, address);
    if (!cur) return {"replaceable read: " + cur.error().message()};
    std::optional<uint64_t> seq = *cur ? read_u64be(**cur) : std::nullopt;
    if (!seq || *seq != m.seq[v.back()])
      say("address " + hex(address).substr(0, 16) + "...: current version " +
          (seq ? std::to_string(*seq) : std::string("none")) + ", expected event " + std::to_string(v.back()) +
          " under " + std::to_string(m.seq[v.back()]));
  }
  return problems;
}

// ---------------------------------------------------------------------------
// The parent

struct Answer {
  size_t pos;
  int code;
  uint64_t seq;
  std::optional<std::string> error;  // the reply was this error
};

// The commits of "main" a round makes fail: passes from `from` on, `count` of them.
struct Failing {
  uint64_t from = 0, count = 0;
};

struct RoundResult {
  std::vector<Answer> answers;
  uint64_t failed_commits = 0;  // as the child's hook made them fail
  bool opened = false, done = false;
  int status = 0;
  std::string error;
};

RoundResult run_round(const fs::path& dir, const fs::path& plan_file, Kill mode, uint64_t n, uint64_t history_max,
                      Failing failing, std::mt19937_64& rng) {
  RoundResult out;
  std::string spec = "3 " + std::to_string(static_cast<int>(mode)) + " " + std::to_string(n) + " " +
                     std::to_string(history_max) + " " + std::to_string(failing.from) + " " +
                     std::to_string(failing.count) + " " + plan_file.string() + " " + dir.string();
  test::Spawned child = test::spawn_self("WriterCrashChild.Writes", kChildEnv, spec);
  if (child.pid < 0) {
    out.error = "spawn failed";
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(60);
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  if (mode == Kill::after_time) kill_at = start + std::chrono::microseconds(n);
  bool killed = false;
  auto kill_now = [&] {
    if (!killed) ::kill(child.pid, SIGKILL);
    killed = true;
  };
  std::string buf;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_now();
      out.error = "the child outlived its deadline";
      break;
    }
    if (kill_at && now >= *kill_at) kill_now();
    int wait_ms = 100;
    if (kill_at && !killed)
      wait_ms = static_cast<int>(
          std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*kill_at - now).count(), 0, 100));
    pollfd p{child.read_fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) continue;
    char chunk[65536];
    ssize_t got = ::read(child.read_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every write end is gone: the child has ended
    buf.append(chunk, static_cast<size_t>(got));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      std::istringstream in(line);
      std::string tag;
      in >> tag;
      if (tag == "O") {
        out.opened = true;
      } else if (tag == "D") {
        out.done = true;
      } else if (tag == "A" || tag == "F") {
        Answer a{};
        in >> a.pos;
        if (tag == "A") {
          in >> a.code >> a.seq;
        } else {
          std::string msg;
          std::getline(in, msg);
          a.error = msg;
        }
        out.answers.push_back(a);
        if (mode == Kill::after_acks && out.answers.size() == n && !killed) {
          // Somewhere in the next burst, its batch or the turns after it.
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
          kill_now();
        }
      } else if (tag == "X") {
        ++out.failed_commits;
      } else if (out.error.empty()) {
        out.error = "an unreadable line from the child: " + line;
      }
    }
  }
  ::close(child.read_fd);
  waitpid(child.pid, &out.status, 0);
  if (!buf.empty() && out.error.empty()) out.error = "a line cut short";
  return out;
}

std::shared_ptr<Store> open_store(const fs::path& dir, uint64_t history_max) {
  auto s = Store::open(dir.string(), kMap, settings_with(history_max), Store::OpenMode::writable, host());
  if (!s) {
    ADD_FAILURE() << "reopening " << dir << ": " << s.error().message();
    return nullptr;
  }
  return std::move(s).value();
}

std::string describe(Kill mode, uint64_t n) {
  static const char* names[] = {"between the environments' commits, hit", "before a merge turn's commit, hit",
                                "between opening steps, hit", "before a checkpoint's rename, hit",
                                "before a deletion filter's rename, hit", "by the parent after answers",
                                "by the parent after microseconds", "in the reply to write"};
  return std::string(names[static_cast<int>(mode)]) + " " + std::to_string(n);
}

// A version whose write failed may still be sent again by the round's plan,
// after newer versions of its address were stored: the model must answer as
// the store does (kept in the history, or refused once the history is full of
// newer ones), and agree with it on what is stored.
TEST(WriterCrash, TheModelAnswersAVersionSentAgainAfterNewerOnesAsTheStoreDoes) {
  constexpr uint64_t kHistory = 3;
  test::TempDir tmp;
  auto store = open_store(fs::path(tmp.path()) / "db", kHistory);
  ASSERT_TRUE(store);
  Catalog cat;
  Model model;
  std::vector<size_t> v;
  for (int i = 0; i < 4; ++i) v.push_back(cat.add(model, 0, 30000, {{"d", "friends"}}, "v" + std::to_string(i)));
  auto store_one = [&](size_t ev) {
    std::optional<WriteResult> got;
    std::vector<WriteJob> jobs;
    jobs.push_back(WriteJob{std::nullopt, std::make_shared<const std::string>(cat.evs[ev].record),
                            WriteReply([&](WriteResult r) { got = std::move(r); })});
    write_batch(*store, jobs, nullptr, nullptr, false);
    EXPECT_TRUE(got && got->ok());
    return got && got->ok() ? static_cast<int>((*got)->code) : -1;
  };
  // v1's write failed: the parent takes it as dropped.
  model.state[v[1]] = State::dropped;
  const std::vector<std::pair<size_t, int>> sends = {
      {v[0], InsertOutcome::stored},
      {v[2], InsertOutcome::stored},
      {v[3], InsertOutcome::stored},
      // Newer than the oldest kept: kept, and the oldest goes.
      {v[1], InsertOutcome::stored_older},
      // Trimmed, and older than every version kept now.
      {v[0], InsertOutcome::superseded},
  };
  for (const auto& [ev, code] : sends) {
    SCOPED_TRACE("event " + std::to_string(ev));
    EXPECT_EQ(model.apply(cat.evs, ev, kHistory), code);
    EXPECT_EQ(store_one(ev), code);
  }
  auto problems = check_model(*store, cat, model);
  EXPECT_TRUE(problems.empty()) << describe_store_problems(problems);
  ASSERT_STORE_OK(store);
}

TEST(WriterCrash, KilledWritersLoseNoAnsweredEventAndShowNothingHalfStored) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  std::printf("writer crash test seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  test::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "db";
  const fs::path copy = fs::path(tmp.path()) / "copy";
  const fs::path plan_file = fs::path(tmp.path()) / "plan";
  Catalog cat;
  Model model;
  uint64_t max_seq = 0;
  int kills = 0, landed_after_kill = 0;
  uint64_t by_code[6] = {};
  uint64_t failed_commits = 0, failed_writes = 0;
  const auto began = std::chrono::steady_clock::now();
  constexpr int rounds = 16;
  uint64_t last_limit = 20;
  int round = 1;
  for (; round <= rounds; ++round) {
    const Kill mode = static_cast<Kill>((round - 1) % kKillModes);
    uint64_t n = 0;
    switch (mode) {
      case Kill::main_commit: n = 1 + rng() % 40; break;
      case Kill::merge: n = 1 + rng() % 8; break;
      case Kill::opening: n = 1 + rng() % 5; break;
      case Kill::checkpoint: n = 1 + rng() % 3; break;
      case Kill::filter_save: n = 1 + rng() % 3; break;
      case Kill::after_acks: n = 1 + rng() % 250; break;
      case Kill::after_time: n = 50'000 + rng() % 900'000; break;
      case Kill::unanswered: n = rng() % 250; break;
    }
    // A lower limit than the last round's makes opening prune the history.
    // Never a higher one: an opening killed before its pruning leaves the
    // versions to the next, which must then prune at least as far.
    static const uint64_t kLimits[rounds] = {20, 20, 20, 8, 8, 8, 5, 5, 4, 4, 3, 3, 2, 2, 2, 2};
    const uint64_t history_max = kLimits[round - 1];
    last_limit = history_max;
    // A kill in a reply must find its write committed: no failures then.
    Failing failing;
    if (mode != Kill::unanswered) failing = {1 + rng() % 20, 1 + rng() % 3};
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " + describe(mode, n) + ", history of " +
                 std::to_string(history_max) + ", commits " + std::to_string(failing.from) + " to " +
                 std::to_string(failing.from + failing.count - 1) + " of \"main\" failing");
    // Opening prunes to the new limit before any write.
    model.trim_all(history_max);

    const std::vector<Step> plan = make_plan(rng, cat, model, history_max);
    model.state.resize(cat.evs.size(), State::unsent);
    model.seq.resize(cat.evs.size(), 0);
    std::vector<const Step*> writes;
    {
      std::ofstream f(plan_file, std::ios::trunc);
      for (const Step& s : plan) {
        if (s.what == 'E') {
          f << "E " << writes.size() << " " << hex(cat.evs[s.ev].record) << "\n";
          writes.push_back(&s);
        } else {
          f << s.what << "\n";
        }
      }
    }

    RoundResult rr = run_round(dir, plan_file, mode, n, history_max, failing, rng);
    ASSERT_EQ(rr.error, "");
    failed_commits += rr.failed_commits;
    const bool by_kill = WIFSIGNALED(rr.status) && WTERMSIG(rr.status) == SIGKILL;
    ASSERT_TRUE(by_kill || (WIFEXITED(rr.status) && WEXITSTATUS(rr.status) == 0 && rr.done))
        << "the child ended otherwise (status " << rr.status << "; see its standard error above)";
    kills += by_kill;
    if (!by_kill) {
      ASSERT_EQ(rr.answers.size(), writes.size()) << "a child that finished left writes unanswered";
    }

    // Answers come in the order of the writes, as predicted. A failed batch's
    // retries answer as if each event came alone; a write whose own commit
    // failed is answered with the error and didn't land, and from there on
    // the plan's predictions may no longer hold, the model's still do.
    ASSERT_LE(rr.answers.size(), writes.size());
    bool diverged = false;
    uint64_t failed_here = 0;
    for (size_t j = 0; j < rr.answers.size(); ++j) {
      const Answer& a = rr.answers[j];
      ASSERT_EQ(a.pos, j) << "answers out of order";
      const size_t ev = writes[j]->ev;
      if (a.error) {
        EXPECT_NE(a.error->find("Input/output error"), std::string::npos)
            << "write " << j << " failed otherwise: " << *a.error;
        ++failed_here;
        diverged = true;
        // Not sent again when it is a version: it would be an older one by then.
        if (cat.evs[ev].address && model.state[ev] == State::unsent) model.state[ev] = State::dropped;
        continue;
      }
      const int expect = model.apply(cat.evs, ev, history_max);
      if (!diverged) {
        ASSERT_EQ(expect, writes[j]->expect);
      }
      ASSERT_EQ(a.code, expect) << "write " << j << " (event " << ev << ", kind " << cat.evs[ev].kind << ")";
      by_code[a.code]++;
      if (a.code == InsertOutcome::stored || a.code == InsertOutcome::stored_older) {
        EXPECT_GT(a.seq, max_seq) << "write " << j << ": seqs must only grow";
        max_seq = std::max(max_seq, a.seq);
        model.seq[ev] = a.seq;
      }
    }
    EXPECT_LE(failed_here, rr.failed_commits) << "more writes failed than commits were made to fail";
    failed_writes += failed_here;
    if (HasFailure()) return;

    // A copy as the child left it: the next child opens the original, so its
    // recovery (and a kill in the middle of it) still has the work to do.
    if (!fs::exists(dir / "data.mdb")) continue;
    fs::remove_all(copy);
    fs::copy(dir, copy, fs::copy_options::recursive);
    {
      auto store = open_store(copy, history_max);
      ASSERT_TRUE(store);
      // The writes in flight land as a prefix: one transaction a batch (or an
      // event, retried), batches in order. What each would be answered, after
      // the answered ones as they went:
      size_t first_unanswered = rr.answers.size(), landed = 0;
      std::vector<int> expect(writes.size(), InsertOutcome::stored);
      {
        Model next = model;
        for (size_t j = first_unanswered; j < writes.size(); ++j) expect[j] = next.apply(cat.evs, writes[j]->ev, history_max);
      }
      {
        auto txn = store->begin_read();
        ASSERT_TRUE(txn) << txn.error().message();
        for (size_t j = first_unanswered; j < writes.size(); ++j) {
          if (expect[j] != InsertOutcome::stored && expect[j] != InsertOutcome::stored_older) continue;
          auto got = get_with_memtable(*txn, store->tables.ids, cat.evs[writes[j]->ev].id);
          ASSERT_TRUE(got) << got.error().message();
          if (*got) landed = j + 1 - first_unanswered;
        }
      }
      for (size_t j = first_unanswered; j < first_unanswered + landed; ++j)
        (void)model.apply(cat.evs, writes[j]->ev, history_max);
      landed_after_kill += landed > 0;
      if (mode == Kill::unanswered && by_kill &&
          (expect[first_unanswered] == InsertOutcome::stored ||
           expect[first_unanswered] == InsertOutcome::stored_older)) {
        EXPECT_GE(landed, 1u) << "write " << first_unanswered << " was committed before its reply";
      }
      std::printf("round %d: %s; %s, %zu of %zu writes answered (%llu with an error after %llu failed commits), %zu "
                  "more landed\n",
                  round, describe(mode, n).c_str(), by_kill ? "killed" : "not killed", rr.answers.size(),
                  writes.size(), static_cast<unsigned long long>(failed_here),
                  static_cast<unsigned long long>(rr.failed_commits), landed);
      // Versions that never landed are not sent again: they'd be older ones by now.
      for (size_t j = first_unanswered + landed; j < writes.size(); ++j) {
        const size_t ev = writes[j]->ev;
        if (cat.evs[ev].address && model.state[ev] == State::unsent) model.state[ev] = State::dropped;
      }
      auto problems = check_model(*store, cat, model);
      ASSERT_TRUE(problems.empty()) << "after reopening (" << landed << " unanswered writes landed):"
                                    << describe_store_problems(problems);
      for (size_t j = first_unanswered; j < first_unanswered + landed; ++j)
        if (model.state[writes[j]->ev] == State::stored) max_seq = std::max(max_seq, model.seq[writes[j]->ev]);
      ASSERT_STORE_OK(store);

      auto merged = store->memtable().merge_all(*store->envs, store->tables);
      ASSERT_TRUE(merged) << merged.error().message();
      EXPECT_EQ(store->memtable().newest_layer_keys(), 0u);
      EXPECT_FALSE(store->memtable().is_merging());
      problems = check_model(*store, cat, model);
      ASSERT_TRUE(problems.empty()) << "after merge_all:" << describe_store_problems(problems);
      ASSERT_STORE_OK(store);
    }
    {
      auto store = open_store(copy, history_max);
      ASSERT_TRUE(store);
      EXPECT_EQ(store->memtable().newest_layer_keys(), 0u) << "nothing is left to replay after merge_all";
      auto problems = check_model(*store, cat, model);
      ASSERT_TRUE(problems.empty()) << "after merge_all and reopening:" << describe_store_problems(problems);
      ASSERT_STORE_OK(store);
    }
    fs::remove_all(copy);
    // Bounded in time too: under ASan a round takes about twice as long.
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(45)) break;
  }

  // The original itself, opened as the next start of the relay would.
  {
    auto store = open_store(dir, last_limit);
    ASSERT_TRUE(store);
    auto problems = check_model(*store, cat, model);
    ASSERT_TRUE(problems.empty()) << "the original, reopened at the end:" << describe_store_problems(problems);
    ASSERT_STORE_OK(store);
  }
  size_t stored = 0;
  for (State s : model.state) stored += s == State::stored;
  std::printf("writer crash test: %d rounds, %d kills, unanswered writes landed after %d; %zu events stored; "
              "answered %llu stored, %llu kept as older versions, %llu superseded, %llu duplicate, %llu deleted, %llu with an "
              "error; %llu commits failed\n",
              std::min(round, rounds), kills, landed_after_kill, stored,
              static_cast<unsigned long long>(by_code[InsertOutcome::stored]),
              static_cast<unsigned long long>(by_code[InsertOutcome::stored_older]),
              static_cast<unsigned long long>(by_code[InsertOutcome::superseded]),
              static_cast<unsigned long long>(by_code[InsertOutcome::duplicate]),
              static_cast<unsigned long long>(by_code[InsertOutcome::deleted]),
              static_cast<unsigned long long>(failed_writes), static_cast<unsigned long long>(failed_commits));
  EXPECT_GT(kills, 0);
  EXPECT_GT(failed_commits, 0u);
}

// ---------------------------------------------------------------------------
// A reader killed mid-read

void run_reader_child(const std::string& spec) {
  int fd = 0;
  char dir[4096] = {};
  unsigned long long map = 0;
  if (std::sscanf(spec.c_str(), "%d %llu %4095s", &fd, &map, dir) != 3)
    test::child_fail(kChildName, "bad spec " + spec);
  auto opened = Store::open(dir, map, {}, Store::OpenMode::read_only, host());
  if (!opened) test::child_fail(kChildName, "open: " + opened.error().message());
  auto txn = (*opened)->begin_read();
  if (!txn) test::child_fail(kChildName, "begin_read: " + txn.error().message());
  test::child_write_all(fd, "R " + std::to_string(mdb_txn_id(txn->raw(0))) + "\n");
  for (;;) pause();  // holding the read until the parent kills it
}

KAVRO_CHILD_TEST(WriterCrashChild, Reads, kReaderEnv) { run_reader_child(std::getenv(kReaderEnv)); }

std::vector<uint64_t> reads_of(const Environments& envs, size_t env) {
  std::string text;
  MDB_env* handle = (*envs.load_list())[env]->handle();
  (void)mdb_reader_list(
      handle,
      [](const char* msg, void* ctx) {
        static_cast<std::string*>(ctx)->append(msg);
        return 0;
      },
      &text);
  return parse_reader_list(text);
}

// Overwrites one large value in a commit of its own; the LMDB error code, or 0.
int overwrite(Environments& envs, Table blob, int i) {
  auto txn = envs.begin_write_one(0);
  if (!txn) return txn.error().code;
  const std::string value(256 << 10, static_cast<char>('a' + i % 26));
  if (auto r = txn->put(blob, "blob", value); !r) return r.error().code;
  if (auto st = Txn::commit(std::move(*txn)); !st) return st.error().code;
  return 0;
}

uint64_t bytes_of_file(const fs::path& p) { return static_cast<uint64_t>(fs::file_size(p)); }

TEST(StaleReader, AReaderKilledMidReadIsFreedAndItsPagesAreReused) {
  constexpr uint64_t kSmallMap = uint64_t{4} << 20;
  test::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "db";
  {
    auto made = Store::open(dir.string(), kSmallMap, {}, Store::OpenMode::writable, host());
    ASSERT_TRUE(made) << made.error().message();
  }
  // The writer side, without the store's checkpoints: the snapshot a
  // checkpoint keeps would hold pages back too, and this is about the dead
  // reader alone.
  auto envs = must(Environments::open(dir.string(), kSmallMap));
  must(envs->add_bodies((dir / "bodies").string(), kSmallMap));
  const Table blob = must(envs->open_table(0, "stale_reader_blob", 0));
  ASSERT_EQ(overwrite(*envs, blob, 0), 0);

  test::Spawned child = test::spawn_self("WriterCrashChild.Reads", kReaderEnv,
                             "3 " + std::to_string(kSmallMap) + " " + dir.string());
  ASSERT_GE(child.pid, 0);
  std::string line;
  {
    char c;
    while (::read(child.read_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  }
  ::kill(child.pid, SIGKILL);
  int status = 0;
  waitpid(child.pid, &status, 0);
  ::close(child.read_fd);
  ASSERT_EQ(line.substr(0, 2), "R ") << "the reader child didn't begin its read (see its standard error)";
  const uint64_t held = std::stoull(line.substr(2));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The dead process's slot still names its snapshot in both environments.
  EXPECT_EQ(reads_of(*envs, 0), std::vector<uint64_t>{held});
  EXPECT_EQ(reads_of(*envs, 1).size(), 1u);

  // Meanwhile no page freed since can be used again: the small map runs full.
  int full_at = -1;
  for (int i = 1; i < 200 && full_at < 0; ++i) {
    int rc = overwrite(*envs, blob, i);
    if (rc == MDB_MAP_FULL) full_at = i;
    else ASSERT_EQ(rc, 0) << mdb_strerror(rc);
  }
  ASSERT_GT(full_at, 0) << "the dead reader held no pages back, so this test shows nothing";

  // The watchdog's first pass checks the reader tables at once.
  ReaderStats stats[2];
  ReaderWatch watch(envs, stats);
  const auto warnings = watch.pass(ReaderWatch::Clock::now());
  EXPECT_EQ(stats[0].dead_readers_freed.load(), 1u);
  EXPECT_EQ(stats[1].dead_readers_freed.load(), 1u);
  EXPECT_EQ(stats[0].open_reads.load(), 0);
  EXPECT_EQ(stats[1].open_reads.load(), 0);
  for (const char* env : {"main", "bodies"}) {
    const std::string want = std::string("freed 1 slot in the ") + env +
                             " environment's reader table of processes that died mid-read, which kept LMDB from "
                             "reusing pages freed since";
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), want), warnings.end()) << "no warning: " << want;
  }
  EXPECT_TRUE(reads_of(*envs, 0).empty());

  // Now the writer goes on in the same map for as long as it likes.
  const uint64_t size = bytes_of_file(dir / "data.mdb");
  for (int i = 0; i < 300; ++i) {
    int rc = overwrite(*envs, blob, i);
    ASSERT_EQ(rc, 0) << "commit " << i << " after the dead reader was freed: " << mdb_strerror(rc);
  }
  EXPECT_LE(bytes_of_file(dir / "data.mdb"), size) << "the file grew: freed pages weren't reused";
}

}  // namespace
}  // namespace kavro
