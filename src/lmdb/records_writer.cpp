/*
 * Moves one environment's writes onto a thread that keeps its own LMDB transaction open across
 * runs. send and commit push runs into one channel; the loop in run takes the ops out in order,
 * applies puts at once and holds deletes back until the batch's commit. A put has no reply of its
 * own, so its failure is remembered in WriterState and answered at the next commit. A commit or an
 * abort empties that state, so neither a failure nor a pending delete leaks into the next batch.
 */
#include "lmdb/records_writer.h"

#include <pthread.h>

#include <system_error>
#include <vector>

namespace kavro {

Result<std::shared_ptr<RecordsWriter>> RecordsWriter::start(std::shared_ptr<Environments> envs, uint64_t env) {
  std::shared_ptr<RecordsWriter> w(new RecordsWriter(env));
  w->ops_ = std::make_shared<Channel<Run>>();
  w->replies_ = std::make_shared<Channel<WriterReply>>();
  // std::thread reports a failed spawn by throwing; errors here are values.
  try {
    // The thread gets its own references to both channels and no pointer to the writer, so it
    // relies on nothing inside the object.
    w->thread_ = std::thread(run, std::move(envs), env, w->ops_, w->replies_);
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value());
  }
  pthread_setname_np(w->thread_.native_handle(), "lmdb-deferred");
  return w;
}

RecordsWriter::~RecordsWriter() {
  ops_->close();  // ends the thread's loop
  if (thread_.joinable()) thread_.join();
  replies_->close();
}

void RecordsWriter::send(Run ops) {
  if (!ops_->send(std::move(ops))) invariant_failed("open");
}

void RecordsWriter::send(WriterOp op) {
  Run ops;
  ops.push_back(std::move(op));
  send(std::move(ops));
}

LmdbStatus RecordsWriter::commit(Run ops) {
  MutexLock lock(replies_mu_);
  ops.push_back(WriterOp{WriterOp::Commit, 0, 0, 0, {}, nullptr});
  if (!ops_->send(std::move(ops))) return LmdbError{MDB_PANIC};
  auto reply = replies_->recv();
  if (!reply) return LmdbError{MDB_PANIC};
  if (*reply != 0) return LmdbError{*reply};
  return {};
}

namespace {

// The thread's state between ops.
struct WriterState {
  std::shared_ptr<Environments> envs;
  std::optional<Txn> txn;
  std::optional<int> failed;
  std::vector<WriterOp> deletes;  // applied only at the batch's commit
  uint64_t bytes = 0;

  void reset() {
    txn.reset();
    deletes.clear();
    bytes = 0;
    failed.reset();
  }

  bool ensure_txn(uint64_t env) {
    if (txn) return true;
    auto t = envs->begin_write_one(env);
    if (!t) {
      failed = t.error().code;
      return false;
    }
    txn.emplace(std::move(*t));
    return true;
  }

  // A remembered failure is answered first, and reset drops the batch's open transaction and
  // pending deletes. With neither a transaction nor deletes there is nothing to write and the
  // reply is 0.
  WriterReply commit(uint64_t env) {
    if (failed) {
      int code = *failed;
      reset();
      return code;
    }
    WriterReply reply = 0;
    if (txn || !deletes.empty()) {
      if (ensure_txn(env)) {
        // A failed delete stops the loop and skips the commit; reset then aborts the transaction.
        for (const auto& d : deletes) {
          auto r = txn->del(Table{d.env, d.dbi}, d.key);
          if (!r) {
            reply = r.error().code;
            break;
          }
        }
        if (reply == 0) {
          auto st = Txn::commit(std::move(*txn));
          if (!st) reply = st.error().code;
        }
      } else {
        reply = *failed;
      }
    }
    reset();
    return reply;
  }

  // False when the put failed (the failed flag is then set).
  bool put(const WriterOp& op) {
    bytes += op.value ? op.value->size() : 0;
    if (!ensure_txn(op.env)) return false;
    Table t{op.env, op.dbi};
    std::string_view value = op.value ? std::string_view(*op.value) : std::string_view();
    auto r = txn->put(t, op.key, value, op.flags);
    // An append whose key isn't after the last one: a sequence number handed
    // out again overwrites its record.
    if (r && !*r && (op.flags & MDB_APPEND)) r = txn->put(t, op.key, value, 0);
    if (!r) {
      failed = r.error().code;
      return false;
    }
    return true;
  }

  // Pending deletes stay queued here, so an abort can still drop them, while the puts committed
  // now remain. A failure is kept for the batch's commit to report.
  void early_commit() {
    bytes = 0;
    if (!txn) return;
    auto st = Txn::commit(std::move(*txn));
    txn.reset();
    if (!st) failed = st.error().code;
  }
};

}  // namespace

void RecordsWriter::run(std::shared_ptr<Environments> envs, uint64_t env, std::shared_ptr<Channel<Run>> ops,
                        std::shared_ptr<Channel<WriterReply>> replies) {
  WriterState s;
  s.envs = std::move(envs);
  Run run;
  size_t at = 0;
  for (;;) {
    if (at == run.size()) {
      auto next = ops->recv();
      if (!next) break;
      run = std::move(*next);
      at = 0;
      continue;  // an empty run holds nothing
    }
    WriterOp op = std::move(run[at++]);
    switch (op.kind) {
      case WriterOp::Abort:
        s.reset();
        continue;
      case WriterOp::Commit:
        replies->send(s.commit(env));
        continue;
      case WriterOp::Put:
      case WriterOp::Delete:
        break;
      default:
        invariant_failed("internal error: entered unreachable code: not a write");
    }
    if (s.failed) continue;  // the batch fails at its commit
    if (op.kind == WriterOp::Delete) {
      s.deletes.push_back(std::move(op));
      continue;
    }
    if (!s.put(op)) continue;
    // Tested after a run's last op when that op is a put: 64 runs of 65536 bytes reach the 4194304
    // limit. If another run is waiting, it joins the open transaction and bytes keeps its count,
    // so the test comes up again at that run's end.
    if (s.bytes >= kEarlyCommitBytes && at == run.size()) {
      // Commit what has piled up, unless more is already waiting.
      if (auto next = ops->try_recv()) {
        run = std::move(*next);
        at = 0;
      } else {
        s.early_commit();
      }
    }
  }
  // Reached once the ops channel is closed and drained. A batch without its commit is dropped, and
  // closing the replies lets a waiting commit return MDB_PANIC.
  s.deletes.clear();
  s.txn.reset();
  replies->close();
}

}  // namespace kavro
