#include "skarvel/src/postings/postings_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "skarvel-common/log.h"
#include "skarvel/src/postings/json_postings_writer.h"
#include "skarvel/src/postings/recorder.h"
#include "skarvel/src/postings/serializer.h"

namespace skarvel {

namespace {

constexpr std::string_view kWriterTarget = "skarvel::postings::postings_writer";

// The postings of one field recorded with recorders of one kind. It holds
// nothing but its count: the recorders live in the context's arenas.
template <typename Recorder>
class RecorderPostingsWriter final : public PostingsWriter {
 public:
  void record_term(DocId doc, uint32_t position, std::span<const uint8_t> term, IndexingContext& ctx) override {
    record(doc, position, term, SharedArenaHashMap::hash_key(term), ctx);
  }

  Result<void> serialize(std::span<const TermEntry> terms, const std::vector<std::string>& /*ordered_paths*/,
                         const IndexingContext& ctx, FieldSerializer& serializer) const override {
    RecorderScratch scratch;
    for (const TermEntry& entry : terms) {
      Recorder recorder;
      std::memcpy(&recorder, ctx.term_arena.slice(entry.recorder_addr, sizeof(Recorder)).data(), sizeof(Recorder));
      const std::string_view value(reinterpret_cast<const char*>(entry.value.data()), entry.value.size());
      SKARVEL_TRY(serializer.new_term(value, recorder.term_doc_freq(), Recorder::kRecordsTermFreq));
      recorder.serialize_from_arena(ctx.arena, serializer, scratch);
      SKARVEL_TRY(serializer.close_term());
    }
    return {};
  }

  // Tokens are recorded in runs of kRun: each run's keys are gathered and
  // hashed first, then their slots, entries and list tails are fetched in
  // stages, so that the cache misses of a run overlap rather than come one
  // after the other; then the run is recorded in order, one table look-up
  // a token. A plain loop rather than for_each: no std::function call per
  // token.
  void index_text(DocId doc, TokenStream& stream, IndexingTerm& term, IndexingContext& ctx,
                  IndexingPosition& position) override {
    const std::span<const uint8_t> prefix = term.serialized();
    std::vector<uint8_t>& keys = ctx.run_keys;
    const SharedArenaHashMap& table = ctx.term_index;
    std::array<RunToken, kRun> run;
    uint32_t end_position = position.end_position;
    uint32_t num_tokens = 0;
    for (bool more = true; more;) {
      keys.clear();
      size_t n = 0;
      while (n < kRun && (more = stream.advance())) {
        const Token& token = stream.token();
        if (token.text.size() > MAX_TOKEN_LEN) {
          SKARVEL_LOG(Warn, kWriterTarget,
                      "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN in the "
                      "documentation for more information.",
                      token.text.size(), MAX_TOKEN_LEN);
          continue;
        }
        const size_t start = keys.size();
        keys.insert(keys.end(), prefix.begin(), prefix.end());
        keys.insert(keys.end(), token.text.begin(), token.text.end());
        // Positions are u32 and wrap, as the stream's own do.
        const uint32_t token_start = position.end_position + static_cast<uint32_t>(token.position);
        end_position = std::max(end_position, token_start + static_cast<uint32_t>(token.position_length));
        const std::span<const uint8_t> key = std::span<const uint8_t>(keys).subspan(start);
        run[n] = RunToken{start, key.size(), SharedArenaHashMap::hash_key(key), token_start};
        table.prefetch_slot(run[n].hash);
        ++n;
      }
      for (size_t i = 0; i < n; ++i) table.prefetch_entry(run[i].hash, run[i].key_len, sizeof(Recorder), ctx.term_arena);
      for (size_t i = 0; i < n; ++i) {
        const ArenaAddr value = table.value_hint(run[i].hash, run[i].key_len, ctx.term_arena);
        if (value == kNullAddr) continue;
        ExpUnrolledLinkedList list;
        std::memcpy(&list, ctx.term_arena.slice(value, sizeof(list)).data(), sizeof(list));
        ctx.arena.prefetch(list.tail, /*for_write=*/true);
      }
      for (size_t i = 0; i < n; ++i) {
        const std::span<const uint8_t> key = std::span<const uint8_t>(keys).subspan(run[i].key_start, run[i].key_len);
        if (record(doc, run[i].position, key, run[i].hash, ctx)) ++num_tokens;
      }
    }
    position.end_position = end_position + 1;
    position.num_tokens += num_tokens;
  }

  uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  // One table look-up: the recorder is read, advanced and stored back in
  // place. False, with nothing counted, for a key the table refuses.
  bool record(DocId doc, uint32_t position, std::span<const uint8_t> term, uint32_t hash, IndexingContext& ctx) {
    MemoryArena& arena = ctx.arena;
    const Result<ArenaAddr> stored = ctx.term_index.mutate_or_create_hashed<Recorder>(
        term, hash, ctx.term_arena, [&](std::optional<Recorder> old) {
          Recorder recorder;
          if (!old) {
            recorder.new_doc(doc, arena);
          } else {
            recorder = *old;
            if (recorder.current_doc != doc) {
              recorder.close_doc(arena);
              recorder.new_doc(doc, arena);
            }
          }
          recorder.record_position(position, arena);
          return recorder;
        });
    if (!stored.ok()) {
      // A value this long is no use as a term; it must not stop the segment.
      SKARVEL_LOG(Warn, kWriterTarget, "A term of field {} was dropped: its key of {} bytes doesn't fit the term table",
                  IndexingTerm::field_of(term), term.size());
      return false;
    }
    ++total_num_tokens_;
    return true;
  }

  // A token of a run: its key in IndexingContext::run_keys, its hash and
  // position.
  struct RunToken {
    size_t key_start;
    size_t key_len;
    uint32_t hash;
    uint32_t position;
  };
  // Enough look-ups in flight to cover a miss, few enough that the run's
  // slots and entries stay in cache until recorded.
  static constexpr size_t kRun = 16;
  // Every recorder starts with its list.
  static_assert(offsetof(Recorder, list) == 0);

  uint64_t total_num_tokens_ = 0;
};

}  // namespace

std::unique_ptr<PostingsWriter> make_recorder_postings_writer(RecordOption option) {
  switch (option) {
    case RecordOption::Basic: return std::make_unique<RecorderPostingsWriter<DocIdRecorder>>();
    case RecordOption::WithFreqs: return std::make_unique<RecorderPostingsWriter<FreqRecorder>>();
    case RecordOption::WithFreqsAndPositions: return std::make_unique<RecorderPostingsWriter<PositionRecorder>>();
  }
  invariant_failed("make_recorder_postings_writer: unknown record option");
}

PerFieldPostingsWriter::PerFieldPostingsWriter(const Schema& schema) {
  writers_.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.fields()) {
    // The record option of a text or JSON field's indexing (basic without
    // one); basic for every other type.
    if (entry.field_type().tag() == FieldType::Tag::JsonObject)
      writers_.push_back(std::make_unique<JsonPostingsWriter>(entry.index_record_option()));
    else
      writers_.push_back(make_recorder_postings_writer(entry.index_record_option()));
  }
}

}  // namespace skarvel
