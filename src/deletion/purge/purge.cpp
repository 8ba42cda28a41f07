// The deletion worker's turns: adoption of queued deletions, the choice of
// what a turn works on, one chunk of a job or a NIP-09 batch in one write
// transaction, plan adoption, chunk tuning, finishing, failures and retries,
// and cancelling.
#include "deletion/purge/purge.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/fail_point.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "deletion/purge/log_target.h"
#include "deletion/purge/remove_seq.h"
#include "deletion/purge/sweep.h"
#include "log/log.h"
#include "memtable/memtable.h"
#include "store/pending_records.h"
#include "store/store.h"

namespace kavro {

namespace {

using namespace std::chrono_literals;

// Bounds of the tuning in tune_chunk, one per unit of work. Events start at 64 and double through
// 128, 256 and 512 to stop at 1000; index entries start at 4096 and reach their bound after ten
// doublings.
constexpr uint64_t kMaxEventChunk = 1000;
constexpr uint64_t kMaxEntryChunk = 4'194'304;
constexpr auto kRetryAfter = 10s;
constexpr auto kHiddenAfterDone = 60s;
constexpr auto kProgressEvery = 30s;
constexpr auto kInlinePlanning = 50ms;

// The result is unsigned, so a negative duration would come out huge; pass one that is zero or
// more.
uint64_t nanos_of(MonoClock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// True only until the deletion gets a plan. One too large for a batch goes through start_removal,
// leaves Unplanned, and from then on choose_job picks it like other jobs.
bool is_nip09(const DeletionJob& job) {
  return std::holds_alternative<Unplanned>(job.state) && std::holds_alternative<DeletionTarget>(job.spec->target);
}

bool is_unplanned(const DeletionJob& job) { return std::holds_alternative<Unplanned>(job.state); }

// The planning class of a job planned on a thread; none for the others.
std::optional<uint8_t> planning_class(const Spec& spec) {
  if (std::holds_alternative<FilterTarget>(spec.target)) return kPlanFilters;
  if (std::holds_alternative<VanishTarget>(spec.target)) return kPlanVanish;
  return std::nullopt;
}

// Null unless the job sweeps. The state belongs to job.state: the pointer survives a move of the
// job, but not an assignment to its state or the job's end.
SweepState* sweep_of(DeletionJob& job) {
  auto* s = std::get_if<std::unique_ptr<SweepState>>(&job.state);
  return s ? s->get() : nullptr;
}
const SweepState* sweep_of(const DeletionJob& job) {
  auto* s = std::get_if<std::unique_ptr<SweepState>>(&job.state);
  return s ? s->get() : nullptr;
}

}  // namespace

Purge::Purge(std::shared_ptr<Store> handle, bool live) : store_(std::move(handle)), live_(live) {}

// Ends with a first adoption, so jobs left unfinished by an earlier run are held before the first
// turn. Both pacing times are set to now, which makes that turn due at once.
Result<std::unique_ptr<Purge>> Purge::create(Store& store, std::shared_ptr<Store> handle, bool live) {
  std::unique_ptr<Purge> p(new Purge(std::move(handle), live));
  const auto t = p->now();
  p->pacing_.next_chunk = t;
  p->pacing_.last_chunk_end = t;
  p->last_progress_log_ = t;
  if (Status st = p->adopt(store); !st) return st.error();
  return p;
}

// The index holds only until the next take_job, which shifts the later jobs down by one.
std::optional<size_t> Purge::job_index(uint64_t id) const {
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].spec->id == id) return i;
  }
  return std::nullopt;
}

bool Purge::withdrawing(uint64_t id) const {
  return std::any_of(withdrawals_.begin(), withdrawals_.end(), [&](const auto& w) { return w.second == id; });
}

// Moves the job out and closes the gap, so references into jobs_ and indexes at or past this one
// no longer hold afterwards.
DeletionJob Purge::take_job(size_t index) {
  DeletionJob job = std::move(jobs_[index]);
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
  return job;
}

// ---- adoption ----

Status Purge::adopt(Store& store) {
  const std::shared_ptr<const PendingMatcher> matcher = store.deletions().matcher();
  const auto& specs = matcher->specs();
  // Each deletion in the matcher is either a job or a withdrawal, so equal counts mean there is
  // nothing to take in and no snapshot is opened. With 3 jobs and 2 withdrawals, a matcher of 5
  // returns here and one of 6 goes on.
  if (specs.size() == jobs_.size() + withdrawals_.size()) return {};
  auto begun = store.begin_read();
  if (!begun) return begun.error().to_error();
  Txn txn = std::move(begun).value();
  for (const std::shared_ptr<const Spec>& spec : specs) {
    // A finished deletion stays in the matcher until its withdrawal is due. Without the second
    // check it would be adopted again as a fresh, unplanned job.
    if (job_index(spec->id) || withdrawing(spec->id)) continue;
    auto picked = Pending::load_picked(store, txn, spec->id);
    if (!picked) return picked.error();
    auto progress = load_progress(store, txn, spec->id);
    if (!progress) return progress.error().to_error();
    // Stays Unplanned unless both a picked set and a progress record are stored; start_removal
    // writes the two in one transaction.
    DeletionJob job{Unplanned{}, spec, now(), 0};
    if (*picked && *progress) {
      const SharedSeqSet& seqs = **picked;
      if ((*progress)->kind == Progress::Kind::each) {
        job.state = OneByOne{(*progress)->after, seqs};
      } else {
        auto sweep = std::make_unique<SweepState>(Stage::from_progress(**progress), seqs, store_);
        // Under way: what it plans is left to it by every other removal.
        if (!sweep->stage.not_begun()) store.guards().set_sweeping(seqs);
        job.state = std::move(sweep);
      }
    }
    jobs_.push_back(std::move(job));
  }
  return {};
}

// ---- planning ----

Status Purge::plan_step(Store& store) {
  // An error ends the step and with it the turn. The outcomes are already gone from the planners
  // by then, but their jobs are still Unplanned, so they are planned again later.
  for (auto& [id, outcome] : planning_.collect()) {
    if (Status st = start_removal(store, id, std::move(outcome)); !st) return st;
  }

  // Picked sets, inline: at least one, then until 50 ms have passed.
  std::vector<std::shared_ptr<const Spec>> picked;
  for (const DeletionJob& job : jobs_) {
    if (is_unplanned(job) && std::holds_alternative<SeqsTarget>(job.spec->target)) picked.push_back(job.spec);
  }
  // The time is checked after each plan, so a single long one can overrun the 50 ms; the rest wait
  // for the next turn.
  const auto noted = now();
  for (const std::shared_ptr<const Spec>& spec : picked) {
    if (Status st = start_removal(store, spec->id, plan_deletion(store, *spec)); !st) return st;
    if (now() - noted >= kInlinePlanning) break;
  }

  for (uint8_t cls : {kPlanFilters, kPlanVanish}) {
    if (planning_.busy(cls)) continue;
    // Takes the earliest adopted unplanned job of the class. The job stays Unplanned while its
    // thread runs, and the busy check above is what keeps it from being started twice.
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const DeletionJob& j) {
      return is_unplanned(j) && planning_class(*j.spec) == cls;
    });
    if (it == jobs_.end()) continue;
    std::shared_ptr<const Spec> spec = it->spec;
    // Returning after one plan means that a request to vanish waits here until no filter is left
    // unplanned.
    if (!store_ || !live_) {
      // Alone with the store: planned here, one a turn.
      return start_removal(store, spec->id, plan_deletion(store, *spec));
    }
    if (Status st = planning_.start(store_, spec, cls); !st) return st;
  }
  return {};
}

// Writes to the store first and changes the job last, so a failure at any step leaves the job
// Unplanned with nothing of the plan stored. Plans come here from threads, from inline planning
// and from NIP-09 deletions too large for a batch.
Status Purge::start_removal(Store& store, uint64_t id, Result<SharedSeqSet> outcome) {
  if (!outcome) return outcome.error();
  const SharedSeqSet plan = std::move(outcome).value();
  if (!job_index(id)) return {};  // cancelled meanwhile
  // The threshold itself counts as large: with the default, a plan of 200,000 events sweeps and
  // one of 199,999 goes event by event.
  const bool sweep = plan->size() >= sweep_threshold_;
  {
    auto begun = store.begin_write();
    if (!begun) return begun.error().to_error();
    WriteTxn wtxn = std::move(begun).value();
    // The set and its first progress must be committed together, because adopt resumes a job only
    // when it finds both.
    if (auto st = Pending::save_picked(store, wtxn, id, *plan); !st) return st.error().to_error();
    const Progress first = sweep ? Progress::records(std::nullopt) : Progress::each(std::nullopt);
    if (auto st = save_progress(store, wtxn, id, first); !st) return st.error().to_error();
    if (auto st = wtxn.commit(); !st) return st.error().to_error();
  }
  const std::optional<size_t> i = job_index(id);
  if (!i) return {};
  DeletionJob& job = jobs_[*i];
  KLOG(Info, kPurgeLog, "{}: removing {} events{}", describe_spec(*job.spec), plan->size(),
       sweep ? ", by sweeping the indexes" : "");
  if (sweep) {
    job.state = std::make_unique<SweepState>(Stage::undoing_from(std::nullopt), plan, store_);
  } else {
    job.state = OneByOne{std::nullopt, plan};
  }
  return {};
}

// ---- turns ----

PurgeSchedule Purge::schedule() const {
  PurgeSchedule s;
  if (!withdrawals_.empty()) s.first_due = withdrawals_.front().first;
  s.timed = withdrawals_.size();
  s.jobs = jobs_.size();
  // True only if there is at least one job and each is unplanned with its class busy. Two filter
  // deletions both count as waiting while one thread runs, since the second can't start before the
  // first ends. A job with a plan, a NIP-09 deletion or a picked set makes it false.
  s.every_job_waits_on_planning = !jobs_.empty() && std::all_of(jobs_.begin(), jobs_.end(), [&](const DeletionJob& j) {
    const std::optional<uint8_t> cls = planning_class(*j.spec);
    return is_unplanned(j) && cls && planning_.busy(*cls);
  });
  s.next_chunk = pacing_.next_chunk;
  return s;
}

// Only the pacing moves: the job keeps its state and is chosen again after ten seconds.
// Withdrawals go on meanwhile, since turn handles them before it looks at the pacing.
void Purge::failed(const Error& error) {
  KLOG(Error, kPurgeLog, "deleting failed, to be tried again: {}", error.one_line());
  pacing_.next_chunk = now() + kRetryAfter;
}

// The delay is the same for all entries of a worker and its clock doesn't go back, so appending
// keeps the queue in due order. schedule and turn rely on that when they look at the front alone.
void Purge::finished(uint64_t id) { withdrawals_.emplace_back(live_ ? now() + kHiddenAfterDone : now(), id); }

void Purge::tune_chunk(MonoClock::time_point started, bool entries) {
  const auto t = now();
  // A clock reading that isn't later than the start counts as zero time, which also keeps nanos_of
  // from a negative value.
  const MonoClock::duration elapsed = t > started ? t - started : MonoClock::duration::zero();
  last_chunk_ = elapsed;
  uint64_t& size = entries ? entry_chunk_ : event_chunk_;
  const uint64_t most = entries ? kMaxEntryChunk : kMaxEventChunk;
  // Halves above 50 ms, doubles below 25 ms and otherwise leaves the size alone. A chunk of 64
  // events that took 60 ms makes the next one 32, while 20 ms makes it 128. The floor of 1 keeps a
  // slow store from bringing the size to zero, from which doubling could not recover.
  if (elapsed > 50ms) {
    size = std::max<uint64_t>(size / 2, 1);
  } else if (elapsed < 25ms) {
    size = std::min(size * 2, most);
  }
  if (elapsed > 500ms) KLOG(Warn, kPurgeLog, "a chunk of deleting took {}", duration_text(nanos_of(elapsed)));
  pacing_.next_chunk = t;
  pacing_.last_chunk_end = t;
  pacing_.last_chunk_took = elapsed;
}

// Looks only at jobs that have a plan. With jobs of 500, 20 and 300 events left, the second is
// chosen; of equal ones, the earliest adopted. A job with nothing left also qualifies, since it
// still needs a chunk to remove its pending keys.
std::optional<size_t> Purge::choose_job(bool sweeps_wait) const {
  // One by one first, the job nearest its end.
  std::optional<size_t> best;
  uint64_t best_left = 0;
  for (size_t i = 0; i < jobs_.size(); ++i) {
    const auto* each = std::get_if<OneByOne>(&jobs_[i].state);
    if (!each) continue;
    const uint64_t left = each->left();
    if (!best || left < best_left) {
      best = i;
      best_left = left;
    }
  }
  if (best) return best;
  // An online repack copies the indexes meanwhile: a sweep would rewrite most
  // of their pages and keep the copy from catching up, so sweeps wait for it.
  if (sweeps_wait) return std::nullopt;
  // A sweep that has begun is finished before another starts.
  std::optional<size_t> first_sweep;
  for (size_t i = 0; i < jobs_.size(); ++i) {
    const SweepState* s = sweep_of(jobs_[i]);
    if (!s) continue;
    // The search goes past sweeps that haven't begun, because one that has may stand later in the
    // list.
    if (!s->stage.not_begun()) return i;
    if (!first_sweep) first_sweep = i;
  }
  return first_sweep;
}

// Withdrawals come before the pacing check, so neither a wait after a failure nor one for a repack
// delays them. An error of the work is logged and turned into a wait, not passed to the caller.
void Purge::turn(Store& store, const SearchFeed* indexer) {
  const auto t = now();
  while (!withdrawals_.empty() && withdrawals_.front().first <= t) {
    withdraw_from_matcher(store, withdrawals_.front().second);
    withdrawals_.pop_front();
  }
  if (t < pacing_.next_chunk) return;
  // Tests hold turns back here to see what readers see before any removal.
  if (fail_point("purge.turn") != 0) return;
  if (Status st = work_turn(store, indexer); !st) failed(st.error());
}

// Adoption comes before planning and planning before the choice, so a deletion just queued with a
// small picked set can have its first chunk in the same turn.
Status Purge::work_turn(Store& store, const SearchFeed* indexer) {
  if (Status st = adopt(store); !st) return st;
  if (Status st = plan_step(store); !st) return st;

  const bool sweeps_wait = live_ && store.guards().repacking();
  const std::optional<size_t> chosen = choose_job(sweeps_wait);
  const bool nip09_waits = std::any_of(jobs_.begin(), jobs_.end(), is_nip09);
  if (nip09_waits) {
    // While both kinds of work wait, turns alternate between one chunk of the chosen job and one
    // NIP-09 batch, so neither holds up the other. With no job to choose, each turn is a batch.
    if (chosen && !batch_next_) {
      batch_next_ = true;
      return work_on(store, *chosen, indexer);
    }
    batch_next_ = false;
    return nip09_batch(store, indexer);
  }
  // With no NIP-09 deletion waiting, the flag is set again, so the next one to arrive gets the
  // first turn after it.
  batch_next_ = true;
  if (chosen) return work_on(store, *chosen, indexer);
  if (sweeps_wait) {
    // Looks again once a second for the repack to end.
    pacing_.next_chunk = now() + std::chrono::seconds(1);
  }
  return {};
}

// Call it after the failed write transaction has ended, as it opens a read snapshot. For a sweep
// it first restores the copies taken before the chunk, then replaces them with the stored position
// if that can be read. One by one, the position in memory hasn't moved, as work_on sets it only
// after a commit.
void Purge::set_back(Store& store, DeletionJob& job, const std::optional<Stage>& stage_before,
                     uint64_t examined_before) {
  SweepState* sweep = sweep_of(job);
  if (sweep && stage_before) {
    sweep->stage = *stage_before;
    sweep->examined = examined_before;
    // A sweep whose first chunk failed hasn't begun: nothing is left to it.
    if (stage_before->not_begun()) store.guards().set_sweeping(nullptr);
  }
  // The stored position, in a snapshot of its own; when it can't be read the
  // job stays where it was before the chunk, which is what was committed.
  std::optional<Progress> stored;
  if (fail_point("purge.reload_progress") == 0) {
    if (auto txn = store.begin_read()) {
      if (auto p = load_progress(store, *txn, job.spec->id)) stored = *p;
    }
  }
  if (!stored) {
    KLOG(Warn, kPurgeLog, "{}: its progress couldn't be read back, going on from before the failed chunk",
         describe_spec(*job.spec));
    return;
  }
  if (sweep) {
    if (stored->kind == Progress::Kind::each) return;
    // Built completely before the assignment, which destroys the old state that `sweep` points to
    // and whose plan is used here.
    auto rebuilt = std::make_unique<SweepState>(Stage::from_progress(*stored), sweep->seqs, store_);
    job.state = std::move(rebuilt);
  } else if (auto* each = std::get_if<OneByOne>(&job.state)) {
    if (stored->kind == Progress::Kind::each) each->after = stored->after;
  }
}

// Runs one chunk in one write transaction that holds the removals together with the new progress,
// or with the removal of the pending keys at the end. Whatever interrupts it, the stored position
// matches the events that are gone. Memory follows only after the commit.
Status Purge::work_on(Store& store, size_t index, const SearchFeed* indexer) {
  const auto started = now();
  DeletionJob& job = jobs_[index];
  SweepState* sweep = sweep_of(job);
  if (sweep && store.memtable().pending_work() != 0) {
    // Every index entry of a planned event must be in LMDB for the sweep to see it.
    auto merged = store.memtable().merge_all(*store.envs, store.tables);
    if (!merged) return merged.error().to_error();
  }
  const uint32_t secs = unix_now();
  std::vector<uint64_t> removed;
  const uint64_t id = job.spec->id;

  auto begun = store.begin_write();
  if (!begun) return begun.error().to_error();
  std::optional<WriteTxn> wtxn(std::move(begun).value());

  uint64_t count = 0;
  bool done = false;
  std::optional<Stage> stage_before;
  uint64_t examined_before = 0;
  // The outer optional tells whether a one-by-one chunk ran; the inner one is its position, which
  // may itself be empty.
  std::optional<std::optional<uint64_t>> new_after;
  LmdbStatus st;
  if (sweep) {
    // run_chunk changes the stage in place, before it is known whether the commit succeeds, so
    // set_back needs these copies.
    stage_before = sweep->stage;
    examined_before = sweep->examined;
    // Announced before the sweep's first chunk, and taken back by set_back if that chunk fails or
    // below once the sweep is done.
    if (sweep->stage.not_begun()) store.guards().set_sweeping(sweep->seqs);
    auto r = Sweep::run_chunk(*sweep, store, *wtxn, entry_chunk_, secs, removed);
    if (!r) {
      st = r.error();
    } else {
      count = *r;
      if (sweep->stage.kind == Stage::Kind::done) {
        st = Pending::remove(store, *wtxn, id);
        done = true;
      } else {
        st = save_progress(store, *wtxn, id, sweep->stage.to_progress(*sweep->seqs));
      }
    }
  } else if (auto* each = std::get_if<OneByOne>(&job.state)) {
    auto r = one_by_one_chunk(store, *wtxn, id, *each, event_chunk_, secs, removed);
    if (!r) {
      st = r.error();
    } else {
      count = r->removed;
      done = r->done;
      new_after = r->after;
    }
  } else {
    return {};  // never chosen
  }
  // Commits only if the chunk and its progress record both succeeded; an error from either goes
  // the same way as a failed commit.
  if (st) st = wtxn->commit();
  if (!st) {
    wtxn.reset();  // abandoned: none of the chunk's writes stay
    Pending::withdraw_uncommitted(store);
    set_back(store, job, stage_before, examined_before);
    return st.error().to_error();
  }
  wtxn.reset();
  Pending::clear_uncommitted(store);
  if (new_after) std::get<OneByOne>(job.state).after = *new_after;
  job.removed += count;
  removed_total_ += count;
  if (sweep && done) store.guards().set_sweeping(nullptr);
  // Sent only after the commit, so the indexer isn't told of removals that were rolled back. The
  // list is moved away here, and the counts below don't use it.
  if (!removed.empty() && indexer) (void)indexer->send(SearchWork{{}, std::move(removed)});
  tune_chunk(started, sweep != nullptr);

  const auto t = now();
  if (done) {
    KLOG(Info, kPurgeLog, "{}: removed {} events in {}", describe_spec(*job.spec), job.removed,
         duration_text(nanos_of(t - job.adopted_at), 0));
    // `job` refers into jobs_ and ends with this call, which is why the log line comes first and
    // the id was copied at the start.
    take_job(index);
    finished(id);
    return {};
  }
  if (t - last_progress_log_ >= kProgressEvery) {
    const std::string where =
        sweep ? sweep_of(job)->progress_text() : fmt::format("{} events removed so far", job.removed);
    KLOG(Info, kPurgeLog, "{}: {}", describe_spec(*job.spec), where);
    last_progress_log_ = t;
  }
  return {};
}

// Handles as many NIP-09 deletions as fit in one write transaction, finding the events of each
// inside it. They commit or fail together: after an error none is finished and all stay Unplanned
// for a later batch.
Status Purge::nip09_batch(Store& store, const SearchFeed* indexer) {
  const auto started = now();
  const uint32_t secs = unix_now();
  std::vector<uint64_t> removed;
  auto begun = store.begin_write();
  if (!begun) return begun.error().to_error();
  std::optional<WriteTxn> wtxn(std::move(begun).value());

  auto abandon = [&](Error e) -> Status {
    wtxn.reset();
    Pending::withdraw_uncommitted(store);
    return e;
  };
  std::vector<uint64_t> done_ids;
  uint64_t budget = 0, count = 0;
  bool first = true;
  for (const DeletionJob& job : jobs_) {
    // The budget is checked before each deletion, so the last may overrun it. With a chunk of 64
    // and deletions of 30 events each, the cost goes 31, 62, 93: the third still runs and the
    // fourth waits.
    if (budget >= event_chunk_) break;
    if (!is_nip09(job)) continue;
    const uint64_t id = job.spec->id;
    const auto& target = std::get<DeletionTarget>(job.spec->target);
    auto seqs = deletion_seqs(store, wtxn->txn(), target, job.spec->watermark);
    if (!seqs) return abandon(seqs.error().to_error());
    // A large deletion gets a stored plan instead, but only when it comes first in the batch.
    // Otherwise the smaller ones before it are committed now, and it comes first in a later batch.
    if (seqs->size() > nip09_inline_limit_) {
      if (!first) break;  // waits for a later batch
      // Nothing has been removed yet at this point. The transaction must end here because
      // start_removal opens its own, and LMDB allows one writer at a time.
      wtxn.reset();
      Pending::withdraw_uncommitted(store);
      auto plan = std::make_shared<const SeqSet>(std::move(seqs).value());
      if (Status st = start_removal(store, id, plan); !st) return st;
      tune_chunk(started, false);
      return {};
    }
    first = false;
    bool ok = true;
    Error error("");
    seqs->for_each([&](uint64_t seq) REQUIRES(writer_thread) {
      auto r = remove_seq(store, *wtxn, seq, secs, removed, true, &*seqs);
      if (!r) {
        error = r.error().to_error();
        // The callback can't return the error itself, so it is kept outside and false stops the
        // iteration; the batch is abandoned after it.
        ok = false;
        return false;
      }
      if (*r) ++count;
      return true;
    });
    if (!ok) return abandon(error);
    if (auto st = Pending::remove(store, *wtxn, id); !st) return abandon(st.error().to_error());
    done_ids.push_back(id);
    // The extra one charges for the deletion itself, so deletions that match no event still use up
    // the budget and can't make a batch endless.
    budget += seqs->size() + 1;
  }
  if (auto st = wtxn->commit(); !st) return abandon(st.error().to_error());
  wtxn.reset();
  Pending::clear_uncommitted(store);
  removed_total_ += count;
  for (uint64_t id : done_ids) {
    // The index is looked up afresh for each id, since every take_job shifts the jobs behind it.
    if (auto i = job_index(id)) take_job(*i);
  }
  std::sort(done_ids.begin(), done_ids.end());
  for (uint64_t id : done_ids) finished(id);
  KLOG(Info, kPurgeLog, "{}: removed {}", count_phrase(done_ids.size(), "NIP-09 deletion", "NIP-09 deletions"),
       count_phrase(count, "event", "events"));
  if (!removed.empty() && indexer) (void)indexer->send(SearchWork{{}, std::move(removed)});
  tune_chunk(started, false);
  return {};
}

// ---- cancelling ----

Status Purge::cancel(Store& store, uint64_t id) {
  // Adopts first, so a deletion queued since the last turn is found instead of being reported as
  // not pending.
  if (Status st = adopt(store); !st) return st;
  const std::optional<size_t> i = job_index(id);
  if (!i) {
    if (withdrawing(id)) return Error(fmt::format("deletion {} is done already", id));
    return Error(fmt::format("no deletion {} is pending", id));
  }
  // A sweep that hasn't begun can still be cancelled, as can a one-by-one job at any point between
  // its chunks.
  if (const SweepState* s = sweep_of(jobs_[*i]); s && !s->stage.not_begun()) {
    return Error(fmt::format(
        "deletion {} is partway through sweeping the indexes, and can't be stopped until it's done: {}", id,
        s->progress_text()));
  }
  {
    auto begun = store.begin_write();
    if (!begun) return begun.error().to_error();
    WriteTxn wtxn = std::move(begun).value();
    if (auto st = Pending::remove(store, wtxn, id); !st) return st.error().to_error();
    if (auto st = wtxn.commit(); !st) return st.error().to_error();
  }
  // Memory changes only after the commit, so a failed cancel leaves the job in place to go on.
  // Events removed by earlier chunks stay removed.
  DeletionJob job = take_job(*i);
  // A planning thread may still be running for this deletion; its entry is dropped so that its
  // outcome isn't collected.
  planning_.drop(id);
  withdraw_from_matcher(store, id);
  std::string how;
  if (is_unplanned(job)) {
    how = "before finding what it removes";
  } else if (const auto* each = std::get_if<OneByOne>(&job.state)) {
    // Counts the plan's events up to the stored position. With a plan of 3, 7, 9 and 12 and a
    // position of 7, this reads "2 of 4 events removed".
    how = each->after ? fmt::format("{} of {} events removed", each->seqs->count_at_or_below(*each->after),
                                    each->seqs->size())
                      : fmt::format("none of {} events removed", each->seqs->size());
  } else {
    how = fmt::format("none of {} events removed", sweep_of(job)->seqs->size());
  }
  KLOG(Info, kPurgeLog, "{}: cancelled, {}", describe_spec(*job.spec), how);
  return {};
}

}  // namespace kavro
