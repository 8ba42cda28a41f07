/*
 * Gives the public document type its typed add methods by wrapping each argument as a borrowed
 * leaf value and encoding it at once into the engine document it owns. All of them pass through
 * one helper that turns an oversized field id into an error. The engine document can also be moved
 * in or out whole, without encoding anything again.
 */
#include "skarvel/src/document/index_document.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace skarvel {
namespace {

// A document keeps field ids in 16 bits; a larger one is the caller's
// mistake, refused rather than stopping the program.
Result<void> add(Document& doc, Field field, const LeafValue& value) {
  // Tested first because Document::add_leaf() stops the program on such an id.
  if (field > 0xFFFF)
    return SkarvelError::invalid_argument(fmt::format("field id {} is beyond the largest, 65535", field));
  return doc.add_leaf(field, value);
}

}  // namespace

IndexDocument::IndexDocument() : doc_(std::make_unique<Document>()) {}
// Defaulted here, where Document is a complete type, as unique_ptr needs in order to delete it.
IndexDocument::~IndexDocument() = default;
IndexDocument::IndexDocument(IndexDocument&&) noexcept = default;
IndexDocument& IndexDocument::operator=(IndexDocument&&) noexcept = default;

Result<void> IndexDocument::add_text(Field field, std::string_view text) { return add(*doc_, field, LeafValue::str(text)); }
Result<void> IndexDocument::add_u64(Field field, uint64_t value) { return add(*doc_, field, LeafValue::u64(value)); }
Result<void> IndexDocument::add_i64(Field field, int64_t value) { return add(*doc_, field, LeafValue::i64(value)); }
Result<void> IndexDocument::add_f64(Field field, double value) { return add(*doc_, field, LeafValue::f64(value)); }
Result<void> IndexDocument::add_bool(Field field, bool value) { return add(*doc_, field, LeafValue::boolean(value)); }
Result<void> IndexDocument::add_date(Field field, int64_t nanos) { return add(*doc_, field, LeafValue::date(nanos)); }
Result<void> IndexDocument::add_bytes(Field field, std::span<const uint8_t> bytes) {
  return add(*doc_, field, LeafValue::bytes(bytes));
}

Result<void> IndexDocument::add_pre_tokenized(Field field, std::string_view text, std::vector<Token> tokens) {
  // The leaf only borrows this local, which is enough because add() writes it out as JSON before
  // returning.
  const PreTokenizedString value{std::string(text), std::move(tokens)};
  return add(*doc_, field, LeafValue::pre_tokenized(value));
}

IndexDocument DocumentAccess::wrap(Document doc) {
  IndexDocument out;
  *out.doc_ = std::move(doc);
  return out;
}

Document DocumentAccess::take(IndexDocument&& doc) {
  // Moving an IndexDocument leaves its pointer null.
  if (doc.doc_ == nullptr) return Document();
  return std::move(*doc.doc_);
}

}  // namespace skarvel
