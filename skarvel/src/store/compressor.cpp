/*
 * Appends compressed blocks, or the blocks of whole stores, to one file while tracking the byte
 * offset and the next doc id, from which the skip index checkpoints are made. BlockCompressor does
 * the file work without locking; CompressorThread moves one onto its own thread, where run() takes
 * messages from a bounded queue. The owner and the thread share a Channel whose flags tell each
 * side that the other has stopped. The owner calls send() as needed, then close() or abandon(),
 * then join().
 */
#include "skarvel/src/store/compressor.h"

#include <pthread.h>

#include <cstring>
#include <deque>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "skarvel/src/store/format.h"

namespace skarvel {

Result<void> BlockCompressor::compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs) {
  SKARVEL_CHECK(num_docs > 0, "assertion failed: num_docs_in_block > 0");
  SKARVEL_TRY(compress_block(compressor_, block, buf_));
  SKARVEL_TRY(out_.write_all(buf_));
  // Built only after the write succeeded, so a failed write adds no checkpoint and leaves the
  // offset and next doc id as they were. Ranges are half-open: each block starts where the
  // previous one ended.
  const Checkpoint c{first_doc_, first_doc_ + num_docs, offset_, offset_ + buf_.size()};
  offset_ = c.byte_end;
  skip_.insert(c);
  first_doc_ = c.doc_end;
  return {};
}

Result<void> BlockCompressor::stack(const StoreReader& reader) {
  if (reader.compressor() != compressor_)
    return SkarvelError::invalid_argument(fmt::format("can't stack a doc store compressed with {} into one compressed with {}",
                                                      compressor_name(reader.compressor()), compressor_name(compressor_)));
  // Checked before a byte is copied: the shifted checkpoints must follow ours.
  std::vector<Checkpoint> checkpoints;
  CheckpointIter it = reader.block_checkpoints();
  Checkpoint end{};
  for (;;) {
    SKARVEL_ASSIGN_OR_RETURN(const std::optional<Checkpoint> c, it.next());
    if (!c) break;
    // Only the first checkpoint is tested: the shift below adds this store's totals, which leaves
    // no gap only if the other store starts at zero.
    if (checkpoints.empty() && (c->doc_start != 0 || c->byte_start != 0))
      return SkarvelError::invalid_data(fmt::format("the doc store to stack starts at {}, not at doc 0, byte 0", c->debug()));
    checkpoints.push_back(*c);
    end = *c;
  }
  const FileSlice& data = reader.block_data();
  // `end` is the last checkpoint, or all zeros for a store without blocks, which then passes only
  // if it has no block data.
  if (end.byte_end != data.len())
    return SkarvelError::invalid_data(fmt::format("the doc store to stack has {} bytes of blocks, its checkpoints {}",
                                                  data.len(), end.byte_end));
  // Subtracting from the maximum avoids the wrap that adding the two doc counts could cause.
  if (end.doc_end > std::numeric_limits<uint32_t>::max() - first_doc_)
    return SkarvelError::invalid_argument(
        fmt::format("stacking {} docs after {} passes the doc ids of a store", end.doc_end, first_doc_));
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes bytes, data.read_bytes());
  SKARVEL_TRY(out_.write_all(bytes.as_slice()));
  // Must run before the totals advance. With first_doc_ 10 and offset_ 100, a block of docs 0 to 5
  // at bytes 0 to 40 becomes docs 10 to 15 at bytes 100 to 140.
  for (const Checkpoint& c : checkpoints)
    skip_.insert({c.doc_start + first_doc_, c.doc_end + first_doc_, c.byte_start + offset_, c.byte_end + offset_});
  first_doc_ += end.doc_end;
  offset_ += bytes.len();
  return {};
}

Result<void> BlockCompressor::close() {
  std::vector<uint8_t> tail;
  skip_.write(tail);
  // offset_ counts block bytes only, so the footer records where the blocks end and the skip index
  // begins.
  DocStoreFooter{DocStoreFooter::kVersion, offset_, compressor_}.serialize(tail);
  SKARVEL_TRY(out_.write_all(tail));
  return out_.terminate();
}

// ---- the thread ----

struct CompressorThread::Channel {
  static constexpr size_t kCapacity = 3;
  Mutex mu;
  // Serves both directions, a sender waiting for room and the thread waiting for work, so changes
  // use notify_all.
  CondVar changed;
  std::deque<Message> queue SKARVEL_GUARDED_BY(mu);
  bool closed SKARVEL_GUARDED_BY(mu) = false;
  bool abandoned SKARVEL_GUARDED_BY(mu) = false;
  bool receiver_gone SKARVEL_GUARDED_BY(mu) = false;
  // Written by the thread before it ends, read after the join.
  std::optional<Result<void>> result;
  // Touched only on the owner's side, never by run(), so it is not guarded by the mutex.
  bool joined = false;
};

namespace {

// Linux keeps 15 bytes of a thread's name: the name's start stands for it.
void name_this_thread() {
  constexpr char kName[] = "docstore-compressor-thread";
  char prefix[16] = {};
  // The zeroed 16th byte ends the string, giving "docstore-compre".
  std::memcpy(prefix, kName, 15);
  (void)::pthread_setname_np(::pthread_self(), prefix);  // a name is a courtesy: never fail on it
}

}  // namespace

Result<std::unique_ptr<CompressorThread>> CompressorThread::start(BlockCompressor compressor) {
  auto channel = std::make_shared<Channel>();
  std::unique_ptr<CompressorThread> t(new CompressorThread(channel));
  try {
    // The thread holds its own reference to the channel. If it cannot start, `t` is destroyed with
    // a thread that is not joinable, and its destructor does nothing.
    t->thread_ = std::thread([channel, c = std::move(compressor)]() mutable { run(*channel, std::move(c)); });
  } catch (const std::system_error& e) {
    return SkarvelError::system_error(fmt::format("Failed to spawn the docstore compressor thread: {}", e.what()));
  }
  return t;
}

void CompressorThread::run(Channel& ch, BlockCompressor compressor) {
  name_this_thread();
  Result<void> result;
  try {
    for (;;) {
      std::optional<Message> m;
      bool finish = false;
      {
        MutexLock lock(ch.mu);
        ch.changed.wait(ch.mu, [&]() SKARVEL_REQUIRES(ch.mu) { return !ch.queue.empty() || ch.closed || ch.abandoned; });
        // abandoned is tested before the queue, so waiting messages are dropped; closed counts
        // only once the queue is empty, so they are written before the footer.
        if (ch.abandoned) break;
        if (!ch.queue.empty()) {
          m = std::move(ch.queue.front());
          ch.queue.pop_front();
          ch.changed.notify_all();
        } else {
          finish = true;
        }
      }
      if (finish) {
        result = compressor.close();
        break;
      }
      if (auto* block = std::get_if<Block>(&*m)) {
        result = compressor.compress_block_and_write(block->bytes, block->num_docs);
      } else {
        result = compressor.stack(std::get<StoreReader>(*m));
      }
      if (!result.ok()) break;
    }
  } catch (...) {
    // An exception leaving a thread's function would terminate the process, so it becomes the
    // thread's result.
    result = SkarvelError::io(IoErrorKind::Other, "Compressing thread panicked.");
  }
  ch.result = std::move(result);
  MutexLock lock(ch.mu);
  // Set on every way out of the loop; otherwise a sender waiting on a full queue would never wake.
  ch.receiver_gone = true;
  ch.queue.clear();
  ch.changed.notify_all();
}

bool CompressorThread::send(Message m) {
  MutexLock lock(channel_->mu);
  channel_->changed.wait(channel_->mu, [&]() SKARVEL_REQUIRES(channel_->mu) {
    return channel_->receiver_gone || channel_->queue.size() < Channel::kCapacity;
  });
  // True means queued, not written: a later failure shows up only in join().
  if (channel_->receiver_gone) return false;
  channel_->queue.push_back(std::move(m));
  channel_->changed.notify_all();
  return true;
}

void CompressorThread::close() {
  MutexLock lock(channel_->mu);
  channel_->closed = true;
  channel_->changed.notify_all();
}

void CompressorThread::abandon() {
  MutexLock lock(channel_->mu);
  channel_->abandoned = true;
  channel_->changed.notify_all();
}

Result<void> CompressorThread::join() {
  if (channel_->joined) return SkarvelError::io(IoErrorKind::Other, "Thread already joined.");
  thread_.join();
  channel_->joined = true;
  // The result is moved out, which is why a second join() is refused above.
  return std::move(*channel_->result);
}

CompressorThread::~CompressorThread() {
  if (!channel_->joined && thread_.joinable()) {
    abandon();
    thread_.join();
    channel_->joined = true;
  }
}

}  // namespace skarvel
