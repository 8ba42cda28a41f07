/*
 * Merges several segments into a new one that holds only their live documents, renumbered without
 * gaps. The merge first brings the deletes of its inputs up to a common opstamp, then opens a
 * reader per input with live documents and writes field norms, postings, stored documents and fast
 * fields in turn. One mapping between old and new ids drives norms, postings and fast fields,
 * while the store walks the readers in order itself; the parts agree only as long as both give the
 * same numbering. Cancellation is checked between steps, and an error ends the merge before an
 * entry is returned.
 */
#include "skarvel/src/indexer/merger.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "skarvel-columnar/merge/merge.h"
#include "skarvel-common/display.h"
#include "skarvel-common/log.h"
#include "skarvel-fst/raw/ops.h"
#include "skarvel/src/fastfield/writer.h"
#include "skarvel/src/fieldnorm/writer.h"

namespace skarvel {
namespace {

constexpr std::string_view kMergerTarget = "skarvel::indexer::merger";
// A store with fewer blocks than this is rewritten rather than stacked:
// stacking keeps its blocks as they are, small ones included.
constexpr uint32_t kMinStackedStoreBlocks = 6;
constexpr size_t kPositionsBufferCapacity = 1000;

// Logs "{name} took {elapsed}" at DEBUG when it goes.
class StepTimer {
 public:
  // The clock is read only when DEBUG is enabled. The name is kept as a view, so its text must
  // outlive the timer; the callers here pass literals.
  explicit StepTimer(std::string_view name)
      : name_(name),
        enabled_(log::enabled(LogLevel::Debug, kMergerTarget)),
        start_(enabled_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;
  ~StepTimer() {
    if (!enabled_) return;
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
    // Microseconds split into whole and fractional milliseconds: 12045 is logged as 12.045ms.
    SKARVEL_LOG(Debug, kMergerTarget, "{} took {}.{:03}ms", name_, us / 1000, us % 1000);
  }

 private:
  std::string_view name_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
};

// What the merged fast-field file must hold even where no input has a value.
std::vector<columnar::RequiredColumn> required_columns(const Schema& schema) {
  std::vector<columnar::RequiredColumn> out;
  for (const FieldEntry& entry : schema.fields()) {
    if (!entry.is_fast()) continue;
    // A fast field whose type has no column type is left out of the list.
    if (const std::optional<columnar::ColumnType> type = fast_field_column_type(entry.field_type().tag()))
      out.push_back({entry.name(), *type});
  }
  return out;
}

// A block read that failed, as the store step reports it: the kind kept.
SkarvelError block_read_error(const SkarvelError& e) {
  // An error that carries no IoError is reported with the kind Other.
  const IoError* io = e.io_error();
  return SkarvelError::io(io != nullptr ? io->kind() : IoErrorKind::Other, "error when reading block in doc store");
}


}  // namespace

Result<IndexMerger> IndexMerger::open(Schema schema, std::span<const Segment> segments) {
  // Counted from the metas first, so a merge too large opens nothing; the
  // readers' own counts then decide, should a delete file say otherwise.
  uint64_t alive = 0;
  for (const Segment& segment : segments) alive += segment.meta().num_docs();
  SKARVEL_TRY(check_merged_doc_count(alive));
  std::vector<SegmentReader> readers;
  uint64_t max_doc = 0;
  for (const Segment& segment : segments) {
    // Fully deleted segments get no reader, so from here on an input's index is its place in
    // readers_, not in `segments`.
    if (segment.meta().num_docs() == 0) continue;
    SKARVEL_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open_with_custom_alive_set(segment, std::nullopt));
    // Live documents only: the sum is the merged segment's max_doc, as deleted ones get no new id.
    max_doc += reader.num_docs();
    readers.push_back(std::move(reader));
  }
  SKARVEL_TRY(check_merged_doc_count(max_doc));
  return IndexMerger(std::move(schema), std::move(readers), static_cast<uint32_t>(max_doc));
}

// Consumes the merger. Field norms come first because the postings step reads the merged norms
// file back, and write_fieldnorms closes that file before it is opened here.
Result<uint32_t> IndexMerger::write(SegmentSerializer serializer, const MergeCancel& cancel) && {
  const SegmentDocIdMapping mapping = SegmentDocIdMapping::stacked(readers_);

  SKARVEL_LOG(Debug, kMergerTarget, "write-fieldnorms");
  std::optional<CompositeWrite> fieldnorms = serializer.extract_fieldnorms_serializer();
  SKARVEL_CHECK(fieldnorms.has_value(), "a merged segment's field-norm file handed out before the merge");
  SKARVEL_TRY(write_fieldnorms(std::move(*fieldnorms), mapping));

  SKARVEL_TRY(cancel.check());
  SKARVEL_LOG(Debug, kMergerTarget, "write-postings");
  SKARVEL_ASSIGN_OR_RETURN(const FileSlice norms_file, serializer.segment().open_read(SegmentComponent::FieldNorms));
  SKARVEL_ASSIGN_OR_RETURN(const std::shared_ptr<const FieldNormReaders> merged_norms,
                           FieldNormReaders::open(norms_file, max_doc_));
  // Indexed by input, then by old id; none marks a deleted document. Built once, since the indexed
  // fields share it.
  std::vector<std::vector<std::optional<DocId>>> old_to_new;
  old_to_new.reserve(readers_.size());
  for (size_t i = 0; i < readers_.size(); ++i) old_to_new.push_back(mapping.old_to_new(i));
  for (Field field = 0; field < schema_.num_fields(); ++field) {
    if (!schema_.get_field_entry(field).is_indexed()) continue;
    // Checked per field too, so a cancelled merge stops before the next field rather than after
    // the last.
    SKARVEL_TRY(cancel.check());
    SKARVEL_TRY(write_postings_for_field(field, old_to_new, *merged_norms, serializer.inverted_index()));
  }

  SKARVEL_TRY(cancel.check());
  SKARVEL_LOG(Debug, kMergerTarget, "write-storagefields");
  SKARVEL_TRY(
      write_storable_fields(serializer.store_writer(),
                            store_compressor_of(index_settings(serializer.segment().index()).docstore_compression)));

  SKARVEL_TRY(cancel.check());
  SKARVEL_LOG(Debug, kMergerTarget, "write-fastfields");
  SKARVEL_TRY(write_fast_fields(serializer.fast_field_write(), mapping));

  SKARVEL_TRY(cancel.check());
  SKARVEL_LOG(Debug, kMergerTarget, "close-serializer");
  SKARVEL_TRY(std::move(serializer).close());
  return max_doc_;
}

// Writes one norm id per merged document, in new id order, for each field with norms. Ids are
// copied as they are, without going through a length, so merging again loses no precision.
Result<void> IndexMerger::write_fieldnorms(CompositeWrite out, const SegmentDocIdMapping& mapping) const {
  std::vector<FieldNormReader> inputs;
  std::vector<uint8_t> ids;
  for (const Field field : fields_with_fieldnorm(schema_)) {
    inputs.clear();
    for (const SegmentReader& reader : readers_) {
      SKARVEL_CHECK(reader.fieldnorm_readers() != nullptr, "an opened segment reader without its field norms");
      SKARVEL_ASSIGN_OR_RETURN(FieldNormReader norms,
                               reader.fieldnorm_readers()->required_field_reader(schema_, field));
      inputs.push_back(std::move(norms));
    }
    ids.clear();
    ids.reserve(max_doc_);
    // `inputs` runs parallel to readers_, so old.segment picks the reader: if new document 5 was
    // row 2 of input 1, byte 5 is inputs[1]'s id for document 2.
    for (const columnar::OldRow& old : mapping.new_to_old()) ids.push_back(inputs[old.segment].id_of_doc(old.row));
    SKARVEL_TRY(out.for_field(field).write_all(ids));
  }
  return out.close();
}

// The token count of the field over live documents. An input without deletes gives its recorded
// total; one with deletes is estimated from the norms of its live documents, or, without norms, by
// scaling the recorded total by the live share.
Result<uint64_t> IndexMerger::estimated_total_num_tokens(Field field) const {
  uint64_t total = 0;
  for (const SegmentReader& reader : readers_) {
    SKARVEL_ASSIGN_OR_RETURN(const std::shared_ptr<const InvertedIndexReader> index, reader.inverted_index(field));
    const uint64_t recorded = index->total_num_tokens();
    if (reader.num_deleted_docs() == 0) {
      total += recorded;
      continue;
    }
    SKARVEL_CHECK(reader.fieldnorm_readers() != nullptr, "an opened segment reader without its field norms");
    SKARVEL_ASSIGN_OR_RETURN(const std::optional<FieldNormReader> norms,
                             reader.fieldnorm_readers()->field_reader(field));
    if (norms) {
      // A norm id is one byte, so 256 counters cover them; each id is then turned into a length
      // once instead of once per document.
      std::array<uint64_t, 256> count_by_id{};
      ReadOnlyBitSetIter alive = reader.alive_bitset()->iter();
      while (const std::optional<uint32_t> doc = alive.next()) ++count_by_id[norms->id_of_doc(*doc)];
      for (size_t id = 0; id < count_by_id.size(); ++id)
        total += count_by_id[id] * length_of_id(static_cast<uint8_t>(id));
    } else if (reader.max_doc() > 0) {
      // The cast saturates: a double past u64 gives the largest u64.
      const double share = static_cast<double>(recorded) * reader.num_docs() / reader.max_doc();
      // The literal rounds to 2^64 as a double, so values from there up take the maximum;
      // converting them directly would be undefined behaviour.
      total += share >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(std::max(share, 0.0));
    }
  }
  return total;
}

// Walks the union of the inputs' term dictionaries in step. Each term takes two passes: the first
// counts its live documents, which new_term needs up front, and the second writes them under their
// new ids.
Result<void> IndexMerger::write_postings_for_field(Field field,
                                                   const std::vector<std::vector<std::optional<DocId>>>& old_to_new,
                                                   const FieldNormReaders& merged_norms,
                                                   InvertedIndexSerializer& out) const {
  const StepTimer timer("write-postings-for-field");
  const RecordOption option = schema_.get_field_entry(field).index_record_option();
  std::vector<std::shared_ptr<const InvertedIndexReader>> indexes;
  std::vector<fst::FstStream> streams;
  for (const SegmentReader& reader : readers_) {
    SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> index, reader.inverted_index(field));
    SKARVEL_ASSIGN_OR_RETURN(fst::FstStream stream, index->terms().range());
    // Pushed together with `indexes`, an entry per reader, so the index the union reports for a
    // holder also selects its reader and its id map.
    streams.push_back(std::move(stream));
    indexes.push_back(std::move(index));
  }
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t total_num_tokens, estimated_total_num_tokens(field));
  SKARVEL_ASSIGN_OR_RETURN(std::optional<FieldNormReader> norms, merged_norms.field_reader(field));
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<FieldSerializer> field_out,
                           out.new_field(field, total_num_tokens, std::move(norms)));
  SKARVEL_ASSIGN_OR_RETURN(fst::FstUnion terms, fst::FstUnion::create(std::move(streams)));

  // An input that still has live documents for the current term, with postings not yet advanced.
  struct Kept {
    size_t input;
    SegmentPostings postings;
  };
  std::vector<fst::StreamValue> holders;
  std::vector<Kept> kept;
  std::vector<uint32_t> positions;
  positions.reserve(kPositionsBufferCapacity);
  for (;;) {
    SKARVEL_ASSIGN_OR_RETURN(const bool more, terms.next());
    if (!more) break;
    // The union lists a term's holders by ordinal: in input order the new
    // ids come out increasing.
    holders.assign(terms.values().begin(), terms.values().end());
    std::sort(holders.begin(), holders.end(),
              [](const fst::StreamValue& a, const fst::StreamValue& b) { return a.index < b.index; });
    kept.clear();
    uint64_t doc_freq = 0;
    for (const fst::StreamValue& holder : holders) {
      const InvertedIndexReader& index = *indexes[holder.index];
      const SegmentReader& reader = readers_[holder.index];
      // holder.value is the term's ordinal in that input's own dictionary.
      SKARVEL_ASSIGN_OR_RETURN(const TermInfo info, index.terms().term_info_from_ord(holder.value));
      SKARVEL_ASSIGN_OR_RETURN(SegmentPostings postings, index.read_postings_from_terminfo(info, option));
      // The recorded frequency includes deleted documents, so it holds only for an input without
      // deletes.
      uint32_t alive = info.doc_freq;
      if (reader.num_deleted_docs() > 0) {
        // Counting gets postings of its own, which leaves the kept ones at their first document
        // for the second pass.
        SKARVEL_ASSIGN_OR_RETURN(SegmentPostings counted, index.read_postings_from_terminfo(info, option));
        alive = counted.count(*reader.alive_bitset());
        SKARVEL_TRY(counted.status());
      }
      if (alive == 0) continue;
      doc_freq += alive;
      kept.push_back({holder.index, std::move(postings)});
    }
    if (kept.empty()) continue;  // only deleted documents held it
    const bool has_freqs = kept.front().postings.block_postings().term_has_freqs();
    // The term is written with a single has_freqs flag, so the inputs must agree on it.
    for (const Kept& k : kept) {
      if (k.postings.block_postings().term_has_freqs() != has_freqs)
        return SkarvelError(DataCorruption::comment_only("Term freqs are inconsistent across segments"));
    }
    SKARVEL_TRY(field_out->new_term(terms.key(), static_cast<uint32_t>(doc_freq), has_freqs));
    for (Kept& k : kept) {
      const std::vector<std::optional<DocId>>& map = old_to_new[k.input];
      for (DocId doc = k.postings.doc(); doc != TERMINATED; doc = k.postings.advance()) {
        const std::optional<DocId> new_doc = map[doc];
        // A deleted document, already left out of doc_freq.
        if (!new_doc) continue;
        uint32_t term_freq = 0;
        // Cleared per document: without frequencies the serializer gets a term frequency of 0 and
        // no positions.
        positions.clear();
        if (has_freqs) {
          k.postings.positions(positions);
          term_freq = k.postings.term_freq();
          if (k.postings.has_positions() && positions.size() != term_freq) {
            // A read error may be what cut the positions short, so it is reported ahead of the
            // mismatch.
            SKARVEL_TRY(k.postings.status());
            return SkarvelError(
                DataCorruption::comment_only("positions of a document do not match its term frequency"));
          }
        }
        // Absolute positions back to deltas, the first against 0.
        for (size_t i = positions.size(); i-- > 1;) positions[i] -= positions[i - 1];
        // Positions 3, 7, 12 arrive here as 3, 4, 5. Subtracting from the back keeps each
        // predecessor absolute until it has been used.
        field_out->write_doc(*new_doc, term_freq, positions);
      }
      // advance() returns no error, so a failed read shows only in the status once the loop has
      // ended.
      SKARVEL_TRY(k.postings.status());
    }
    SKARVEL_TRY(field_out->close_term());
  }
  return field_out->close();
}

// Appends the inputs' stored documents in reader order, either stacking a store's blocks whole or
// copying its live documents one by one. Nothing here consults the mapping, so the reader order
// must stay the order of the new ids.
Result<void> IndexMerger::write_storable_fields(StoreWriter& out, StoreCompressor compressor) const {
  SKARVEL_LOG(Debug, kMergerTarget, "write-storable-field");
  const StepTimer timer("write-storable-fields");
  for (const SegmentReader& reader : readers_) {
    SKARVEL_ASSIGN_OR_RETURN(StoreReader store, reader.get_store_reader(1));
    // Only whether there are enough blocks matters: counting stops past that.
    uint32_t blocks = 0;
    CheckpointIter counted = store.block_checkpoints();
    while (blocks <= kMinStackedStoreBlocks) {
      SKARVEL_ASSIGN_OR_RETURN(const std::optional<Checkpoint> c, counted.next());
      if (!c) break;
      ++blocks;
    }
    // Stacked blocks are taken over whole, so a deleted document would come along and shift later
    // ids, and their compression must already be the output's. With these met, 6 blocks are
    // stacked and 5 are rewritten.
    if (reader.num_deleted_docs() == 0 && blocks >= kMinStackedStoreBlocks && store.compressor() == compressor) {
      SKARVEL_TRY(out.stack(std::move(store)));
      continue;
    }
    const AliveBitSet* alive = reader.alive_bitset();
    CheckpointIter checkpoints = store.block_checkpoints();
    // The inner loop advances `doc`, one block per round.
    for (DocId doc = 0; doc < reader.max_doc();) {
      SKARVEL_ASSIGN_OR_RETURN(const std::optional<Checkpoint> c, checkpoints.next());
      // Blocks must follow each other without gaps: after one covering 0 to 99, doc is 100 and the
      // next must start there. An empty block is refused too, as it would not move `doc` forward.
      if (!c || c->doc_start != doc || c->doc_end <= doc) {
        return SkarvelError(
            DataCorruption::comment_only("the current checkpoint in the doc store iterator is none, this "
                                         "should never happen"));
      }
      Result<OwnedBytes> block = store.read_block(*c);
      if (!block.ok()) return block_read_error(block.error());
      for (; doc < c->doc_end && doc < reader.max_doc(); ++doc) {
        // A null alive set means that nothing is deleted.
        if (alive != nullptr && !alive->contains(doc)) continue;
        Result<OwnedBytes> bytes = StoreReader::doc_bytes_in_block(*block, doc - c->doc_start);
        if (!bytes.ok()) {
          // InvalidInput is turned into an internal error; other errors pass through unchanged.
          if (bytes.error().is_io(IoErrorKind::InvalidInput))
            return SkarvelError::internal_error("Attempted to read doc from wrong block");
          return std::move(bytes).error();
        }
        SKARVEL_TRY(out.store_bytes(bytes->as_slice()));
      }
    }
  }
  return {};
}

Result<void> IndexMerger::write_fast_fields(ByteSink& out, const SegmentDocIdMapping& mapping) const {
  const StepTimer timer("write-fast-fields");
  std::vector<const columnar::ColumnarReader*> inputs;
  // Pointers into readers_, which outlives the merge call below; their order matches the input
  // indexes in the mapping.
  for (const SegmentReader& reader : readers_) inputs.push_back(&reader.fast_fields().columnar());
  const std::vector<columnar::RequiredColumn> required = required_columns(schema_);
  const columnar::MergeOrder order = columnar::MergeOrder::from_mapping(mapping.columnar_mapping(), mapping.num_rows());
  return columnar::Columnar::merge(inputs, required, order, out);
}

// Returns an entry for the new segment or an error. The input entries are left untouched, as the
// work is done on copies.
Result<std::optional<SegmentEntry>> IndexSegmentMerger::merge(const std::vector<SegmentEntry>& inputs, Opstamp target) {
  SKARVEL_CHECK(!inputs.empty(), "a merge of no segment");
  // Copies: the registers keep the entries as they were until the merge ends.
  std::vector<SegmentEntry> entries(inputs.begin(), inputs.end());
  // A killed updater stops a running merge at its next step: nothing more
  // of it is written once the writer that owns it has gone.
  for (SegmentEntry& entry : entries) {
    SKARVEL_TRY(cancel().check());
    SKARVEL_TRY(deletes_->advance_deletes(entry, target));
  }
  std::unique_ptr<DeleteCursor> cursor;
  // Cloned after the loop, when the entries have been advanced to `target`, so the merged segment
  // takes up deletes from where the first input stands. Without a cursor on the first entry, the
  // merged one has none.
  if (const DeleteCursor* first = entries.front().delete_cursor()) cursor = first->clone();

  std::vector<Segment> segments;
  segments.reserve(entries.size());
  for (const SegmentEntry& entry : entries) segments.push_back(index_segment(index_, entry.meta()));
  SKARVEL_ASSIGN_OR_RETURN(IndexMerger merger, IndexMerger::open(index_.schema(), segments));
  SKARVEL_TRY(cancel().check());
  const Segment merged = new_segment(index_);
  SKARVEL_ASSIGN_OR_RETURN(SegmentSerializer serializer, SegmentSerializer::for_segment(merged));
  SKARVEL_ASSIGN_OR_RETURN(const uint32_t max_doc, std::move(merger).write(std::move(serializer), cancel()));
  // No alive set: deleted documents were not copied, so the new segment starts with its max_doc
  // documents all alive.
  return std::optional<SegmentEntry>(
      SegmentEntry(merged.meta().with_max_doc(max_doc), std::nullopt, std::move(cursor)));
}

}  // namespace skarvel
