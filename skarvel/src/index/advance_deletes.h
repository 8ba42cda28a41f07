// Brings a stored segment's deletes up to an opstamp. Segments never
// change, so the deletes are a bit set of the alive documents in a delete
// file of their own, ".<opstamp>.del", named by the segment's meta with the
// deleted count; each pass that deletes more writes a new file under a new
// name, and the old one goes with the next garbage collection.
#pragma once

#include <optional>

#include "skarvel-common/bitset.h"
#include "skarvel-common/error.h"
#include "skarvel/src/index/delete_cursor.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/index_meta.h"

namespace skarvel {

// Applies the cursor's operations stamped at most `target` to `segment`
// (every document they match goes: the cursor of a stored segment holds
// only deletes queued after its documents) and leaves the cursor on the
// first later one. `pending` is the alive set of deletes applied at flush
// but never written (none: every document alive then); it is combined with
// the segment's current delete file. Writes a new delete file, named for
// `target`, only when more documents are deleted than `meta` records.
//
// On success `meta` is the segment's meta as it now stands (with the new
// delete record when a file was written). On error `meta` and the files the
// meta names are unchanged; the cursor may have moved, and a file written
// under the new name is left to garbage collection. Errors: the segment
// reader's, the weights', OpenWriteError (FileAlreadyExists when a file of
// that name is there) and IoError of the file's write.
//
// REQUIRES: segment.meta() is meta; pending, when given, covers the
// segment's max_doc documents.
Result<void> advance_deletes(const Segment& segment, SegmentMeta& meta, const std::optional<BitSet>& pending,
                             DeleteCursor& cursor, Opstamp target);

}  // namespace skarvel
