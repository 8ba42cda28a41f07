// Writes a segment's doc store: documents in doc-id order, grouped into
// blocks of about the block size, each compressed alone (inline, or on the
// compressor's own thread so that indexing does not wait for it), then the
// skip index and footer at close. The merger may instead stack whole doc
// stores of old segments, block for block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel/src/directory/directory.h"
#include "skarvel/src/document/default_document.h"
#include "skarvel/src/schema/schema.h"
#include "skarvel/src/store/compressor.h"
#include "skarvel/src/store/reader.h"

namespace skarvel {

// The InvalidArgument of a document whose stored form takes `doc_len`
// bytes, more than kMaxStoredDocBytes.
SkarvelError stored_document_too_large(size_t doc_len);

class StoreWriter {
 public:
  // With `dedicated_thread` the blocks are compressed on the thread
  // "docstore-compressor-thread" (SystemError when it cannot start).
  static Result<StoreWriter> open(BufferedFileWriter out, StoreCompressor compressor, size_t block_size,
                                  bool dedicated_thread);
  StoreWriter(StoreWriter&&) noexcept = default;
  StoreWriter& operator=(StoreWriter&&) noexcept = default;
  // A writer dropped before close leaves its file unfinished; its thread is
  // stopped and joined here.
  ~StoreWriter();

  // Appends the next document. A block is closed by the document that takes
  // its bytes plus 8 per document past the block size. InvalidArgument for a
  // document too large for any block (more than kMaxStoredDocBytes): nothing
  // is written for it and the writer goes on.
  Result<void> store_bytes(std::span<const uint8_t> doc);
  // Appends the next document: its stored values, encoded straight into the
  // current block (the format is described in document_encoding.h). A field
  // the schema does not have is a SchemaError. On any error nothing of the
  // document stays in the block.
  Result<void> store(const Document& doc, const Schema& schema);
  // Closes the current block, however small, then appends every block of
  // `reader` unchanged (a store written with the same compressor).
  Result<void> stack(StoreReader reader);
  // Writes what remains, the skip index and the footer, and terminates the
  // file; joins the thread. The writer is spent afterwards.
  Result<void> close();
  // The current block's buffer and its document starts, in bytes.
  size_t mem_usage() const { return block_.capacity() + 4 * starts_.capacity(); }

 private:
  StoreWriter() = default;
  Result<void> send_current_block();
  // Counts the document whose bytes start at `start` of the block and sends
  // the block when it is full.
  Result<void> end_document(size_t start);
  // Hands a message to the thread; when it has ended, its error.
  Result<void> send(CompressorThread::Message m);

  size_t block_size_ = 0;
  std::vector<uint8_t> block_;
  std::vector<uint32_t> starts_;
  // Exactly one of them until close.
  std::unique_ptr<BlockCompressor> inline_;
  std::unique_ptr<CompressorThread> thread_;
  bool closed_ = false;
};

}  // namespace skarvel
