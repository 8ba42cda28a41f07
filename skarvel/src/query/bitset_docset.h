// The doc ids of a BitSet in increasing order, read word by word.
#pragma once

#include "skarvel-common/bitset.h"
#include "skarvel/src/docset/docset.h"

namespace skarvel {

class BitSetDocSet final : public DocSet {
 public:
  // Stands on the lowest set bit (TERMINATED when there is none).
  explicit BitSetDocSet(BitSet docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  size_t fill_buffer(DocBuffer buffer) override;
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.len()); }
  uint64_t cost() const override { return docs_.len(); }

 private:
  // The lowest bit left in the current word or a later one, or TERMINATED.
  DocId next();
  uint64_t word(size_t i) const { return docs_.tinysets()[i].bits; }
  size_t num_words() const { return docs_.tinysets().size(); }

  BitSet docs_;
  uint64_t cursor_word_ = 0;  // the current word's bits not yet handed out
  size_t cursor_bucket_ = 0;  // the current word; num_words() once used up
  DocId doc_ = TERMINATED;
};

}  // namespace skarvel
