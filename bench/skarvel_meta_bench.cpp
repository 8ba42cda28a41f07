// meta.json's bytes for an index of 50 segments and the relay's seven-field
// schema, beside its floor: the same bytes appended by hand in one pass, with
// no record tree in between. The directory's atomic write and syncs come on
// top once save_metas writes through the directory.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "skarvel/src/index/index_meta.h"

namespace {
namespace meta_bench {

using namespace skarvel;

struct Fixture {
  SegmentMetaInventory inventory;
  IndexMeta meta;
  Fixture() {
    SchemaBuilder b;
    TextOptions text{TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "nostr"}, false, {}, false};
    b.add_field(FieldEntry("text", FieldType::str(text)));
    b.add_field(FieldEntry("names", FieldType::str(text)));
    b.add_field(FieldEntry("pubkey", FieldType::bytes({true, false, true, false})));
    b.add_field(FieldEntry("kind", FieldType::u64({true, false, true, false, false})));
    b.add_field(FieldEntry("created_at", FieldType::u64({false, false, true, false, false})));
    b.add_field(FieldEntry("seq", FieldType::u64({true, false, true, true, false})));
    b.add_field(FieldEntry("lang", FieldType::str({TextFieldIndexing{RecordOption::Basic, false, "raw"}, false, {}, false})));
    meta = IndexMeta::for_schema(std::move(b).build());
    for (uint32_t i = 0; i < 50; ++i) {
      std::optional<DeleteMeta> del;
      if (i % 3 == 0) del = DeleteMeta{i, 1000 + i};
      meta.segments.push_back(inventory.track({SegmentId::generate_random(), 100000 - i * 1000, del}));
    }
    meta.opstamp = 123456789;
    meta.payload = R"({"last_seq":987654321})";
  }
};

void BM_MetaJsonBytes50Segments(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    std::string bytes = serialize_index_meta(f.meta);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_MetaJsonBytes50Segments);

// The floor: the segments' part (what grows with the index) appended
// directly, and the rest copied from a text made once.
void BM_MetaJsonBytes50SegmentsFloor(benchmark::State& state) {
  Fixture f;
  const std::string whole = serialize_index_meta(f.meta);
  const size_t seg_start = whole.find("\"segments\"");
  const size_t seg_end = whole.find("\"schema\"");
  for (auto _ : state) {
    std::string out;
    out.reserve(whole.size());
    out.append(whole, 0, seg_start);
    out += "\"segments\": [";
    bool first = true;
    for (const SegmentMeta& s : f.meta.segments) {
      out += first ? "\n    {\n" : ",\n    {\n";
      first = false;
      fmt::format_to(std::back_inserter(out), "      \"segment_id\": \"{}\",\n      \"max_doc\": {},\n",
                     s.id().hyphenated(), s.max_doc());
      if (const auto& d = s.inner().deletes)
        fmt::format_to(std::back_inserter(out),
                       "      \"deletes\": {{\n        \"num_deleted_docs\": {},\n        \"opstamp\": {}\n      }}\n    }}",
                       d->num_deleted_docs, d->opstamp);
      else
        out += "      \"deletes\": null\n    }";
    }
    out += "\n  ],\n  ";
    out.append(whole, seg_end, std::string::npos);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MetaJsonBytes50SegmentsFloor);

void BM_MetaJsonLoad50Segments(benchmark::State& state) {
  Fixture f;
  const std::string bytes = serialize_index_meta(f.meta);
  for (auto _ : state) {
    SegmentMetaInventory inventory;
    auto m = load_metas_from_bytes(bytes, inventory);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MetaJsonLoad50Segments);

}  // namespace meta_bench
}  // namespace
