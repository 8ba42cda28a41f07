// Writes single terms with the real postings serializer and reads them back,
// for the byte-level cases of the postings format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarvel-fst/raw/build.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/postings/serializer.h"
#include "skarvel/src/termdict/termdict.h"

namespace skarvel::test {

struct DocTf {
  DocId doc;
  uint32_t tf;
  std::vector<uint32_t> deltas;  // positions fields only
};

struct WrittenTerm {
  std::vector<uint8_t> postings;
  std::vector<uint8_t> positions;
  TermInfo info;
};

inline void must(const Result<void>& r) {
  if (!r.ok()) invariant_failed("term_bytes: " + r.error().to_string());
}

// One term "t" of `docs` in a field of `option`; with `norms` the fieldnorm
// reader (and so the BM25 weight of the block-max pairs), else none.
inline WrittenTerm write_term(RecordOption option, const std::vector<DocTf>& docs, bool record_tf = true,
                              std::optional<FieldNormReader> norms = std::nullopt, uint64_t total_tokens = 0) {
  VecSink postings, positions, terms;
  auto s = FieldSerializer::open(option, std::move(norms), total_tokens, postings, &positions, terms);
  if (!s.ok()) invariant_failed("term_bytes: open");
  must((*s)->new_term("t", static_cast<uint32_t>(docs.size()), record_tf));
  for (const DocTf& d : docs) (*s)->write_doc(d.doc, d.tf, d.deltas);
  must((*s)->close());
  auto dict = TermDictionary::open(FileSlice(OwnedBytes(terms.bytes)));
  if (!dict.ok()) invariant_failed("term_bytes: dictionary");
  auto info = dict->get("t");
  if (!info.ok() || !info->has_value()) invariant_failed("term_bytes: term info");
  return {postings.bytes, positions.bytes, **info};
}

// docs first, first + step, ... each with tf.
inline std::vector<DocTf> run_of_docs(uint32_t n, uint32_t first = 0, uint32_t step = 1, uint32_t tf = 1) {
  std::vector<DocTf> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back({first + i * step, tf, {}});
  return out;
}

}  // namespace skarvel::test
