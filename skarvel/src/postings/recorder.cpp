#include "skarvel/src/postings/recorder.h"

#include "skarvel-common/vint.h"
#include "skarvel/src/postings/serializer.h"

namespace skarvel {

namespace {

void append_vint(ExpUnrolledLinkedList& list, MemoryArena& arena, uint32_t v) {
  uint8_t buf[VInt::kMaxLen];
  const size_t n = VInt::serialize_into(v, buf);
  list.append_bytes(arena, std::span<const uint8_t>(buf, n));
}

// The list's VInts in order. The lists are the program's own: one that ends
// inside a number stops it ("Corrupted data. Invalid VInt 32").
class ListReader {
 public:
  explicit ListReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool done() const { return pos_ == bytes_.size(); }
  uint32_t next() {
    auto [v, n] = read_u32_vint(std::span<const uint8_t>(bytes_).subspan(pos_));
    pos_ += n;
    return v;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

// The next document's delta; `current` becomes doc.
void append_delta(ExpUnrolledLinkedList& list, MemoryArena& arena, uint32_t& current, uint32_t doc) {
  append_vint(list, arena, doc - current);
  current = doc;
}

// Walks the list's documents: `per_doc` gets each doc id (the running sum of
// the deltas) and reads what follows the delta.
template <typename F>
void replay(const ExpUnrolledLinkedList& list, const MemoryArena& arena, RecorderScratch& scratch, F per_doc) {
  scratch.bytes.clear();
  list.read_to_end(arena, scratch.bytes);
  ListReader r(scratch.bytes);
  uint32_t doc = 0;
  while (!r.done()) {
    doc += r.next();
    per_doc(doc, r);
  }
}

}  // namespace

void DocIdRecorder::new_doc(uint32_t doc, MemoryArena& arena) {
  append_delta(list, arena, current_doc, doc);
}

void DocIdRecorder::serialize_from_arena(const MemoryArena& arena, FieldSerializer& serializer,
                                         RecorderScratch& scratch) const {
  replay(list, arena, scratch, [&](uint32_t doc, ListReader&) { serializer.write_doc(doc, 0, {}); });
}

void FreqRecorder::new_doc(uint32_t doc, MemoryArena& arena) {
  append_delta(list, arena, current_doc, doc);
  ++doc_count;
  current_tf = 0;
}

void FreqRecorder::close_doc(MemoryArena& arena) { append_vint(list, arena, current_tf); }

void FreqRecorder::serialize_from_arena(const MemoryArena& arena, FieldSerializer& serializer,
                                        RecorderScratch& scratch) const {
  replay(list, arena, scratch, [&](uint32_t doc, ListReader& r) {
    // The last document's frequency was never appended.
    const uint32_t tf = r.done() ? current_tf : r.next();
    serializer.write_doc(doc, tf, {});
  });
}

void PositionRecorder::new_doc(uint32_t doc, MemoryArena& arena) {
  append_delta(list, arena, current_doc, doc);
  ++doc_count;
}

void PositionRecorder::record_position(uint32_t position, MemoryArena& arena) {
  // The last u32 position would wrap to the 0 that ends a document's
  // positions and the rest of the list would read as other documents: it
  // is kept as the one below.
  append_vint(list, arena, position == UINT32_MAX ? UINT32_MAX : position + 1);
}

void PositionRecorder::close_doc(MemoryArena& arena) { append_vint(list, arena, 0); }

void PositionRecorder::serialize_from_arena(const MemoryArena& arena, FieldSerializer& serializer,
                                            RecorderScratch& scratch) const {
  replay(list, arena, scratch, [&](uint32_t doc, ListReader& r) {
    scratch.position_deltas.clear();
    uint32_t prev = 1;
    while (!r.done()) {
      const uint32_t v = r.next();
      if (v == 0) break;
      scratch.position_deltas.push_back(v - prev);
      prev = v;
    }
    serializer.write_doc(doc, static_cast<uint32_t>(scratch.position_deltas.size()), scratch.position_deltas);
  });
}

}  // namespace skarvel
