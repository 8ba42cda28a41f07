// The Index of <skarvel/index.h> with everything its handle names complete,
// and the two things made from an index: a Segment, one segment's component
// files, and the IndexReaderBuilder that a reader is built from
// (<skarvel/reader.h>).
#pragma once

#include <skarvel/index.h>
#include <skarvel/reader.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel/src/directory/managed_directory.h"
#include "skarvel/src/executor/executor.h"
#include "skarvel/src/index/index_access.h"
#include "skarvel/src/index/index_meta.h"
#include "skarvel/src/index/segment_id.h"
#include "skarvel/src/tokenizer/tokenizer_manager.h"

namespace skarvel {

// An index with one of its segment metas.
class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  const Schema& schema() const { return index_.schema(); }

  // The component's file name (the delete file's with the meta's delete
  // opstamp, or 0).
  std::string relative_path(SegmentComponent component) const { return meta_.relative_path(component); }
  // The component's bytes without their footer, checked through the
  // managed directory. Errors: OpenReadError (FileDoesNotExist when missing).
  Result<FileSlice> open_read(SegmentComponent component) const;
  // A new file for the component, recorded as managed before it exists and
  // ended with a footer when terminated. Errors: OpenWriteError
  // (FileAlreadyExists when it is there).
  Result<BufferedFileWriter> open_write(SegmentComponent component) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace skarvel
