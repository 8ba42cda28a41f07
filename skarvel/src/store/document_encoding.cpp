/*
 * Serializes a document's stored fields: a count of values, then for each the field id in four
 * little-endian bytes and the value. A value is a code byte followed by its payload, and arrays
 * and objects nest by calling back into put_value. Counts precede what they count, so each
 * container is walked twice and the two tallies are compared. Output is appended to the caller's
 * buffer, and an error midway leaves the bytes already appended there.
 */
#include "skarvel/src/store/document_encoding.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "skarvel-common/vint.h"
#include "skarvel/src/schema/term.h"

namespace skarvel {
namespace {

// These numbers are written into the stored bytes, so renumbering one changes the format. 8 is not
// assigned.
enum StoredCode : uint8_t {
  kCodeText = 0,
  kCodeU64 = 1,
  kCodeI64 = 2,
  kCodeFacet = 3,
  kCodeBytes = 4,
  kCodeDate = 5,
  kCodeF64 = 6,
  kCodeExtension = 7,
  kCodeBool = 9,
  kCodeIpAddr = 10,
  kCodeNull = 11,
  kCodeArray = 12,
  kCodeObject = 13,
};
// A second code byte, written right after kCodeExtension to say which extension follows.
constexpr uint8_t kExtensionPreTokenized = 0;

void put_le64(std::vector<uint8_t>& out, uint64_t v) {
  // Shifting gives the same order on any host: 258 is written as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length counts bytes, not characters.
void put_length_prefixed(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  VInt::serialize_into_vec(bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_text(std::vector<uint8_t>& out, uint8_t code, std::string_view text) {
  out.push_back(code);
  put_length_prefixed(out, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

SkarvelError entries_mismatch(uint64_t expected, uint64_t got) {
  return SkarvelError::io(IoErrorKind::Other,
                          fmt::format("Unexpected number of entries written to serializer, expected {} entries, "
                                      "got {} entries",
                                      expected, got));
}

Result<void> put_value(std::vector<uint8_t>& out, const ValueView& v, bool nested);

// The number of elements is announced before them, so the array is walked
// twice; the walk ends at the first element that does not decode, the
// same one both times.
Result<void> put_array(std::vector<uint8_t>& out, const ValueView& v) {
  uint64_t announced = 0;
  for (ArrayIter it = v.as_array(); it.next();) ++announced;
  // As an example, [true, null] is written as 12, the count 2, then 9 1 for true and 11 for null.
  out.push_back(kCodeArray);
  VInt::serialize_into_vec(announced, out);
  uint64_t written = 0;
  ArrayIter it = v.as_array();
  while (const std::optional<ValueView> item = it.next()) {
    SKARVEL_TRY(put_value(out, *item, true));
    ++written;
  }
  if (written != announced) return entries_mismatch(announced, written);
  return {};
}

Result<void> put_object(std::vector<uint8_t>& out, const ValueView& v) {
  uint64_t pairs = 0;
  for (ObjectIter it = v.as_object(); it.next();) ++pairs;
  // Keys and values count as separate entries, so an object with two pairs announces 4.
  const uint64_t announced = 2 * pairs;
  out.push_back(kCodeObject);
  VInt::serialize_into_vec(announced, out);
  uint64_t written = 0;
  ObjectIter it = v.as_object();
  while (const auto entry = it.next()) {
    // The key carries its own text code, so keys and values alternate as ordinary encoded values.
    put_text(out, kCodeText, entry->first);
    SKARVEL_TRY(put_value(out, entry->second, true));
    written += 2;
  }
  if (written != announced) return entries_mismatch(announced, written);
  return {};
}

// `nested` is true inside an array or object and false for a field's own value; only pre-tokenized
// text depends on it.
Result<void> put_value(std::vector<uint8_t>& out, const ValueView& v, bool nested) {
  switch (v.type()) {
    case ValueTypeId::Null:
      out.push_back(kCodeNull);
      return {};
    case ValueTypeId::Str:
      put_text(out, kCodeText, v.as_str());
      return {};
    case ValueTypeId::U64:
      out.push_back(kCodeU64);
      put_le64(out, v.as_u64());
      return {};
    case ValueTypeId::I64:
      out.push_back(kCodeI64);
      put_le64(out, static_cast<uint64_t>(v.as_i64()));
      return {};
    case ValueTypeId::F64:
      out.push_back(kCodeF64);
      // Doubles are stored in the order-preserving form, while i64 and dates keep plain two's
      // complement, so a reader must undo the mapping for doubles only.
      put_le64(out, f64_to_u64(v.as_f64()));
      return {};
    case ValueTypeId::Date:
      out.push_back(kCodeDate);
      put_le64(out, static_cast<uint64_t>(v.as_date()));
      return {};
    case ValueTypeId::Facet:
      put_text(out, kCodeFacet, v.as_facet());
      return {};
    case ValueTypeId::Bytes:
      out.push_back(kCodeBytes);
      put_length_prefixed(out, v.as_bytes());
      return {};
    case ValueTypeId::IpAddr: {
      const Ipv6Octets& ip = v.as_ip_addr();
      out.push_back(kCodeIpAddr);
      // The octets go out last first, making the address little-endian like the integers: ::1
      // starts with the byte 1. No length is written.
      out.insert(out.end(), ip.rbegin(), ip.rend());
      return {};
    }
    case ValueTypeId::Bool:
      out.push_back(kCodeBool);
      out.push_back(v.as_bool() ? 1 : 0);
      return {};
    case ValueTypeId::PreTokStr: {
      const PreTokenizedString& pre = v.as_pre_tokenized();
      // A field's own value keeps just the text and reads back as a plain string; a nested one
      // keeps its full JSON form.
      if (!nested) {
        put_text(out, kCodeText, pre.text);
        return {};
      }
      out.push_back(kCodeExtension);
      put_text(out, kExtensionPreTokenized, pre.to_json());
      return {};
    }
    case ValueTypeId::Array:
      return put_array(out, v);
    case ValueTypeId::Object:
      return put_object(out, v);
  }
  // Reached only when the type id matches no case above.
  invariant_failed(fmt::format("a document value of type id {}", static_cast<int>(v.type())));
}

}  // namespace

Result<void> encode_stored_document(const Document& doc, const Schema& schema, std::vector<uint8_t>& out) {
  uint64_t announced = 0;
  for (size_t i = 0; i < doc.num_values(); ++i) {
    const Field field = doc.field_value(i).first;
    // Every field is checked in this first pass, so a schema error returns before anything is
    // appended, and the second pass can look up entries without checking again.
    if (field >= schema.num_fields())
      return SkarvelError::schema_error(
          fmt::format("the document has a value for field {}, which the schema of {} fields does not have", field,
                      schema.num_fields()));
    if (schema.get_field_entry(field).is_stored()) ++announced;
  }
  VInt::serialize_into_vec(announced, out);
  uint64_t written = 0;
  for (size_t i = 0; i < doc.num_values(); ++i) {
    const auto [field, addr] = doc.field_value(i);
    // Must be the same test as in the counting pass: with three values, one of them in a field
    // that is not stored, both tallies are 2.
    if (!schema.get_field_entry(field).is_stored()) continue;
    put_le32(out, field);
    SKARVEL_TRY(put_value(out, doc.read_value(addr), false));
    ++written;
  }
  if (written != announced) return entries_mismatch(announced, written);
  return {};
}

}  // namespace skarvel
