// The per-term recorders of an in-memory segment: plain values that live in
// the term table's arena right after their key, each appending VInts to its
// own growing list in the indexing arena.
//
//   DocIdRecorder:    per doc: delta
//   FreqRecorder:     per doc: delta, then (when the next doc starts) its tf
//   PositionRecorder: per doc: delta, position + 1 per occurrence, then (when
//                     the next doc starts) 0
//
// The delta is the doc minus the previous doc (0 for a new term). The last
// document's tf and the last position list's 0 are never appended: replay
// takes the tf from the recorder and ends the positions at the list's end.
#pragma once

#include <cstdint>
#include <vector>

#include "skarvel-stacker/expull.h"
#include "skarvel-stacker/memory_arena.h"

namespace skarvel {

class FieldSerializer;

// Scratch buffers one field's replay reuses for all its terms.
struct RecorderScratch {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> position_deltas;
};

// REQUIRES of every recorder: documents arrive in increasing order, each
// started once (new_doc) before its positions.
struct DocIdRecorder {
  ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;

  void new_doc(uint32_t doc, MemoryArena& arena);
  void record_position(uint32_t /*position*/, MemoryArena& /*arena*/) {}
  void close_doc(MemoryArena& /*arena*/) {}
  // What a DocIdRecorder term passes to new_term: no document count, no tf.
  uint32_t term_doc_freq() const { return 0; }
  static constexpr bool kRecordsTermFreq = false;
  // Replays the list as write_doc(doc, 0, {}) calls. The caller opens the
  // term before and closes it after.
  void serialize_from_arena(const MemoryArena& arena, FieldSerializer& serializer, RecorderScratch& scratch) const;
};
using DocRecorder = DocIdRecorder;

struct FreqRecorder {
  ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;
  uint32_t current_tf = 0;
  uint32_t doc_count = 0;

  void new_doc(uint32_t doc, MemoryArena& arena);
  void record_position(uint32_t /*position*/, MemoryArena& /*arena*/) { ++current_tf; }
  void close_doc(MemoryArena& arena);
  uint32_t term_doc_freq() const { return doc_count; }
  static constexpr bool kRecordsTermFreq = true;
  // write_doc(doc, tf, {}) per document; the last one's tf is current_tf.
  void serialize_from_arena(const MemoryArena& arena, FieldSerializer& serializer, RecorderScratch& scratch) const;
};

struct PositionRecorder {
  ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;
  uint32_t doc_count = 0;

  void new_doc(uint32_t doc, MemoryArena& arena);
  void record_position(uint32_t position, MemoryArena& arena);
  void close_doc(MemoryArena& arena);
  uint32_t term_doc_freq() const { return doc_count; }
  static constexpr bool kRecordsTermFreq = true;
  // write_doc(doc, number of positions, position deltas) per document.
  void serialize_from_arena(const MemoryArena& arena, FieldSerializer& serializer, RecorderScratch& scratch) const;
};

}  // namespace skarvel
