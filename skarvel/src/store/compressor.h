// Where a doc store is written: the BlockCompressor compresses closed
// blocks, appends them to the file and keeps the skip index, and at the end
// writes the skip index and the footer. It runs inline on the writer's
// thread or alone on the thread "docstore-compressor-thread", which the
// writer feeds through a channel of 3 messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/directory/directory.h"
#include "skarvel/src/store/reader.h"
#include "skarvel/src/store/skip_index.h"

namespace skarvel {

class BlockCompressor {
 public:
  BlockCompressor(BufferedFileWriter out, StoreCompressor compressor)
      : compressor_(compressor), out_(std::move(out)) {}

  // Writes one closed block of `num_docs` documents. REQUIRES: num_docs > 0
  // ("assertion failed: num_docs_in_block > 0").
  Result<void> compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs);
  // Appends every block of `reader` unchanged, its checkpoints shifted
  // behind this store's. InvalidArgument when its compressor differs;
  // InvalidData when its checkpoints do not cover its block data from doc 0
  // and byte 0 (the copy would not read back).
  Result<void> stack(const StoreReader& reader);
  // Writes the skip index and the footer and terminates the file.
  Result<void> close();

 private:
  StoreCompressor compressor_;
  std::vector<uint8_t> buf_;  // reused for each stored block
  BufferedFileWriter out_;
  uint64_t offset_ = 0;     // bytes written so far
  uint32_t first_doc_ = 0;  // the first doc of the next block
  SkipIndexBuilder skip_;
};

// The compressor's own thread and the channel to it. Messages run in the
// order sent; the first error ends the thread and is its result. The owner
// ends it by close() (the footer is written) or abandon() (the file is left
// unfinished), then join()s it: on every path, so no thread outlives its
// writer.
class CompressorThread {
 public:
  struct Block {
    std::vector<uint8_t> bytes;
    uint32_t num_docs;
  };
  using Message = std::variant<Block, StoreReader>;

  // Starts the thread with the compressor. SystemError when it cannot start.
  static Result<std::unique_ptr<CompressorThread>> start(BlockCompressor compressor);
  ~CompressorThread();  // abandons and joins a thread still running

  // Queues a message, waiting while 3 are queued. False when the thread
  // has ended (the message is dropped).
  bool send(Message m);
  // No more messages: the thread writes the footer and ends.
  void close();
  // The thread drops what is queued and ends without finishing the file.
  void abandon();
  // Waits for the thread; its result. IoError "Thread already joined." the
  // second time; "Compressing thread panicked." when it threw.
  Result<void> join();

 private:
  struct Channel;
  explicit CompressorThread(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  static void run(Channel& channel, BlockCompressor compressor);

  std::shared_ptr<Channel> channel_;
  std::thread thread_;
};

}  // namespace skarvel
