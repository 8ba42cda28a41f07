#include "skarvel/src/postings/postings_writer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "skarvel-common/log.h"
#include "skarvel/src/postings/recorder.h"
#include "skarvel/src/postings/serializer.h"

namespace skarvel {

namespace {

constexpr std::string_view kWriterTarget = "skarvel::postings::postings_writer";

// The field of a whole key: its 4-byte big-endian prefix.
Field field_of_key(std::span<const uint8_t> key) {
  Field field = 0;
  for (size_t i = 0; i < IndexingTerm::kPrefixLen && i < key.size(); ++i) field = (field << 8) | key[i];
  return field;
}

// The postings of one field recorded with recorders of one kind. It holds
// nothing but its count: the recorders live in the context's arenas.
template <typename Recorder>
class RecorderPostingsWriter final : public PostingsWriter {
 public:
  void record_term(DocId doc, uint32_t position, std::span<const uint8_t> term, IndexingContext& ctx) override {
    record(doc, position, term, ctx);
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

  // A plain loop rather than for_each: no std::function call per token.
  void index_text(DocId doc, TokenStream& stream, IndexingTerm& term, IndexingContext& ctx,
                  IndexingPosition& position) override {
    const size_t prefix_len = term.len();
    uint32_t end_position = position.end_position;
    uint32_t num_tokens = 0;
    while (stream.advance()) {
      const Token& token = stream.token();
      if (token.text.size() > MAX_TOKEN_LEN) {
        SKARVEL_LOG(Warn, kWriterTarget,
                    "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN in the "
                    "documentation for more information.",
                    token.text.size(), MAX_TOKEN_LEN);
        continue;
      }
      term.truncate(prefix_len);
      term.append(token.text);
      // Positions are u32 and wrap, as the stream's own do.
      const uint32_t start = position.end_position + static_cast<uint32_t>(token.position);
      end_position = std::max(end_position, start + static_cast<uint32_t>(token.position_length));
      if (record(doc, start, term.serialized(), ctx)) ++num_tokens;
    }
    position.end_position = end_position + 1;
    position.num_tokens += num_tokens;
    term.truncate(prefix_len);
  }

  uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  // One table look-up: the recorder is read, advanced and stored back in
  // place. False, with nothing counted, for a key the table refuses.
  bool record(DocId doc, uint32_t position, std::span<const uint8_t> term, IndexingContext& ctx) {
    MemoryArena& arena = ctx.arena;
    const Result<ArenaAddr> stored = ctx.term_index.mutate_or_create<Recorder>(
        term, ctx.term_arena, [&](std::optional<Recorder> old) {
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
                  field_of_key(term), term.size());
      return false;
    }
    ++total_num_tokens_;
    return true;
  }

  uint64_t total_num_tokens_ = 0;
};

std::unique_ptr<PostingsWriter> writer_for(RecordOption option) {
  switch (option) {
    case RecordOption::Basic: return std::make_unique<RecorderPostingsWriter<DocIdRecorder>>();
    case RecordOption::WithFreqs: return std::make_unique<RecorderPostingsWriter<FreqRecorder>>();
    case RecordOption::WithFreqsAndPositions: return std::make_unique<RecorderPostingsWriter<PositionRecorder>>();
  }
  invariant_failed("writer_for: unknown record option");
}

}  // namespace

PerFieldPostingsWriter::PerFieldPostingsWriter(const Schema& schema) {
  writers_.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.fields()) {
    // The record option of a text field's indexing (basic without one);
    // basic for every type but text and JSON. JSON object fields get their
    // own writer with JSON fields; until then that of their text option.
    writers_.push_back(writer_for(entry.index_record_option()));
  }
}

}  // namespace skarvel
