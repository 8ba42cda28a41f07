// One term's postings decoded a block at a time: up to 128 doc ids (and
// their frequencies) in buffers whose empty slots read TERMINATED, which
// spares the inner loops their end-of-block checks.
//
// Damaged bytes never lead outside the term's bytes. open refuses what it
// can see from the skip entries (a skip length past the bytes, a skip part
// that is not whole entries for its blocks, widths over 32, blocks past the
// data, last docs that fail to increase or reach max_doc); what only a block's
// decoding shows (a tail that runs out, doc ids that fail to increase or
// reach max_doc) ends the postings with a sticky InvalidData in error().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"
#include "skarvel-bitpacker/block_packer.h"
#include "skarvel/src/docset/bm25.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/postings/skip.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel {

enum class FreqHandling : uint8_t { Absent, Skip, Decode };

class BlockSegmentPostings {
 public:
  // The term's postings `bytes` (its TermInfo's postings range) in a field
  // of `field_option`, read as `effective` (REQUIRES: effective <=
  // field_option); doc ids must stay below max_doc. The first block is loaded.
  static Result<BlockSegmentPostings> open(uint32_t doc_freq, OwnedBytes bytes, RecordOption field_option,
                                           RecordOption effective, uint32_t max_doc);
  // Postings of no document.
  static BlockSegmentPostings empty();

  // The current block's docs: 128 slots, those past the block TERMINATED.
  const std::array<DocId, kBlockLen>& docs() const { return docs_; }
  // The current block's frequencies, decoded on first use.
  const std::array<uint32_t, kBlockLen>& freqs() const {
    if (freqs_pending_) load_freqs();
    return freqs_;
  }
  // The number of docs of the current block (128, or the tail's count).
  size_t block_len() const { return block_len_; }
  uint32_t doc_freq() const { return doc_freq_; }
  FreqHandling freq_handling() const { return freq_handling_; }
  // False for a term written without frequencies (5-byte skip entries, or a
  // tail with nothing after its docs): its frequencies read 1 and it has no
  // positions.
  bool term_has_freqs() const { return freq_handling_ != FreqHandling::Absent && !tail_without_freqs_; }

  // Decodes the current block unless it is loaded.
  void load_block();
  // Moves to the next block and loads it.
  void advance();
  // Moves (shallowly, then loading) to the block that may hold target and
  // returns the index of its first doc >= target (0..127).
  size_t seek(DocId target);
  // Moves to the block that may hold target without decoding it.
  void shallow_seek(DocId target);

  const SkipReader& skip_reader() const { return skip_; }
  bool block_loaded() const { return loaded_; }
  // The current block's bound under `weight` (SkipReader::block_max_score),
  // cached until the block changes.
  Score block_max_score(const Bm25Weight& weight, float segment_average_fieldnorm);

  // The first damage met while decoding, kept: once set the postings are
  // exhausted.
  const std::optional<SkarvelError>& error() const { return error_; }

 private:
  BlockSegmentPostings(OwnedBytes bytes, std::span<const uint8_t> skip, std::span<const uint8_t> data,
                       uint32_t doc_freq, RecordOption entries, FreqHandling freqs, uint32_t max_doc);
  void moved();
  void fail(std::string what);
  bool load_tail(uint32_t k);
  bool load_packed();
  void load_freqs() const;

  // Widths at which 128 deltas cannot carry a doc id below 2^31 past 2^32.
  static constexpr uint8_t kNoWrapWidth = 24;

  OwnedBytes bytes_;  // keeps the term's bytes alive
  std::span<const uint8_t> data_;
  uint32_t doc_freq_ = 0;
  uint32_t max_doc_ = 0;
  FreqHandling freq_handling_ = FreqHandling::Absent;
  SkipReader skip_;
  bool loaded_ = false;
  std::optional<Score> block_max_cache_;
  size_t block_len_ = 0;
  std::array<DocId, kBlockLen> docs_;
  // A cache of the current block's frequencies, filled by freqs() when
  // pending: the postings belong to one thread.
  mutable std::array<uint32_t, kBlockLen> freqs_;
  mutable bool freqs_pending_ = false;
  bool tail_without_freqs_ = false;
  std::optional<SkarvelError> error_;
};

}  // namespace skarvel
