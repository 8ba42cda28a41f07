// The bytes a document's stored values take in a doc store block.
//
// A stored document:
//   VInt n                  the number of the document's stored values
//   n x (u32 field, value)  in document order; the field id little-endian
// A value: one type code byte, then its payload (integers little-endian):
//   0  text        VInt byte length, UTF-8 bytes
//   1  u64         8 bytes
//   2  i64         8 bytes
//   3  facet       VInt byte length, the encoded path (segments joined by 0)
//   4  bytes       VInt length, the bytes
//   5  date        8 bytes, signed nanoseconds since the epoch
//   6  f64         8 bytes of its order-preserving image: every bit inverted
//                  when the sign bit is set, else only the sign bit
//   7  extension   one extension byte; 0: a pre-tokenized text, then the VInt
//                  length and the bytes of its compact JSON form
//   9  bool        one byte, 0 or 1
//   10 IP address  16 bytes: the IPv6 form read as a big-endian 128-bit
//                  number, written little-endian (octets in reverse order)
//   11 null        nothing
//   12 array       VInt number of elements, then each element
//   13 object      VInt 2 x the number of pairs (key and value count as
//                  two), then per pair its key as a text (code 0) and its value
// Code 8 is not used. A pre-tokenized text given directly as a field's
// value is stored as a text of its text alone; only one nested in an array
// or object keeps its tokens (code 7).
#pragma once

#include <cstdint>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel/src/document/default_document.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel {

// Appends the stored form of `doc` to `out`. A value of a field the schema
// does not have is a SchemaError naming the field id. On an error `out`
// may hold part of the document: the caller cuts it back.
Result<void> encode_stored_document(const Document& doc, const Schema& schema, std::vector<uint8_t>& out);

}  // namespace skarvel
