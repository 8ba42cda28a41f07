/*
 * Creates, wires together and ends the output files of one new segment. for_segment registers the
 * paths, opens a writer per file and moves the writers into a SegmentSerializer. For each field,
 * new_field then lines up the terms, postings and positions files on that field and returns a
 * FieldSerializer that writes into them. Closing ends the files in turn, and an error at any stage
 * returns at once, so the later steps do not run.
 */
#include "skarvel/src/indexer/segment_serializer.h"

#include <array>
#include <string>
#include <utility>

#include "skarvel/src/index/index_meta.h"
#include "skarvel/src/index/segment_id.h"

namespace skarvel {
namespace {

// The creation order of a new segment's files.
constexpr std::array<SegmentComponent, 6> kWrittenComponents = {
    SegmentComponent::Store, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
    SegmentComponent::Terms, SegmentComponent::Postings,   SegmentComponent::Positions};

}  // namespace

// Every setting other than None maps to Lz4, so a compressor newly added to the setting would
// silently become Lz4 too.
StoreCompressor store_compressor_of(Compressor c) {
  return c == Compressor::None ? StoreCompressor::None : StoreCompressor::Lz4;
}

Result<std::unique_ptr<FieldSerializer>> InvertedIndexSerializer::new_field(
    Field field, uint64_t total_num_tokens, std::optional<FieldNormReader> fieldnorm_reader) {
  terms_.for_field(field);
  postings_.for_field(field);
  // Started even for a field that records no positions; its serializer then gets a null positions
  // sink below.
  positions_.for_field(field);
  std::array<uint8_t, 8> total{};
  // Shifting gives the low byte first whatever the host's byte order: 258 tokens become 2, 1 and
  // six zeros.
  for (size_t i = 0; i < total.size(); ++i) total[i] = static_cast<uint8_t>(total_num_tokens >> (8 * i));
  SKARVEL_TRY(postings_.write_all(total));
  // Only text and JSON fields record more than document ids.
  const FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType::Tag tag = entry.field_type().tag();
  const RecordOption option = tag == FieldType::Tag::Str || tag == FieldType::Tag::JsonObject
                                  ? entry.index_record_option()
                                  : RecordOption::Basic;
  // Points into this object, which must therefore not be moved while the field's serializer is in
  // use.
  ByteSink* positions = option == RecordOption::WithFreqsAndPositions ? &positions_ : nullptr;
  return FieldSerializer::open(option, std::move(fieldnorm_reader), total_num_tokens, postings_, positions, terms_);
}

Result<void> InvertedIndexSerializer::close() {
  SKARVEL_TRY(terms_.close());
  SKARVEL_TRY(postings_.close());
  return positions_.close();
}

Result<SegmentSerializer> SegmentSerializer::for_segment(Segment segment) {
  // One save of the managed list for the six files, not one each: every
  // open_write below then finds its path already managed.
  std::vector<std::string> paths;
  paths.reserve(kWrittenComponents.size());
  for (SegmentComponent c : kWrittenComponents) paths.push_back(segment.relative_path(c));
  if (Result<void> r = index_directory(segment.index()).register_managed_files(paths); !r.ok()) {
    // The batch has no single failing file, so an I/O error is reported against the store's path,
    // the first in the list.
    if (const IoError* io = r.error().io_error()) return SkarvelError(OpenWriteError::io_error(*io, paths[0]));
    return r.error();
  }

  // These six opens must match kWrittenComponents, or a file would miss the batch registration
  // above.
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter store_file, segment.open_write(SegmentComponent::Store));
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter fast_fields, segment.open_write(SegmentComponent::FastFields));
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter fieldnorms, segment.open_write(SegmentComponent::FieldNorms));
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter terms, segment.open_write(SegmentComponent::Terms));
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter postings, segment.open_write(SegmentComponent::Postings));
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter positions, segment.open_write(SegmentComponent::Positions));

  const IndexSettings& settings = index_settings(segment.index());
  SKARVEL_ASSIGN_OR_RETURN(StoreWriter store,
                           StoreWriter::open(std::move(store_file), store_compressor_of(settings.docstore_compression),
                                             settings.docstore_blocksize, settings.docstore_compress_dedicated_thread));
  InvertedIndexSerializer inverted(CompositeWrite(std::move(terms)), CompositeWrite(std::move(postings)),
                                   CompositeWrite(std::move(positions)), segment.schema());
  // The segment is moved only here, because the opens, the settings and the schema above still
  // read it.
  return SegmentSerializer(std::move(segment), std::move(store), std::move(fast_fields),
                           CompositeWrite(std::move(fieldnorms)), std::move(inverted));
}

std::optional<CompositeWrite> SegmentSerializer::extract_fieldnorms_serializer() {
  std::optional<CompositeWrite> out = std::move(fieldnorms_);
  // Moving from an optional leaves it engaged, so without the reset a second call, or close, would
  // get a moved-from writer.
  fieldnorms_.reset();
  return out;
}

Result<void> SegmentSerializer::close() && {
  if (std::optional<CompositeWrite> fieldnorms = extract_fieldnorms_serializer()) SKARVEL_TRY(fieldnorms->close());
  SKARVEL_TRY(fast_fields_.terminate());
  SKARVEL_TRY(inverted_.close());
  return store_.close();
}

}  // namespace skarvel
