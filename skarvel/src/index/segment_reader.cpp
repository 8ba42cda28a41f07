/*
 * Opens a segment's files into a SegmentReader and serves its data per field. Opening checks that
 * the fast fields and alive sets cover exactly max_doc documents, then fills the reader's constant
 * members. Inverted indexes are built later, on the first request for a field, from slices of the
 * composite files. Copies of a reader hold the same Shared object, so an index opened through one
 * copy is found by the others. Only the cache in Shared changes after open, and its lock guards
 * it.
 */
#include "skarvel/src/index/segment_reader.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "skarvel-common/display.h"
#include "skarvel-common/log.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/fastfield/fast_field_column.h"

namespace skarvel {

namespace {

constexpr const char* kLogTarget = "skarvel::index::segment_reader";

// The bytes of a postings sub-file before the postings: the field's token total.
constexpr size_t kTokenCountLen = 8;

Result<CompositeFile> open_composite(const Segment& segment, SegmentComponent component) {
  SKARVEL_ASSIGN_OR_RETURN(const FileSlice file, segment.open_read(component));
  return CompositeFile::open(file);
}

// None when the segment was written without a positions file; any other
// failure to open it is the segment's.
Result<std::optional<CompositeFile>> open_positions(const Segment& segment) {
  // The result is examined by hand because one kind of error, the missing file, has to become an
  // empty value instead of being passed on.
  Result<FileSlice> file = segment.open_read(SegmentComponent::Positions);
  if (!file.ok()) {
    const OpenReadError* e = file.error().open_read_error();
    if (e != nullptr && e->kind == OpenReadError::Kind::FileDoesNotExist) return std::optional<CompositeFile>();
    return std::move(file).error();
  }
  SKARVEL_ASSIGN_OR_RETURN(CompositeFile composite, CompositeFile::open(*file));
  return std::optional<CompositeFile>(std::move(composite));
}

// The segment's own alive set, read only when its meta counts deletions.
// A body that is no bit set of max_doc documents is the file's corruption:
// every reader asks it about the segment's doc ids.
Result<std::optional<ReadOnlyBitSet>> open_delete_file(const Segment& segment) {
  // A delete record that counts zero documents also ends here, so its file is not opened.
  if (!segment.meta().has_deletes()) return std::optional<ReadOnlyBitSet>();
  SKARVEL_ASSIGN_OR_RETURN(const FileSlice file, segment.open_read(SegmentComponent::Delete));
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes bytes, file.read_bytes());
  const std::string path = segment.relative_path(SegmentComponent::Delete);
  Result<ReadOnlyBitSet> set = ReadOnlyBitSet::open(std::move(bytes));
  // The bit set's own error knows only the bytes; wrapping it adds the path of the damaged file.
  if (!set.ok()) return SkarvelError(DataCorruption::in_file(path, set.error().message()));
  if (set->max_value() != segment.meta().max_doc()) {
    return SkarvelError(DataCorruption::in_file(path, fmt::format("an alive bit set of {} documents in a segment of {}",
                                                                  set->max_value(), segment.meta().max_doc())));
  }
  return std::optional<ReadOnlyBitSet>(std::move(set).value());
}

}  // namespace

// The part of a reader that its copies share through one pointer. The mutex and the map live here
// so that copying a reader neither copies the lock nor splits the cache.
struct SegmentReader::Shared {
  Shared(CompositeFile terms, CompositeFile postings, std::optional<CompositeFile> positions, FileSlice store)
      : termdict_composite(std::move(terms)),
        postings_composite(std::move(postings)),
        has_positions_file(positions.has_value()),
        positions_composite(positions ? std::move(*positions) : CompositeFile::empty()),
        store_file(std::move(store)) {}

  // Constant after open.
  const CompositeFile termdict_composite;
  const CompositeFile postings_composite;
  // Without a ".pos" file every field reads empty positions; with one, a
  // field that has postings must have its sub-file.
  const bool has_positions_file;
  const CompositeFile positions_composite;
  const FileSlice store_file;

  // Guards only the map. The composite files and the store slice are const and are read without
  // it.
  SharedMutex mu;
  std::unordered_map<Field, std::shared_ptr<const InvertedIndexReader>> inv_idx_reader_cache SKARVEL_GUARDED_BY(mu);
};

Result<SegmentReader> SegmentReader::open_with_custom_alive_set(const Segment& segment,
                                                                std::optional<ReadOnlyBitSet> alive) {
  const SegmentMeta& meta = segment.meta();
  // A mismatched set from the caller is an argument error, not corruption, and is refused before
  // any file is opened.
  if (alive && alive->max_value() != meta.max_doc()) {
    return SkarvelError::invalid_argument(fmt::format("an alive bit set of {} documents for a segment of {}",
                                                      alive->max_value(), meta.max_doc()));
  }
  SKARVEL_ASSIGN_OR_RETURN(CompositeFile terms, open_composite(segment, SegmentComponent::Terms));
  SKARVEL_ASSIGN_OR_RETURN(FileSlice store, segment.open_read(SegmentComponent::Store));
  SKARVEL_ASSIGN_OR_RETURN(CompositeFile postings, open_composite(segment, SegmentComponent::Postings));
  // An empty optional means the segment has no positions file. Shared keeps that fact, since the
  // empty composite put in its place could not tell it from a file lacking one field.
  SKARVEL_ASSIGN_OR_RETURN(std::optional<CompositeFile> positions, open_positions(segment));
  const Schema schema = segment.schema();

  SKARVEL_ASSIGN_OR_RETURN(const FileSlice fast_file, segment.open_read(SegmentComponent::FastFields));
  SKARVEL_ASSIGN_OR_RETURN(FastFieldReaders fast_fields, FastFieldReaders::open(fast_file, schema));
  // Columns are read for any doc id below max_doc.
  if (fast_fields.columnar().num_rows() != meta.max_doc()) {
    return SkarvelError(DataCorruption::in_file(segment.relative_path(SegmentComponent::FastFields),
                                                fmt::format("fast fields of {} rows in a segment of {} documents",
                                                            fast_fields.columnar().num_rows(), meta.max_doc())));
  }
  SKARVEL_ASSIGN_OR_RETURN(const FileSlice fieldnorm_file, segment.open_read(SegmentComponent::FieldNorms));
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<const FieldNormReaders> fieldnorms,
                           FieldNormReaders::open(fieldnorm_file, meta.max_doc()));
  SKARVEL_ASSIGN_OR_RETURN(std::optional<ReadOnlyBitSet> own_alive, open_delete_file(segment));

  // The reader is put together only after every step that can fail, so a failed open never hands
  // out a half-filled one.
  SegmentReader reader(meta.id());
  reader.alive_ = intersect_alive_bitset(std::move(own_alive), std::move(alive));
  reader.max_doc_ = meta.max_doc();
  // Counted from the combined set, not from the meta, because the caller's set may hide further
  // documents. With max_doc 100 and 85 bits set, num_docs is 85 and num_deleted_docs() gives 15,
  // whatever the meta counts.
  reader.num_docs_ = reader.alive_ ? static_cast<uint32_t>(reader.alive_->num_set_bits()) : meta.max_doc();
  // Comes from the segment's meta alone; a custom alive set does not change it.
  reader.delete_opstamp_ = meta.delete_opstamp();
  reader.schema_ = schema;
  reader.fieldnorms_ = std::move(fieldnorms);
  reader.fast_fields_ = std::make_shared<const FastFieldReaders>(std::move(fast_fields));
  reader.shared_ = std::make_shared<Shared>(std::move(terms), std::move(postings), std::move(positions),
                                            std::move(store));
  return reader;
}

// Looks in the cache under the shared lock, builds the reader with no lock held, then inserts it
// under the exclusive lock. File reads therefore don't block other fields' lookups. An error
// returns before the insert, so a later call tries again.
Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(Field field) const {
  {
    // The inner block releases this lock before the end of the function, where the same thread
    // takes the mutex exclusively; holding both would deadlock.
    ReaderMutexLock lock(shared_->mu);
    const auto it = shared_->inv_idx_reader_cache.find(field);
    if (it != shared_->inv_idx_reader_cache.end()) return it->second;
  }
  const FieldEntry& entry = schema_.get_field_entry(field);
  const std::string name = debug_quote(entry.name());
  if (!entry.is_indexed()) {
    // As the empty reader is not cached, this warning is logged on each call for such a field.
    SKARVEL_LOG(Warn, kLogTarget, "Field {} does not seem indexed.", name);
    return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(RecordOption::Basic, max_doc_));
  }
  const RecordOption record_option = entry.index_record_option();
  // Postings are looked up first because they decide what absence means: without them the field is
  // just empty, but with them a missing term dictionary is corruption.
  const std::optional<FileSlice> postings = shared_->postings_composite.open_read(field);
  // No document of the segment has the field.
  if (!postings) return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(record_option, max_doc_));

  const std::optional<FileSlice> terms = shared_->termdict_composite.open_read(field);
  if (!terms) {
    return SkarvelError(DataCorruption::comment_only(fmt::format(
        "Failed to open field {}'s term dictionary in the composite file. Has the schema been modified?", name)));
  }
  std::optional<FileSlice> positions = shared_->positions_composite.open_read(field);
  if (!positions) {
    // Tells two cases apart: a segment with a positions file must have an entry for this field,
    // while one without the file reads empty positions.
    if (shared_->has_positions_file) {
      return SkarvelError(DataCorruption::comment_only(
          fmt::format("Failed to open field {}'s positions in the composite file. Has the schema been modified?", name)));
    }
    positions = FileSlice::empty();
  }
  SKARVEL_ASSIGN_OR_RETURN(TermDictionary termdict, TermDictionary::open(*terms));
  // Must come before the split and the 8-byte copy below, which need that many bytes. A sub-file
  // of 5 bytes is refused; one of exactly 8 passes and leaves empty postings data.
  if (postings->len() < kTokenCountLen) {
    return SkarvelError::invalid_data(fmt::format("postings of field {} are {} bytes, under the {} of its token count",
                                                  name, postings->len(), kTokenCountLen));
  }
  // A sub-file of 108 bytes splits into the 8 of the count and 100 of postings. Only the count is
  // read here; the postings are handed on as a slice.
  auto [count_slice, postings_data] = postings->split(kTokenCountLen);
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes count_bytes, count_slice.read_bytes());
  uint64_t total_num_tokens;
  std::memcpy(&total_num_tokens, count_bytes.data(), kTokenCountLen);  // little-endian hosts only (x86-64)

  auto reader = std::make_shared<const InvertedIndexReader>(
      std::make_shared<const TermDictionary>(std::move(termdict)), std::move(postings_data), std::move(*positions),
      record_option, total_num_tokens, max_doc_);
  // Two threads may open the field at once: the first reader inserted is
  // the one every caller shares from then on.
  WriterMutexLock lock(shared_->mu);
  // try_emplace leaves an existing entry alone, so a thread that lost the race returns the
  // winner's reader and drops its own. The returned pointer is copied while the lock is still
  // held.
  return shared_->inv_idx_reader_cache.try_emplace(field, std::move(reader)).first->second;
}

Result<std::optional<FastFieldColumn>> SegmentReader::fast_field_u64(std::string_view name) const {
  static constexpr columnar::ColumnType kU64[] = {columnar::ColumnType::U64};
  // Only the U64 type is asked for. A lookup that finds no column gives an empty optional, which
  // callers must tell apart from an error.
  SKARVEL_ASSIGN_OR_RETURN(auto column, fast_fields_->column_of_types(std::span<const columnar::ColumnType>(kU64), name));
  if (!column) return std::optional<FastFieldColumn>();
  return std::optional<FastFieldColumn>(make_fast_field_column(std::move(column->first)));
}

Result<StoreReader> SegmentReader::get_store_reader(size_t cache_num_blocks) const {
  // Works from the slice opened with the segment, so the store file is not looked up in the
  // directory again. The cache size is chosen per call.
  return StoreReader::open(shared_->store_file, cache_num_blocks);
}

}  // namespace skarvel
