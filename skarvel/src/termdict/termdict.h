// A field's term dictionary: the sorted set of its terms, each mapped to its
// term ordinal (its rank in byte order) by an FST, and through the ordinal to
// its TermInfo by the term-info store. A field's sub-file of the term file:
//
//   fst | term-info store | u64 store length | u32 version 1 | u32 type 1
//
// The type word (1, the FST form) is written by whoever closes the sub-file;
// dictionaries of the sorted-string-table form (type 2) are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel-fst/raw/fst.h"
#include "skarvel/src/termdict/term_info.h"
#include "skarvel/src/termdict/term_info_store.h"

namespace skarvel {

inline constexpr uint32_t kFstDictionaryType = 1;
inline constexpr uint32_t kSSTableDictionaryType = 2;
inline constexpr uint32_t kFstTermDictVersion = 1;

// Builds one field's dictionary: each insert_key is followed by exactly one
// insert_value for the same term, in strictly increasing byte order.
class TermDictionaryBuilder {
 public:
  // Starts a dictionary written into `out`, which must outlive the builder.
  static Result<TermDictionaryBuilder> create(ByteSink& out);

  // Adds the next term, with the next ordinal. A term equal to or below the
  // previous one is refused (IoError InvalidInput).
  Result<void> insert_key(std::string_view term);
  Result<void> insert_value(const TermInfo& info);
  // Writes the rest, up to and including the version word.
  Result<void> finish();

 private:
  explicit TermDictionaryBuilder(ByteSink& out) : out_(&out), fst_(out) {}
  ByteSink* out_;
  fst::FstBuilder fst_;
  TermInfoStoreWriter store_;
  uint64_t next_ord_ = 0;
};

class TermDictionary {
 public:
  // Opens a sub-file, type word included. IoError InvalidData for another
  // type, another version, a slice under the 16 bytes of its trailer, a
  // store length past the rest, and an FST that doesn't open ("Fst data is
  // corrupted: ...").
  static Result<TermDictionary> open(const FileSlice& slice);
  // The dictionary of no terms, made once per process.
  static const TermDictionary& empty();

  uint64_t num_terms() const { return store_.num_terms(); }
  // The info of `term`, or none when the field doesn't hold it.
  Result<std::optional<TermInfo>> get(std::string_view term) const;
  Result<TermInfo> term_info_from_ord(uint64_t ord) const { return store_.get(ord); }
  // The terms within [lower, upper] in byte order, each with its ordinal.
  // The dictionary must outlive the stream.
  Result<fst::FstStream> range(fst::FstBound lower = {}, fst::FstBound upper = {}) const {
    return fst::FstStream::seek_min(fst_, std::move(lower), std::move(upper));
  }
  // The FST itself, for automata that walk it.
  const fst::Fst& fst() const { return fst_; }

 private:
  // Opens the FST form: a slice that ends with the store length and version.
  static Result<TermDictionary> open_fst_form(const FileSlice& slice);
  fst::Fst fst_;
  TermInfoStore store_;
};

}  // namespace skarvel
