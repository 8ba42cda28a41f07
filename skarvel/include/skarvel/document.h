// A document to index: (field, value) entries in the order they are added.
// Values are checked against the schema when the document is added to a
// writer, not here.
#pragma once

#include <skarvel/error.h>
#include <skarvel/schema.h>
#include <skarvel/tokenizer.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace skarvel {

class Document;
struct DocumentAccess;

class IndexDocument {
 public:
  IndexDocument();
  ~IndexDocument();
  IndexDocument(IndexDocument&&) noexcept;
  IndexDocument& operator=(IndexDocument&&) noexcept;

  // Each appends one value for `field` (a field may take several).
  // InvalidArgument when a text or bytes value, or the document, would
  // reach 4 GiB.
  Result<void> add_text(Field field, std::string_view text);
  Result<void> add_u64(Field field, uint64_t value);
  Result<void> add_i64(Field field, int64_t value);
  Result<void> add_f64(Field field, double value);
  Result<void> add_bool(Field field, bool value);
  // Signed nanoseconds since the Unix epoch.
  Result<void> add_date(Field field, int64_t nanos);
  Result<void> add_bytes(Field field, std::span<const uint8_t> bytes);
  // A text field's value that comes with its tokens: the field is indexed
  // by `tokens` as given (texts and positions), its analyzer not run. Also
  // InvalidArgument when the text or a token's text is not UTF-8.
  Result<void> add_pre_tokenized(Field field, std::string_view text, std::vector<Token> tokens);

 private:
  // The engine's own document, which the writer takes.
  friend struct DocumentAccess;
  std::unique_ptr<Document> doc_;
};

}  // namespace skarvel
