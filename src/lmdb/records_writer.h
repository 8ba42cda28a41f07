// The records writer: a thread of its own ("lmdb-deferred") that writes the
// record bodies of a batch into "bodies" while the writer thread goes on with
// the indexes in "main". Ops travel in runs, 64 KiB of records or a commit a
// run, so that handing them over costs one lock and at most one wake-up per
// run instead of per record.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/thread_annotations.h"
#include "lmdb/lmdb.h"

namespace kavro {

struct WriterOp {
  enum Kind : uint32_t { Put = 0, Delete = 1, Commit = 2, Abort = 3 };
  uint32_t kind = Put;
  uint32_t flags = 0;
  uint64_t env = 0;
  uint32_t dbi = 0;
  std::string key;
  std::shared_ptr<const std::string> value;
};

// 0: committed; else the LMDB code of the failure.
using WriterReply = int;

// Puts and deletes that leave the writer thread's transaction for "bodies" are
// applied by this thread, in the order sent. Commits are answered one at a time.
class RecordsWriter {
 public:
  // Ops handed over together, in order.
  using Run = std::vector<WriterOp>;

  // Spawns "lmdb-deferred" writing environment `env`; an error when the thread
  // can't be started.
  static Result<std::shared_ptr<RecordsWriter>> start(std::shared_ptr<Environments> envs, uint64_t env);
  ~RecordsWriter();
  RecordsWriter(const RecordsWriter&) = delete;
  RecordsWriter& operator=(const RecordsWriter&) = delete;

  uint64_t env() const { return env_; }
  // Sending to a writer that has stopped is a broken invariant.
  void send(Run ops);
  void send(WriterOp op);
  // Sends `ops` and a commit op after them as one run and waits for the
  // commit's reply; MDB_PANIC when the thread is gone.
  LmdbStatus commit(Run ops = {}) EXCLUDES(replies_mu_);

  // Record bytes after which the thread commits on its own when idle, which
  // bounds its transaction's dirty pages. Every commit of "bodies" writes its
  // catalog page, its free-list pages and the path down to the last record
  // again, some 12 pages besides the records: after every 64 KiB (16 pages
  // of records) that was some 40% of what a large batch wrote to "bodies";
  // after 4 MiB it is 1%.
  static constexpr uint64_t kEarlyCommitBytes = uint64_t{4} << 20;
  // Record bytes a batch transaction gathers before it sends them as a run,
  // so that the thread writes them while the batch goes on with the indexes.
  // A divisor of kEarlyCommitBytes: a run ends where the thread may commit
  // early.
  static constexpr uint64_t kRunBytes = 65536;
  static_assert(kEarlyCommitBytes % kRunBytes == 0);

 private:
  RecordsWriter(uint64_t env) : env_(env) {}
  static void run(std::shared_ptr<Environments> envs, uint64_t env, std::shared_ptr<Channel<Run>> ops,
                  std::shared_ptr<Channel<WriterReply>> replies);

  // Set once by start, before the writer is shared.
  uint64_t env_;
  std::shared_ptr<Channel<Run>> ops_;
  std::shared_ptr<Channel<WriterReply>> replies_;
  std::thread thread_;
  // Held from a commit's send to its reply, so that each commit takes its own
  // reply off the channel; it guards no field.
  Mutex replies_mu_;
};

// A value written in this batch, or a deletion mark (null).
using DeferredEntry = std::shared_ptr<const std::string>;

// The deferred part of a batch transaction.
struct DeferredWrites {
  std::shared_ptr<RecordsWriter> writer;
  uint64_t env = 1;
  std::unordered_map<uint32_t, std::unordered_map<std::string, DeferredEntry>> tables;
  // Ops not sent yet, in order, and the record bytes among them.
  RecordsWriter::Run unsent;
  uint64_t unsent_bytes = 0;
  bool live = true;

  // Queues the op; sends the run once it holds kRunBytes of records.
  void send(WriterOp op) {
    unsent_bytes += op.value ? op.value->size() : 0;
    unsent.push_back(std::move(op));
    if (unsent_bytes >= RecordsWriter::kRunBytes) {
      writer->send(std::exchange(unsent, {}));
      unsent_bytes = 0;
    }
  }

  ~DeferredWrites() {
    // An uncommitted batch: the records writer drops what it was sent, and
    // what was never sent is dropped here.
    if (live && writer) writer->send(WriterOp{WriterOp::Abort, 0, 0, 0, {}, nullptr});
  }
};

}  // namespace kavro
