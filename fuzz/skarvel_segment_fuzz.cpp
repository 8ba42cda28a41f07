// The segment reader on a small real segment (five documents and a delete
// file) with one component replaced by the input. The first byte picks it:
// 0 terms, 1 postings, 2 positions, 3 field norms, 4 fast fields, 5 store,
// 6 the delete file, 7 the last 16 bytes of the first field's term
// dictionary (its trailer). Then the segment is opened and read whole
// (test::read_whole_segment), which may end in an error or in data. Nothing
// may crash, hang or read outside the files, nor hand out data no segment
// can hold (a walk of doc ids not rising below max_doc, an alive set or
// norms of another size).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/index/index_access.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/tests/support/read_whole_segment.h"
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

Fixture& fixture() {
  static Fixture* f = [] {
    // In memory: each input rewrites a component and reads the segment
    // whole, with no file system call.
    Result<Index> index = EngineIndexBuilder()
                              .schema(test::written_segment_schema())
                              .settings(test::written_segment_settings())
                              .create(std::make_unique<RamDirectory>());
    require(index.ok());
    const SegmentMeta meta = new_segment(*index).meta().with_max_doc(test::kWrittenMaxDoc).with_delete_meta(1, 1);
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
  require(!index_directory(f.index).delete_file(path).has_value());
  require(test::write_component(f.segment, component, body).ok());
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
    if (reader.ok()) {
      const Result<test::SegmentDigest> read = test::read_whole_segment(*reader);
      if (!read.ok() && test::is_impossible_data(read.error())) {
        std::fprintf(stderr, "%s\n", read.error().to_string().c_str());
        std::abort();
      }
    }
  }
  replace(f, component, f.bodies.at(component));
  return 0;
}
