// The segment reader on a small real segment (five documents and a delete
// file) with one component replaced by the input. The first byte picks it:
// 0 terms, 1 postings, 2 positions, 3 field norms, 4 fast fields, 5 store,
// 6 the delete file, 7 the last 16 bytes of the first field's term
// dictionary (its trailer). Then the segment is opened and every field read:
// terms streamed, postings and positions walked to the end, norms, every
// fast column opened and read, every stored document read. Nothing may
// crash or read outside the files; a walk yields increasing doc ids below
// max_doc and ends; the alive set fits the segment.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "skarvel/src/index/segment_reader.h"
#include "skarvel/tests/support/written_segment.h"

namespace {

using namespace skarvel;

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr SegmentComponent kTargets[] = {
    SegmentComponent::Terms,      SegmentComponent::Postings, SegmentComponent::Positions,
    SegmentComponent::FieldNorms, SegmentComponent::FastFields, SegmentComponent::Store,
    SegmentComponent::Delete,     SegmentComponent::Terms,
};

struct Fixture {
  Index index;
  Segment segment;
  std::map<SegmentComponent, std::vector<uint8_t>> bodies;
  size_t first_dictionary_len = 0;
};

std::string temp_root() {
  std::error_code ec;
  // tmpfs where there is one: every input syncs two files.
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                                    : std::filesystem::temp_directory_path();
  std::string t = (base / "skarvel-segment-fuzz-XXXXXX").string();
  require(mkdtemp(t.data()) != nullptr);
  return t;
}

Fixture& fixture() {
  static Fixture* f = [] {
    static const std::string root = temp_root();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    Result<Index> index = IndexBuilder()
                                .schema(test::written_segment_schema())
                                .settings(test::written_segment_settings())
                                .create_at(root);
    require(index.ok());
    const SegmentMeta meta = index->new_segment().meta().with_max_doc(test::kWrittenMaxDoc).with_delete_meta(1, 1);
    Segment segment(*index, meta);
    require(test::write_segment_files(segment).ok());
    const DocId deleted[] = {2};
    require(test::write_component(segment, SegmentComponent::Delete, test::delete_file_body(deleted)).ok());
    auto* out = new Fixture{*index, segment, test::read_bodies(segment), 0};
    const Result<CompositeFile> terms = CompositeFile::open(FileSlice(OwnedBytes(out->bodies.at(SegmentComponent::Terms))));
    require(terms.ok());
    out->first_dictionary_len = terms->open_read(test::kBodyField)->len();
    require(out->first_dictionary_len >= 16);
    return out;
  }();
  return *f;
}

void replace(const Fixture& f, SegmentComponent component, std::span<const uint8_t> body) {
  const std::string path = f.segment.relative_path(component);
  require(!f.index.directory().delete_file(path).has_value());
  require(test::write_component(f.segment, component, body).ok());
}

void walk_postings(SegmentPostings& p, uint32_t max_doc) {
  std::vector<uint32_t> positions;
  bool first = true;
  DocId prev = 0;
  for (DocId d = p.doc(); d != TERMINATED; d = p.advance()) {
    require(d < max_doc && (first || d > prev));
    first = false;
    prev = d;
    (void)p.term_freq();
    p.positions(positions);
  }
  (void)p.status();
}

void read_field(const SegmentReader& reader, Field field) {
  Result<std::shared_ptr<const InvertedIndexReader>> inv = reader.inverted_index(field);
  if (!inv.ok()) return;
  Result<fst::FstStream> stream = (*inv)->terms().range();
  if (!stream.ok()) return;
  for (;;) {
    Result<bool> more = stream->next();
    if (!more.ok() || !*more) break;
    Result<TermInfo> info = (*inv)->terms().term_info_from_ord(stream->value());
    if (!info.ok()) continue;
    Result<SegmentPostings> postings = (*inv)->read_postings_from_terminfo(*info, RecordOption::WithFreqsAndPositions);
    if (postings.ok()) walk_postings(*postings, reader.max_doc());
  }
}

void read_segment(const SegmentReader& reader) {
  require(reader.num_docs() <= reader.max_doc());
  if (const AliveBitSet* alive = reader.alive_bitset()) {
    require(alive->max_value() == reader.max_doc());
    for (DocId d = 0; d < reader.max_doc(); ++d) (void)alive->contains(d);
  }
  for (Field field = 0; field < reader.schema().num_fields(); ++field) {
    if (reader.schema().get_field_entry(field).is_indexed()) read_field(reader, field);
    Result<std::optional<FieldNormReader>> norms = reader.fieldnorm_readers()->field_reader(field);
    if (norms.ok() && norms->has_value()) {
      require((*norms)->num_docs() == reader.max_doc());
      for (DocId d = 0; d < reader.max_doc(); ++d) (void)(*norms)->length_of_doc(d);
    }
  }
  if (auto columns = reader.fast_fields().columnar().list_columns(); columns.ok()) {
    for (const auto& [name, handle] : *columns) (void)columnar::DynamicColumn::open(handle);
  }
  if (auto kind = reader.fast_fields().column_of_types(std::nullopt, "kind"); kind.ok() && kind->has_value()) {
    for (DocId d = 0; d < reader.max_doc(); ++d) (void)(*kind)->first.values_for_doc(d);
  }
  Result<StoreReader> store = reader.get_store_reader(2);
  if (!store.ok()) return;
  CheckpointIter it = store->block_checkpoints();
  for (int n = 0; n < 64; ++n) {
    Result<std::optional<Checkpoint>> c = it.next();
    if (!c.ok() || !*c) break;
    Result<OwnedBytes> block = store->read_block(**c);
    if (!block.ok()) continue;
    for (uint32_t p = 0; p < 64; ++p) {
      if (!StoreReader::doc_bytes_in_block(*block, p).ok()) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const uint8_t choice = data[0] % 8;
  const SegmentComponent component = kTargets[choice];
  const std::span<const uint8_t> input(data + 1, size - 1);
  std::vector<uint8_t> body(input.begin(), input.end());
  if (choice == 7) {
    body = f.bodies.at(SegmentComponent::Terms);
    const size_t at = f.first_dictionary_len - 16;
    std::fill(body.begin() + static_cast<ptrdiff_t>(at), body.begin() + static_cast<ptrdiff_t>(at + 16), 0);
    std::copy_n(input.begin(), std::min<size_t>(16, input.size()), body.begin() + static_cast<ptrdiff_t>(at));
  }
  replace(f, component, body);
  {
    Result<SegmentReader> reader = SegmentReader::open(f.segment);
    if (reader.ok()) read_segment(*reader);
  }
  replace(f, component, f.bodies.at(component));
  return 0;
}
