// What the engine's writer benchmarks share: the relay's documents handed to
// the index writer, a new index with the relay analyzer, a commit, the
// quantiles of a latency series, the file system under a scratch directory,
// a written segment's bytes by component and the text field's share, and
// the policy of a full merge.
#pragma once

#include <sys/vfs.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <skarvel/document.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include "skarvel/src/directory/composite_file.h"
#include "skarvel/src/document/index_document.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/segment_id.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel_notes_bench.h"

namespace kavro::bench {

// The q-quantile of `v` (nearest rank). REQUIRES: v is not empty.
inline double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

inline double ms_since(Clock::time_point start) { return seconds_since(start) * 1e3; }

// The segment benchmark's documents (their names pre-tokenized, which
// IndexDocument has no call for), handed to the writer as the relay's are.
inline skarvel::IndexDocument index_document(const Note& note, uint64_t seq) {
  return skarvel::DocumentAccess::wrap(to_document(note, seq));
}
inline skarvel::IndexDocument text_index_document(const Note& note) {
  return skarvel::DocumentAccess::wrap(text_document(note));
}

// A new index in a fresh directory, the relay's analyzer registered.
inline skarvel::Index new_index(const std::string& dir, skarvel::Schema schema) {
  skarvel::Index index = must(skarvel::IndexBuilder().schema(std::move(schema)).create_at(dir), "create the index");
  index.register_tokenizer("nostr", std::make_unique<RelayLikeTokenizer>());
  return index;
}

inline skarvel::Opstamp commit(skarvel::IndexWriter& writer) {
  skarvel::PreparedCommit prepared = must(writer.prepare_commit(), "prepare a commit");
  return must(std::move(prepared).commit(), "commit");
}

// Proposes every mergeable segment while there are two or more: one full merge.
class FullMergePolicy final : public skarvel::MergePolicy {
 public:
  std::string debug() const override { return "FullMergePolicy"; }
  std::vector<skarvel::MergeProposal> compute_merge_candidates(
      std::span<const skarvel::SegmentMeta> segments) const override {
    if (segments.size() < 2) return {};
    skarvel::MergeProposal all;
    for (const skarvel::SegmentMeta& m : segments) all.segment_ids.push_back(m.id());
    return {all};
  }
};

// The file system under `dir`, by name where it is a common one.
inline std::string file_system_of(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext2/3/4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs (fdatasync costs nothing there)";
    case 0x794C7630: return "overlayfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "type 0x%lx", static_cast<unsigned long>(fs.f_type));
      return buf;
    }
  }
}

struct SegmentBytes {
  std::vector<std::pair<std::string, uint64_t>> components;  // file name suffix (".idx"), bytes
  uint64_t total = 0;
  uint64_t text_index = 0;  // the text field's .term and .idx sub-files
};

// The files of `segment` in the index at `dir`, its delete file aside; the
// text field is `text`.
inline SegmentBytes segment_bytes(const std::string& dir, const skarvel::Segment& segment,
                                  skarvel::Field text_field = kText) {
  using namespace skarvel;
  SegmentBytes out;
  for (SegmentComponent c : kSegmentComponents) {
    if (c == SegmentComponent::Delete) continue;
    const std::string name = segment.relative_path(c);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(dir + "/" + name, ec);
    if (ec) continue;
    out.components.emplace_back(name.substr(name.find('.')), size);
    out.total += size;
  }
  for (SegmentComponent c : {SegmentComponent::Terms, SegmentComponent::Postings}) {
    const FileSlice file = must(segment.open_read(c), "read a component");
    const CompositeFile composite = must(CompositeFile::open(file), "open a composite file");
    if (std::optional<FileSlice> text = composite.open_read(text_field)) out.text_index += text->len();
  }
  return out;
}

// "name  median docs/s  (runs: ...)  tail".
inline void print_rate(const char* name, const std::vector<double>& rates, const std::string& tail) {
  std::printf("%-46s %10.0f docs/s  (runs:", name, median(rates));
  for (double v : rates) std::printf(" %.0f", v);
  std::printf(tail.empty() ? ")\n" : ")  %s\n", tail.c_str());
}

inline std::string verdict(bool met) { return met ? "met" : "missed"; }

// `format` with one or two numbers.
inline std::string printed(const char* format, double a, double b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

}  // namespace kavro::bench
