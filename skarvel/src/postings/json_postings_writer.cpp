/*
 * Splits a JSON field's terms between two recorder writers by the kind of leaf, and joins them
 * again when the segment is written. Text arrives through index_text and other leaves through
 * record_term; serialize picks the writer again from each term's type code. Both writers share the
 * caller's context and serializer, so terms go out in the order given, switching writers as the
 * class changes.
 */
#include "skarvel/src/postings/json_postings_writer.h"

#include <string>
#include <string_view>
#include <vector>

namespace skarvel {
namespace {

// Whether a JSON term of this type code is text; a code that is none stops.
bool is_text_code(uint8_t code) {
  switch (code) {
    case 's': return true;
    case 'b':
    case 'd':
    case 'f':
    case 'h':
    case 'i':
    case 'j':
    case 'o':
    case 'p':
    case 'u': return false;
    default: invariant_failed("Invalid type code in JSON term");
  }
}

}  // namespace

JsonPostingsWriter::JsonPostingsWriter(RecordOption text_record)
    : text_writer_(make_recorder_postings_writer(text_record)),
      value_writer_(make_recorder_postings_writer(RecordOption::Basic)) {}

void JsonPostingsWriter::record_term(DocId doc, uint32_t position, std::span<const uint8_t> term,
                                     IndexingContext& ctx) {
  // The term's type code must not be 's': serialize would hand it to text_writer_, which reads the
  // stored bytes as its own kind of recorder.
  value_writer_->record_term(doc, position, term, ctx);
}

void JsonPostingsWriter::index_text(DocId doc, TokenStream& stream, IndexingTerm& term, IndexingContext& ctx,
                                    IndexingPosition& position) {
  text_writer_->index_text(doc, stream, term, ctx, position);
}

uint64_t JsonPostingsWriter::total_num_tokens() const {
  return text_writer_->total_num_tokens() + value_writer_->total_num_tokens();
}

Result<void> JsonPostingsWriter::serialize(std::span<const TermEntry> terms,
                                           const std::vector<std::string>& ordered_paths, const IndexingContext& ctx,
                                           FieldSerializer& serializer) const {
  // Runs of terms of one path and one class (text or not) go to the
  // writer of their class with their dictionary keys, built in one buffer
  // reused from run to run.
  std::string prefix;
  prefix.reserve(48);
  std::vector<uint8_t> keys;
  std::vector<size_t> key_ends;
  std::vector<TermEntry> run;
  for (size_t start = 0; start < terms.size();) {
    const uint32_t path_id = terms[start].ordered_path_id;
    SKARVEL_CHECK(path_id < ordered_paths.size(), "a JSON term of a path id outside the segment's paths");
    SKARVEL_CHECK(!terms[start].value.empty(), "a JSON term without a type code");
    const bool text = is_text_code(terms[start].value[0]);
    prefix = ordered_paths[path_id];
    // With no 0 byte left in the path, the first one in a key marks where the path ends.
    for (char& c : prefix)
      if (c == '\0') c = '0';
    prefix.push_back('\0');
    keys.clear();
    key_ends.clear();
    size_t end = start;
    // The entry at start matches its own path and class, so each run takes at least one term and
    // the outer loop moves on.
    for (; end < terms.size() && terms[end].ordered_path_id == path_id; ++end) {
      const TermEntry& entry = terms[end];
      SKARVEL_CHECK(!entry.value.empty(), "a JSON term without a type code");
      if (is_text_code(entry.value[0]) != text) break;
      keys.insert(keys.end(), prefix.begin(), prefix.end());
      keys.insert(keys.end(), entry.value.begin(), entry.value.end());
      // Ends are kept as offsets because keys may reallocate while it grows; spans are taken once
      // it is complete. Path "a" with values of 5 and 9 bytes gives ends 7 and 18.
      key_ends.push_back(keys.size());
    }
    run.clear();
    for (size_t i = start, key_start = 0; i < end; ++i) {
      const size_t key_end = key_ends[i - start];
      run.push_back(TermEntry{terms[i].field, path_id, std::span<const uint8_t>(keys).subspan(key_start, key_end - key_start),
                              terms[i].recorder_addr});
      key_start = key_end;
    }
    const PostingsWriter& writer = text ? *text_writer_ : *value_writer_;
    // The run's spans point into keys, which the next run overwrites, so each run is written
    // before another is built.
    SKARVEL_TRY(writer.serialize(run, ordered_paths, ctx, serializer));
    start = end;
  }
  return {};
}

}  // namespace skarvel
