// The search engine's errors are values: every fallible operation returns a
// Result<T>, holding its value or one SkarvelError. Callers decide by the
// error's kind (and an I/O error's own kind), never by its text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace skarvel {

// What an I/O failure was, as the platform (or a reader of damaged bytes)
// classes it.
enum class IoErrorKind : uint8_t {
  Other = 0,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,    // bytes that don't decode: a damaged or foreign file
  UnexpectedEof,  // bytes that end before the structure they hold
  OutOfMemory,
  Interrupted,
};

// The kind's name, "InvalidData".
std::string_view io_error_kind_name(IoErrorKind kind);

// An I/O error: a kind and a message that may be empty. Copies share one
// record, so an error can travel between threads cheaply.
class IoError {
 public:
  IoError(IoErrorKind kind, std::string message)
      : rec_(std::make_shared<const Rec>(Rec{kind, std::move(message)})) {}
  // The errno text as the platform gives it, kind from the number.
  static IoError from_errno(int errnum);

  IoErrorKind kind() const { return rec_->kind; }
  const std::string& message() const { return rec_->message; }

 private:
  struct Rec {
    IoErrorKind kind;
    std::string message;
  };
  std::shared_ptr<const Rec> rec_;
};

// Damaged data: what is wrong and, when known, the file.
struct DataCorruption {
  std::string comment;
  std::optional<std::string> filepath;

  static DataCorruption comment_only(std::string comment) { return {std::move(comment), {}}; }
  static DataCorruption in_file(std::string path, std::string comment) { return {std::move(comment), std::move(path)}; }
  // "Data corruption (in file `\"a\"`): comment."
  std::string to_string() const;
  std::string debug() const;
};

// One error of the engine. The variants the support libraries return; the
// index and directory layers add theirs to the same type.
class SkarvelError {
 public:
  enum class Kind : uint8_t { IoError, InvalidArgument, SchemaError, SystemError, DataCorruption, FieldNotFound };

  SkarvelError(IoError io) : kind_(Kind::IoError), payload_(std::move(io)) {}  // NOLINT: conversion is the point
  SkarvelError(DataCorruption e) : kind_(Kind::DataCorruption), payload_(std::move(e)) {}  // NOLINT
  static SkarvelError io(IoErrorKind kind, std::string message) { return IoError(kind, std::move(message)); }
  // Bytes that don't decode (IoError of kind InvalidData).
  static SkarvelError invalid_data(std::string message) { return io(IoErrorKind::InvalidData, std::move(message)); }
  // Bytes that end early (IoError of kind UnexpectedEof).
  static SkarvelError unexpected_eof(std::string message) {
    return io(IoErrorKind::UnexpectedEof, std::move(message));
  }
  static SkarvelError invalid_argument(std::string message) { return {Kind::InvalidArgument, std::move(message)}; }
  static SkarvelError schema_error(std::string message) { return {Kind::SchemaError, std::move(message)}; }
  static SkarvelError system_error(std::string message) { return {Kind::SystemError, std::move(message)}; }
  // The schema names no field `name`.
  static SkarvelError field_not_found(std::string name) { return {Kind::FieldNotFound, std::move(name)}; }

  Kind kind() const { return kind_; }
  // The I/O error of an IoError, else none.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  // True iff this is an IoError of `kind`.
  bool is_io(IoErrorKind kind) const { return io_error() != nullptr && io_error()->kind() == kind; }
  const DataCorruption* data_corruption() const { return std::get_if<DataCorruption>(&payload_); }
  // The text of a variant that carries one (the message of an IoError, a
  // missing field's name); a corruption's comment.
  const std::string& message() const;

  // One line: "An IO error occurred: '...'", "An invalid argument was
  // passed: '...'", "Schema error: '...'", "System error.'...'".
  std::string to_string() const;
  // The structural form: the variant's name and its payload,
  // `IoError(Kind(InvalidData), "...")`, `InvalidArgument("...")`.
  std::string debug() const;

 private:
  SkarvelError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
  Kind kind_;
  std::variant<IoError, std::string, DataCorruption> payload_;
};

// Stops the program: the value of a failed Result, or the error of a good one, was taken.
[[noreturn]] void result_misused();

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(SkarvelError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(IoError error) : v_(std::in_place_index<1>, SkarvelError(std::move(error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok(); the program stops otherwise.
  T& value() & { return *must(std::get_if<0>(&v_)); }
  const T& value() const& { return *must(std::get_if<0>(&v_)); }
  T&& value() && { return std::move(*must(std::get_if<0>(&v_))); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // REQUIRES: !ok().
  const SkarvelError& error() const& { return *must(std::get_if<1>(&v_)); }
  SkarvelError&& error() && { return std::move(*must(std::get_if<1>(&v_))); }

 private:
  template <typename P>
  static P* must(P* p) {
    if (p == nullptr) [[unlikely]] result_misused();
    return p;
  }
  std::variant<T, SkarvelError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(SkarvelError error) : e_(std::move(error)) {}  // NOLINT
  Result(IoError error) : e_(SkarvelError(std::move(error))) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok().
  const SkarvelError& error() const& {
    if (!e_) [[unlikely]] result_misused();
    return *e_;
  }
  SkarvelError&& error() && {
    if (!e_) [[unlikely]] result_misused();
    return std::move(*e_);
  }

 private:
  std::optional<SkarvelError> e_;
};

// Stops the program: a broken invariant of data the program made itself.
// Prints `what` (which names the invariant) and aborts.
[[noreturn]] void invariant_failed(std::string_view what);

}  // namespace skarvel

// Returns the error of a failed Result from the enclosing function.
#define SKARVEL_TRY(expr)                                        \
  do {                                                           \
    auto&& skarvel_try_result_ = (expr);                         \
    if (!skarvel_try_result_.ok()) return std::move(skarvel_try_result_).error(); \
  } while (0)

// Declares `var` from the value of a Result, or returns its error.
#define SKARVEL_TRY_CONCAT_INNER_(a, b) a##b
#define SKARVEL_TRY_CONCAT_(a, b) SKARVEL_TRY_CONCAT_INNER_(a, b)
#define SKARVEL_ASSIGN_OR_RETURN(decl, expr) \
  SKARVEL_ASSIGN_OR_RETURN_IMPL_(SKARVEL_TRY_CONCAT_(skarvel_result_, __LINE__), decl, expr)
#define SKARVEL_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) return std::move(tmp).error();         \
  decl = std::move(tmp).value()

// Stops the program with `what` unless `cond` holds.
#define SKARVEL_CHECK(cond, what)                      \
  do {                                                 \
    if (!(cond)) [[unlikely]] ::skarvel::invariant_failed(what); \
  } while (0)
