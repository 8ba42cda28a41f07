/*
 * Collects encoded documents into blocks and passes each finished block to a compressor, either
 * inline or on a dedicated thread as chosen in open. Both store calls append to block_ and leave
 * it to end_document to record the start in starts_ and to send the block once it is big enough.
 * Errors from the thread come back through send or close. The caller must call close to send the
 * last, partly filled block; after that, storing, stacking and closing again are refused.
 */
#include "skarvel/src/store/writer.h"

#include <cstring>

#include <fmt/format.h>

#include "skarvel/src/store/document_encoding.h"
#include "skarvel/src/store/format.h"

namespace skarvel {
namespace {

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, &v, 4);
}

SkarvelError spent() { return SkarvelError::io(IoErrorKind::Other, "the doc store writer is closed"); }

// True when a block already holding `block_len` bytes and `docs` documents
// would pass the cap with one more document of `doc_len` bytes.
bool passes_cap(size_t block_len, size_t docs, size_t doc_len) {
  // Counts 4 bytes for each start, the new one included, and 4 for the count. A document of
  // kMaxStoredDocBytes in an empty block lands exactly on the cap and fits.
  return block_len + doc_len + 4 * (docs + 1) + 4 > kMaxDocStoreBlockBytes;
}

}  // namespace

SkarvelError stored_document_too_large(size_t doc_len) {
  return SkarvelError::invalid_argument(fmt::format(
      "a document of {} bytes is too large for the doc store: a block holds at most {} bytes of one document", doc_len,
      kMaxStoredDocBytes));
}

Result<StoreWriter> StoreWriter::open(BufferedFileWriter out, StoreCompressor compressor, size_t block_size,
                                      bool dedicated_thread) {
  StoreWriter w;
  w.block_size_ = block_size;
  BlockCompressor c(std::move(out), compressor);
  if (dedicated_thread) {
    SKARVEL_ASSIGN_OR_RETURN(w.thread_, CompressorThread::start(std::move(c)));
  } else {
    w.inline_ = std::make_unique<BlockCompressor>(std::move(c));
  }
  return w;
}

StoreWriter::~StoreWriter() = default;  // the thread's own destructor abandons and joins it

Result<void> StoreWriter::send(CompressorThread::Message m) {
  // A refused message means the thread has stopped, and join fetches the error that ended it.
  // Should join report success, the message was still not taken, so an error is returned anyway.
  if (thread_->send(std::move(m))) return {};
  Result<void> r = thread_->join();
  if (r.ok()) return SkarvelError::io(IoErrorKind::Other, "Unidentified error.");
  return r;
}

Result<void> StoreWriter::send_current_block() {
  // Keeps stack and close from writing a block without documents.
  if (starts_.empty()) return {};
  const uint32_t n = static_cast<uint32_t>(starts_.size());
  for (const uint32_t s : starts_) append_u32(block_, s);
  append_u32(block_, n);
  Result<void> r;
  if (inline_) {
    r = inline_->compress_block_and_write(block_, n);
  } else {
    r = send(CompressorThread::Block{block_, n});
  }
  // Both are cleared even when sending failed, because the starts in starts_ are offsets into
  // block_ and the two must stay in step.
  block_.clear();
  starts_.clear();
  return r;
}

Result<void> StoreWriter::store_bytes(std::span<const uint8_t> doc) {
  if (closed_) return spent();
  if (doc.size() > kMaxStoredDocBytes) return stored_document_too_large(doc.size());
  // The block that would hold it would pass the cap: it goes in a block of its own.
  if (passes_cap(block_.size(), starts_.size(), doc.size())) SKARVEL_TRY(send_current_block());
  const size_t start = block_.size();
  block_.insert(block_.end(), doc.begin(), doc.end());
  return end_document(start);
}

Result<void> StoreWriter::store(const Document& doc, const Schema& schema) {
  if (closed_) return spent();
  const size_t start = block_.size();
  // Encodes straight into the current block to spare a copy, so the length is known only
  // afterwards. Each failure below must cut block_ back to start, or the stray bytes would become
  // part of the previous document.
  if (Result<void> r = encode_stored_document(doc, schema, block_); !r.ok()) {
    block_.resize(start);
    return r;
  }
  const size_t doc_len = block_.size() - start;
  if (doc_len > kMaxStoredDocBytes) {
    block_.resize(start);
    return stored_document_too_large(doc_len);
  }
  // Without earlier documents there is nothing to split off: one that passed the size test above
  // fits a block alone.
  if (!starts_.empty() && passes_cap(start, starts_.size(), doc_len)) {
    // Seldom: a document near the cap moves to a block of its own.
    std::vector<uint8_t> moved(block_.begin() + static_cast<ptrdiff_t>(start), block_.end());
    // The new document must leave block_ before the send, which appends the offset table right
    // behind the last byte.
    block_.resize(start);
    SKARVEL_TRY(send_current_block());
    block_ = std::move(moved);
    return end_document(0);
  }
  return end_document(start);
}

Result<void> StoreWriter::end_document(size_t start) {
  starts_.push_back(static_cast<uint32_t>(start));
  // Charges 8 bytes per document on top of its data. With a block_size_ of 16384 and 100
  // documents, the block goes out once the data exceeds 15584 bytes. The test follows the append,
  // so blocks may end up larger than block_size_, and a single big document closes its block at
  // once.
  if (block_.size() + 8 * starts_.size() > block_size_) return send_current_block();
  return {};
}

Result<void> StoreWriter::stack(StoreReader reader) {
  if (closed_) return spent();
  // Pending documents go out first so that they keep their place before those of the stacked
  // store.
  SKARVEL_TRY(send_current_block());
  if (inline_) return inline_->stack(reader);
  return send(std::move(reader));
}

Result<void> StoreWriter::close() {
  if (closed_) return spent();
  // Set before the send, so a close that fails still leaves the writer closed.
  closed_ = true;
  Result<void> r = send_current_block();
  if (inline_) {
    // Moved out only after the last block was sent, since send_current_block picks its path by
    // inline_. The local owner destroys the compressor on return, also after an error.
    std::unique_ptr<BlockCompressor> c = std::move(inline_);
    if (!r.ok()) return r;
    return c->close();
  }
  if (!r.ok()) return r;  // the thread ended with this error and was joined
  thread_->close();
  return thread_->join();
}

}  // namespace skarvel
