// The DocSet contract as a randomised check: a doc set is driven by random
// advance, seek, seek_danger, fill_buffer and count calls and must answer as
// a sorted vector of its documents does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "skarvel-common/bitset.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/tests/support/vec_docset.h"

namespace skarvel::test {

// The alive bit set of max_doc documents where `alive` holds.
inline ReadOnlyBitSet alive_bitset(uint32_t max_doc, const std::function<bool(DocId)>& alive) {
  BitSet set = BitSet::with_max_value(max_doc);
  for (DocId d = 0; d < max_doc; ++d) {
    if (alive(d)) set.insert(d);
  }
  std::vector<uint8_t> bytes;
  set.serialize(bytes);
  return std::move(ReadOnlyBitSet::open(OwnedBytes(std::move(bytes)))).value();
}

struct ContractOptions {
  size_t steps = 60;           // calls a walk makes before it counts the rest
  size_t walks = 8;            // fresh doc sets driven, each its own way
  const AliveBitSet* alive = nullptr;  // for count(alive); count_including_deleted without
  // The score each document must have, when the doc set is a scorer.
  std::function<Score(DocId)> score_of;
  float score_tolerance = 1e-6f;
};

// Drives fresh doc sets from `make` with random calls and checks every answer
// against `expected` (sorted, no repeats). `label` names the case in failures.
inline void check_docset_contract(const std::string& label, const std::vector<DocId>& expected,
                                  const std::function<std::unique_ptr<DocSet>()>& make, uint64_t seed,
                                  const ContractOptions& options = {}) {
  std::mt19937_64 rng(seed);
  const DocId last = expected.empty() ? 0 : expected.back();
  for (size_t walk = 0; walk < options.walks; ++walk) {
    SCOPED_TRACE(label + ", walk " + std::to_string(walk) + ", seed " + std::to_string(seed));
    std::unique_ptr<DocSet> set = make();
    size_t pos = 0;  // the model's current index; expected.size() at the end
    auto model_doc = [&] { return pos < expected.size() ? expected[pos] : TERMINATED; };
    auto check_score = [&] {
      if (!options.score_of || model_doc() == TERMINATED) return;
      auto* scorer = dynamic_cast<Scorer*>(set.get());
      ASSERT_NE(scorer, nullptr);
      const Score want = options.score_of(model_doc());
      ASSERT_NEAR(scorer->score(), want, options.score_tolerance * std::max(1.0f, std::fabs(want)))
          << "score of " << model_doc();
    };
    ASSERT_EQ(set->doc(), model_doc()) << "first document";
    check_score();
    // After a seek_danger that did not find its target, the set may stand on
    // a lower bound: only a seek at or past it may follow.
    std::optional<DocId> must_seek_from;
    // A target at or past the current document: near ones, members, and
    // targets past the end.
    auto pick_target = [&](DocId from) -> DocId {
      const uint64_t kind = rng() % 10;
      uint64_t t;
      if (kind < 3 && pos + 1 < expected.size()) {
        t = expected[pos + 1 + rng() % std::min<size_t>(8, expected.size() - pos - 1)];
      } else if (kind < 8) {
        static constexpr std::array<uint64_t, 4> kSpan = {2, 10, 100, 1000};
        t = uint64_t{from} + rng() % kSpan[rng() % kSpan.size()];
      } else if (kind < 9) {
        t = uint64_t{last} + 1 + rng() % 3;
      } else {
        t = TERMINATED;
      }
      return static_cast<DocId>(std::clamp<uint64_t>(t, from, TERMINATED));
    };
    for (size_t step = 0; step < options.steps; ++step) {
      const DocId from = must_seek_from ? *must_seek_from : model_doc();
      if (from == TERMINATED && !must_seek_from) break;
      const uint64_t op = must_seek_from ? 1 + rng() % 2 : rng() % 4;
      if (op == 0) {
        ++pos;
        pos = std::min(pos, expected.size());
        ASSERT_EQ(set->advance(), model_doc()) << "advance";
      } else if (op == 1) {
        const DocId t = pick_target(from);
        must_seek_from.reset();
        pos = static_cast<size_t>(std::lower_bound(expected.begin(), expected.end(), t) - expected.begin());
        ASSERT_EQ(set->seek(t), model_doc()) << "seek(" << t << ")";
      } else if (op == 2) {
        const DocId t = pick_target(from);
        must_seek_from.reset();
        const SeekDangerResult r = set->seek_danger(t);
        const size_t next = static_cast<size_t>(std::lower_bound(expected.begin(), expected.end(), t) - expected.begin());
        const bool in_set = next < expected.size() && expected[next] == t;
        ASSERT_EQ(r.found, in_set) << "seek_danger(" << t << ")";
        if (in_set) {
          ASSERT_EQ(r.doc, t);
          pos = next;
        } else {
          const DocId next_doc = next < expected.size() ? expected[next] : TERMINATED;
          ASSERT_GE(r.doc, t) << "seek_danger(" << t << ")'s lower bound";
          ASSERT_LE(r.doc, std::max(next_doc, t)) << "seek_danger(" << t << ")'s lower bound";
          pos = next;
          // A target at TERMINATED moves nothing: the seek that follows ends the set.
          must_seek_from = std::min(r.doc, TERMINATED);
          continue;
        }
      } else {
        std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer{};
        const size_t n = set->fill_buffer(DocBuffer(buffer));
        const size_t want = std::min(expected.size() - pos, buffer.size());
        ASSERT_EQ(n, want) << "fill_buffer at " << model_doc();
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], expected[pos + i]) << "fill_buffer[" << i << "]";
        pos += n;
      }
      ASSERT_EQ(set->doc(), model_doc()) << "doc() after step " << step;
      check_score();
    }
    if (must_seek_from) continue;  // its position is open: nothing more to compare
    const size_t rest = expected.size() - pos;
    if (options.alive != nullptr && walk % 2 == 0) {
      size_t alive = 0;
      for (size_t i = pos; i < expected.size(); ++i) alive += options.alive->contains(expected[i]) ? 1 : 0;
      ASSERT_EQ(set->count(*options.alive), alive) << "count(alive)";
    } else {
      ASSERT_EQ(set->count_including_deleted(), rest) << "count_including_deleted";
    }
    ASSERT_EQ(set->doc(), TERMINATED) << "after counting";
    ASSERT_EQ(set->advance(), TERMINATED) << "advance after the end";
  }
}

}  // namespace skarvel::test
