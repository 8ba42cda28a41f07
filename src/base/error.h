// Errors are values: a message with a chain of causes, outermost first.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kavro {

// The failures that code decides on by what they are rather than reports as
// they come: which reply a client gets depends on them. Recognised by kind,
// never by their texts.
enum class ErrorKind : uint8_t {
  other = 0,
  cancelled,      // the requester of a query went away
  restricted,     // a result the connection may not see
  too_expensive,  // a count over its limits
  negentropy,     // a negentropy message that could not be read
  writer_gone,    // the writer thread had ended when a request came
  writer_dropped, // the writer thread ended a request without answering it
  writer_stopped, // the writer thread was stopping and refused a request
  shutting_down,  // the relay was shutting down and took no more events
  store_failed,   // an event could not be stored
  malformed_unicode,  // JSON text that is no Unicode: bytes not UTF-8, or an escape leaving a lone surrogate
  refused,        // a request the relay refuses; variant() is its reply's reason (relay/reason.h)
};

class Error {
 public:
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }
  Error(std::string message, ErrorKind kind) : kind_(kind) { messages_.push_back(std::move(message)); }

  // An error whose cause is `cause`: "message" on top, the cause's chain below.
  // The cause's kind stays the kind of the whole chain.
  Error(std::string message, Error cause)
      : messages_(std::move(cause.messages_)), kind_(cause.kind_), variant_(cause.variant_), detail_(cause.detail_) {
    messages_.insert(messages_.begin(), std::move(message));
  }

  // The errno text as the platform gives it, e.g. "No such file or directory (os error 2)".
  static Error from_errno(int errnum);

  // Puts `message` on top; this error becomes its cause.
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  const std::string& message() const { return messages_.front(); }
  // The messages below the outermost one, outermost first.
  std::vector<std::string> causes() const { return {messages_.begin() + 1, messages_.end()}; }
  const std::vector<std::string>& chain() const { return messages_; }

  // "Error: ...", then "Caused by:" with the causes, then a final newline.
  std::string report() const;
  // The message and its causes on one line, joined by ": " (for log lines).
  std::string one_line() const;

  // The kind of the chain's typed cause, however much context was put on top;
  // `other` when it has none.
  ErrorKind kind() const { return kind_; }
  // Which failure of its kind the typed cause is, and the number it carries
  // (both 0 for kinds without variants).
  uint8_t variant() const { return variant_; }
  uint64_t detail() const { return detail_; }

  Error(std::string message, ErrorKind kind, uint8_t variant, uint64_t detail)
      : kind_(kind), variant_(variant), detail_(detail) {
    messages_.push_back(std::move(message));
  }

 private:
  std::vector<std::string> messages_;
  ErrorKind kind_ = ErrorKind::other;
  uint8_t variant_ = 0;
  uint64_t detail_ = 0;
};

// The three failures of a query that are decisions of the query code, not
// store errors. Each makes an Error of its kind whose message is its display
// text; `is` recognises one inside any chain of context.
struct Cancelled {
  static constexpr std::string_view kDebug = "Cancelled";
  static constexpr std::string_view kDisplay = "cancelled";
  static Error into_error() { return Error(std::string(kDisplay), ErrorKind::cancelled); }
  static bool is(const Error& e) { return e.kind() == ErrorKind::cancelled; }
};

struct Restricted {
  static constexpr std::string_view kDebug = "Restricted";
  static constexpr std::string_view kDisplay = "found an event the connection may not see";
  static Error into_error() { return Error(std::string(kDisplay), ErrorKind::restricted); }
  static bool is(const Error& e) { return e.kind() == ErrorKind::restricted; }
};

struct TooExpensive {
  static constexpr std::string_view kDebug = "TooExpensive";
  static constexpr std::string_view kDisplay = "too expensive to count";
  static Error into_error() { return Error(std::string(kDisplay), ErrorKind::too_expensive); }
  static bool is(const Error& e) { return e.kind() == ErrorKind::too_expensive; }
};

// The failure of one negentropy message. `BadMode` carries the mode it met.
// It travels as an Error of kind `negentropy` whose message is the display
// text; `from` gives it back out of any chain of context.
struct NegentropyError {
  enum class Variant : uint8_t { Truncated = 1, Overflow, NotNegentropy, BadBound, BadMode };
  Variant variant;
  uint64_t mode = 0;  // BadMode only

  static NegentropyError truncated() { return {Variant::Truncated}; }
  static NegentropyError overflow() { return {Variant::Overflow}; }
  static NegentropyError not_negentropy() { return {Variant::NotNegentropy}; }
  static NegentropyError bad_bound() { return {Variant::BadBound}; }
  static NegentropyError bad_mode(uint64_t mode) { return {Variant::BadMode, mode}; }

  // "message ends early", ..., "unknown mode 3".
  std::string display() const;
  // The variant's name; "BadMode(3)".
  std::string debug() const;
  Error into_error() const {
    return Error(display(), ErrorKind::negentropy, static_cast<uint8_t>(variant), mode);
  }
  static bool is(const Error& e) { return e.kind() == ErrorKind::negentropy; }
  static std::optional<NegentropyError> from(const Error& e) {
    if (!is(e)) return std::nullopt;
    return NegentropyError{static_cast<Variant>(e.variant()), e.detail()};
  }
  friend bool operator==(const NegentropyError&, const NegentropyError&) = default;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

// Stops the program: a broken internal invariant.
[[noreturn]] void invariant_failed(const char* what);

}  // namespace kavro
