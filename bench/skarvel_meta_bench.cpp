// meta.json for an index of 50 segments and the relay's seven-field schema:
// its bytes beside the same bytes appended by hand in one pass, with no
// record tree in between; save_metas through the index's directory beside
// the same system calls made by hand; and opening the index that holds it
// beside the reads of its two files. The file benchmarks report the median
// of their repetitions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "skarvel/src/directory/managed_directory.h"
#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/src/index/index.h"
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

constexpr int kRepetitions = 9;

ManagedDirectory managed_dir(const std::string& path) {
  return *ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(path)));
}

// Each iteration is one commit's save: a directory sync, the temporary file
// written, fdatasynced, closed and renamed, and a directory sync.
void BM_SaveMetas50Segments(benchmark::State& state) {
  Fixture f;
  const ManagedDirectory dir = managed_dir(kavro::bench::scratch_dir_removed_at_exit());
  // The first save registers meta.json as managed; commits after it don't.
  if (!save_metas(f.meta, dir).ok()) state.SkipWithError("save_metas failed");
  for (auto _ : state) {
    if (!save_metas(f.meta, dir).ok()) state.SkipWithError("save_metas failed");
  }
}
BENCHMARK(BM_SaveMetas50Segments)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

void sync_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fdatasync(fd);
  ::close(fd);
}

// The floor: the same calls by hand on bytes serialised once.
void BM_SaveMetas50SegmentsFloor(benchmark::State& state) {
  Fixture f;
  const std::string dir = kavro::bench::scratch_dir_removed_at_exit();
  const std::string bytes = serialize_index_meta(f.meta);
  const std::string tmp = dir + "/.tmpfloor";
  const std::string target = dir + "/meta.json";
  for (auto _ : state) {
    sync_dir(dir);
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      state.SkipWithError("write failed");
    ::fdatasync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
    sync_dir(dir);
  }
}
BENCHMARK(BM_SaveMetas50SegmentsFloor)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

// An index whose meta.json names the fixture's 50 segments.
const std::string& index_of_50_segments() {
  static const std::string path = [] {
    const std::string p = kavro::bench::scratch_dir_removed_at_exit();
    Fixture f;
    Result<Index> index = IndexBuilder().schema(f.meta.schema).create_at(p);
    if (!index.ok() || !save_metas(f.meta, index_directory(*index)).ok()) std::abort();
    return p;
  }();
  return path;
}

void BM_IndexOpen50Segments(benchmark::State& state) {
  const std::string& path = index_of_50_segments();
  for (auto _ : state) {
    Result<Index> index = Index::open_at(path);
    if (!index.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_IndexOpen50Segments)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

std::string read_whole(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The floor: the directory opened and both files read by hand, nothing parsed.
void BM_IndexOpen50SegmentsFloor(benchmark::State& state) {
  const std::string& path = index_of_50_segments();
  for (auto _ : state) {
    const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dfd);
    std::string managed = read_whole(path + "/.managed.json");
    std::string meta = read_whole(path + "/meta.json");
    benchmark::DoNotOptimize(managed);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_IndexOpen50SegmentsFloor)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace meta_bench
}  // namespace
