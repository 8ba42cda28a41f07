// Turning a batch of imported JSON lines into records for the writer, one
// result per line, with the checks and the encoding of live intake. Runs on
// the calling thread (a blocking-pool thread per batch).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro {

class Store;

// Makes the encoding of a line throw when a test's fail-point hook says so.
inline constexpr const char* kImportEncodeFailPoint = "import encode";

// One line of input: borrowed from the caller's buffer (which must outlive
// the batch), owned, or shared.
class ImportLine {
 public:
  static ImportLine borrowed(std::string_view text) { return ImportLine(text); }
  static ImportLine owned(std::string text) { return ImportLine(std::move(text)); }
  static ImportLine shared(std::shared_ptr<const std::string> text) { return ImportLine(std::move(text)); }

  std::string_view text() const;

 private:
  using Holder = std::variant<std::string_view, std::string, std::shared_ptr<const std::string>>;
  explicit ImportLine(Holder h) : text_(std::move(h)) {}
  Holder text_;
};

// What became of one line.
struct ImportPrepared {
  enum class Kind : uint8_t {
    Encoded,    // `record` is ready for the writer
    Duplicate,  // the same id with the same signature is stored already
    Refused,    // not stored; `refusal` says why
  };
  Kind kind = Kind::Refused;
  std::shared_ptr<const std::string> record;
  std::string refusal;
};

// One result per line, in order; never fails as a whole. `verify` off skips
// the id hash, the key's curve check and the signature, never the form
// checks (hex fields, created_at's range), since the encoder needs those.
// One read snapshot serves the batch's duplicate checks; without one (it
// could not begin) no line is found a duplicate.
std::vector<ImportPrepared> prepare_import_lines(const Store& store, bool verify, const std::vector<ImportLine>& lines);

}  // namespace kavro
