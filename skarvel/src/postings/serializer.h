// Writes one field's postings (".idx"), positions (".pos") and term
// dictionary. Per term: full blocks of 128 documents bit-packed with a skip
// entry each (last doc, widths, frequency sum, block-max pair), then the
// rest as VInts; positions as packed blocks of 128 deltas and a VInt tail.
//
//   postings of a term:  [VInt(L) skip entries (term of >= 128 docs)]
//                        (doc block [freq block])* tail docs [tail freqs]
//   positions of a term: VInt(n) n width bytes, n packed blocks, VInt tail
//
// A term's bytes are assembled in memory and written at close_term, so the
// skip data can precede the blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel-bitpacker/block_packer.h"
#include "skarvel/src/docset/bm25.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/schema/schema.h"
#include "skarvel/src/termdict/termdict.h"

namespace skarvel {

// Bit 6 of a skip entry's width byte: strict doc deltas (minus one) and
// frequencies stored minus one. Always set by this writer.
inline constexpr uint8_t kStrictDeltaFlag = 0x40;

// The size of one skip entry for a term with (or without) frequencies in a
// field of `option`: 5, 8 or 12 bytes.
size_t skip_entry_len(RecordOption entries);

class FieldSerializer {
 public:
  // `positions` is used only by a WithFreqsAndPositions field and must then
  // be given. The sinks must outlive the serializer; offsets in the terms'
  // TermInfos count from the bytes this serializer writes to each.
  static Result<std::unique_ptr<FieldSerializer>> open(RecordOption option, std::optional<FieldNormReader> fieldnorms,
                                                       uint64_t total_num_tokens, ByteSink& postings,
                                                       ByteSink* positions, ByteSink& term_dictionary);
  FieldSerializer(const FieldSerializer&) = delete;
  FieldSerializer& operator=(const FieldSerializer&) = delete;

  // Starts a term. A term not above the previous one is the dictionary's
  // error; nothing is written for it. doc_freq (the documents the caller
  // will write) only feeds the term's BM25 weight. A term still open stops
  // the program.
  Result<void> new_term(std::string_view term, uint32_t doc_freq, bool record_term_freq);
  // Adds one document of the current term. In a positions field
  // `position_deltas` holds term_freq deltas (the first position itself,
  // then each minus the one before); elsewhere it is empty.
  void write_doc(DocId doc, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  // Ends the current term and hands its TermInfo to the dictionary.
  Result<void> close_term();
  // Closes the open term, finishes the dictionary and writes its type word.
  Result<void> close();

  float average_fieldnorm() const { return average_fieldnorm_; }

 private:
  FieldSerializer(RecordOption option, std::optional<FieldNormReader> fieldnorms, uint64_t total_num_tokens,
                  ByteSink& postings, ByteSink* positions, ByteSink& term_dictionary);
  void write_full_block();
  void write_block_max_pair();
  void write_position_block();
  Result<void> write_postings(std::span<const uint8_t> bytes);
  Result<void> write_positions(std::span<const uint8_t> bytes);

  // Constant after open.
  const RecordOption option_;
  const std::optional<FieldNormReader> fieldnorms_;
  float average_fieldnorm_ = 0;
  ByteSink* postings_out_;
  ByteSink* positions_out_;  // WithFreqsAndPositions fields only
  ByteSink* term_dictionary_out_;
  std::optional<TermDictionaryBuilder> dictionary_;

  // The current term.
  bool term_open_ = false;
  bool term_freq_enabled_ = false;
  std::optional<Bm25Weight> bm25_;
  uint32_t term_doc_count_ = 0;
  uint64_t postings_start_ = 0;
  uint64_t positions_start_ = 0;
  std::array<uint32_t, kBlockLen> block_docs_{};
  std::array<uint32_t, kBlockLen> block_freqs_{};
  size_t block_len_ = 0;
  uint32_t last_doc_in_previous_block_ = 0;
  std::vector<uint8_t> postings_buf_;
  std::vector<uint8_t> skip_buf_;

  // Positions of the current term.
  std::array<uint32_t, kBlockLen> position_block_{};
  size_t position_block_len_ = 0;
  std::vector<uint8_t> position_widths_;
  std::vector<uint8_t> position_data_;

  // Reused scratch for packing.
  std::array<uint32_t, kBlockLen> values_{};
  std::array<uint8_t, 16 * 32> packed_{};

  uint64_t postings_written_ = 0;
  uint64_t positions_written_ = 0;
};

}  // namespace skarvel
