/*
 * Default traversals built on doc and advance; they start with the current document, so it is
 * counted or copied too.
 */
#include "skarvel/src/docset/docset.h"

namespace skarvel {

DocId DocSet::seek(DocId target) {
  DocId d = doc();
  while (d < target) d = advance();
  return d;
}

SeekDangerResult DocSet::seek_danger(DocId target) {
  // Answered without moving the set.
  if (target >= TERMINATED) return {false, target};
  DocId current = doc();
  if (current < target) current = seek(target);
  return {current == target, current};
}

// A full buffer leaves the set on the first document not copied, so the next call continues there.
size_t DocSet::fill_buffer(DocBuffer buffer) {
  size_t n = 0;
  for (DocId d = doc(); d != TERMINATED && n < buffer.size(); d = advance()) buffer[n++] = d;
  return n;
}

uint32_t DocSet::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) n += alive.contains(d) ? 1 : 0;
  return n;
}

uint32_t DocSet::count_including_deleted() {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) ++n;
  return n;
}

}  // namespace skarvel
