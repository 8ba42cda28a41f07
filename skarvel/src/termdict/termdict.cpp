/*
 * Writes a field's term dictionary in its FST form, opens it again and looks terms up in it. Keys
 * and infos arrive through separate calls and meet only in the ordinal: the FST stores it with the
 * key, while the term-info store implies it by order of arrival. Finishing lays the store and a
 * trailer behind the FST, and opening peels them off from the end backwards.
 */
#include "skarvel/src/termdict/termdict.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "skarvel-common/byte_reader.h"
#include "skarvel-fst/raw/node.h"

namespace skarvel {
namespace {

const char* dictionary_type_name(uint32_t type) { return type == kFstDictionaryType ? "Fst" : "SSTable"; }

// u64 store length, u32 version, u32 type.
constexpr size_t kTrailerLen = 16;

}  // namespace

Result<TermDictionaryBuilder> TermDictionaryBuilder::create(ByteSink& out) { return TermDictionaryBuilder(out); }

// The ordinal advances only once the FST has accepted the term, so ordinals stay dense: after two
// accepted terms and a refused one, the next accepted term gets 2.
Result<void> TermDictionaryBuilder::insert_key(std::string_view term) {
  SKARVEL_TRY(fst_.insert(term, next_ord_));
  ++next_ord_;
  return {};
}

// No ordinal is passed: the info belongs to the ordinal equal to the number of infos written
// before it, so a skipped or doubled call would shift the later terms onto the wrong infos.
Result<void> TermDictionaryBuilder::insert_value(const TermInfo& info) { return store_.write_term_info(info); }

Result<void> TermDictionaryBuilder::finish() {
  SKARVEL_TRY(fst_.finish());
  // Serialized after the FST is finished, since both write to the same sink; the length is known
  // only now and so goes behind the store.
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t store_len, store_.serialize(*out_));
  std::vector<uint8_t> trailer;
  fst::append_le(trailer, store_len, 8);
  fst::append_le(trailer, kFstTermDictVersion, 4);
  SKARVEL_TRY(out_->write(trailer));
  return out_->flush();
}

Result<TermDictionary> TermDictionary::open(const FileSlice& slice) {
  // The type word, the version and the store length: a sub-file shorter than
  // them is damaged, not merely cut inside one of them.
  if (slice.len() < kTrailerLen) {
    return SkarvelError::invalid_data(
        fmt::format("term dictionary of {} bytes, under the {} of its trailer", slice.len(), kTrailerLen));
  }
  // Of a 100-byte sub-file, body keeps 96 bytes; open_fst_form takes 12 more, leaving 84, and a
  // store length of 30 splits these into 54 bytes of FST and 30 of store.
  auto [body, type_slice] = slice.split(slice.len() - 4);
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes type_bytes, type_slice.read_bytes());
  ByteReader r(type_bytes.as_slice());
  SKARVEL_ASSIGN_OR_RETURN(const uint32_t type, r.read_u32_le());
  if (type == kSSTableDictionaryType) {
    return SkarvelError::invalid_data(fmt::format("Unsupported dictionary type, compiled skarvel with {}, but got {}",
                                                  dictionary_type_name(kFstDictionaryType),
                                                  dictionary_type_name(kSSTableDictionaryType)));
  }
  if (type != kFstDictionaryType) {
    return SkarvelError::invalid_data(fmt::format("Unsupported dictionary type, found {}", type));
  }
  return open_fst_form(body);
}

Result<TermDictionary> TermDictionary::open_fst_form(const FileSlice& slice) {
  if (slice.len() < 12) return SkarvelError::unexpected_eof("failed to fill whole buffer");
  auto [main, trailer_slice] = slice.split(slice.len() - 12);
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes trailer, trailer_slice.read_bytes());
  ByteReader r(trailer.as_slice());
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t store_len, r.read_u64_le());
  SKARVEL_ASSIGN_OR_RETURN(const uint32_t version, r.read_u32_le());
  if (version != kFstTermDictVersion) {
    return SkarvelError::invalid_data(
        fmt::format("Unsupported fst version, expected {}, found {}", kFstTermDictVersion, version));
  }
  // Must precede the split below, whose unsigned subtraction would wrap for a store longer than
  // main.
  if (store_len > main.len()) {
    return SkarvelError::invalid_data(
        fmt::format("term dictionary: a term-info store of {} bytes in {} bytes", store_len, main.len()));
  }
  auto [fst_slice, store_slice] = main.split(main.len() - store_len);
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes fst_bytes, fst_slice.read_bytes());
  auto fst = fst::open_fst(std::move(fst_bytes));
  if (!fst.ok()) return SkarvelError::invalid_data("Fst data is corrupted: " + fst.error().message());
  TermDictionary dict;
  dict.fst_ = std::move(fst).value();
  SKARVEL_ASSIGN_OR_RETURN(dict.store_, TermInfoStore::open(store_slice));
  return dict;
}

const TermDictionary& TermDictionary::empty() {
  // Built once, by whichever caller comes first; the others wait for it.
  static const TermDictionary kEmpty = [] {
    VecSink sink;
    auto builder = TermDictionaryBuilder::create(sink);
    SKARVEL_CHECK(builder.ok(), "Creating a TermDictionaryBuilder in a Vec<u8> should never fail");
    SKARVEL_CHECK(builder->finish().ok(), "Writing in a Vec<u8> should never fail");
    // finish() stops at the version word, so these bytes lack the type word open() reads and go
    // straight to the inner form.
    auto dict = open_fst_form(FileSlice(OwnedBytes(std::move(sink.bytes))));
    SKARVEL_CHECK(dict.ok(), "the empty term dictionary opens");
    return std::move(dict).value();
  }();
  return kEmpty;
}

Result<std::optional<TermInfo>> TermDictionary::get(std::string_view term) const {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<uint64_t> ord, fst_.get(term));
  if (!ord) return std::optional<TermInfo>{};
  SKARVEL_ASSIGN_OR_RETURN(const TermInfo info, store_.get(*ord));
  return std::optional<TermInfo>{info};
}

}  // namespace skarvel
