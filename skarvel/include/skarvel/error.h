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
  WriteZero,  // a sink that accepted no byte of a write
  WouldBlock,
  NotADirectory,
  IsADirectory,
  StorageFull,
  ReadOnlyFilesystem,
  ResourceBusy,
  TimedOut,
};

// The kind's name, "InvalidData".
std::string_view io_error_kind_name(IoErrorKind kind);

// An I/O error: a kind and a message that may be empty, and for a failed
// system call its errno. Copies share one record, so an error can travel
// between threads cheaply.
class IoError {
 public:
  IoError(IoErrorKind kind, std::string message)
      : rec_(std::make_shared<const Rec>(Rec{kind, std::move(message), 0, {}, true})) {}
  // The errno text as the platform gives it, kind from the number:
  // "No such file or directory (os error 2)".
  static IoError from_errno(int errnum);
  // The current errno.
  static IoError last_os_error();

  IoErrorKind kind() const { return rec_->kind; }
  const std::string& message() const { return rec_->message; }
  // The errno of a failed system call, else 0.
  int raw_os_error() const { return rec_->os_code; }
  // The same error with " at path \"...\"" after its text; the kind and
  // the errno stay.
  IoError at_path(std::string_view path) const;
  // `Os { code: 2, kind: NotFound, message: "No such file or directory" }`
  // for a system call's error, else `Custom { kind: InvalidData, error: "..." }`.
  std::string debug() const;

 private:
  struct Rec {
    IoErrorKind kind;
    std::string message;
    int os_code;
    std::string os_text;
    bool custom;  // a message of our own, shown in the Custom form
  };
  explicit IoError(Rec rec) : rec_(std::make_shared<const Rec>(std::move(rec))) {}
  std::shared_ptr<const Rec> rec_;
};

// A path's bytes need not be UTF-8: its texts go through these.
// `text` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// The length of the valid UTF-8 sequence that starts at text[i] (1 to 4),
// or 0 when the bytes there are not one. REQUIRES: i < text.size().
size_t utf8_sequence_len(std::string_view text, size_t i);

// The failure to open a directory.
struct OpenDirectoryError {
  enum class Kind : uint8_t { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
  Kind kind;
  std::string path;            // all but FailedToCreateTempDir
  std::optional<IoError> io;   // FailedToCreateTempDir, IoError

  static OpenDirectoryError does_not_exist(std::string path) { return {Kind::DoesNotExist, std::move(path), {}}; }
  static OpenDirectoryError not_a_directory(std::string path) { return {Kind::NotADirectory, std::move(path), {}}; }
  static OpenDirectoryError io_error(IoError io, std::string path) { return {Kind::IoError, std::move(path), io}; }
  std::string to_string() const;
  std::string debug() const;
};

// The failure to open a file for reading.
struct Incompatibility;
struct OpenReadError {
  enum class Kind : uint8_t { FileDoesNotExist, IoError, IncompatibleIndex };
  Kind kind;
  std::string path;
  std::optional<IoError> io;
  std::shared_ptr<const Incompatibility> incompatibility;

  static OpenReadError file_does_not_exist(std::string path) { return {Kind::FileDoesNotExist, std::move(path), {}, {}}; }
  static OpenReadError io_error(IoError io, std::string path) { return {Kind::IoError, std::move(path), io, {}}; }
  static OpenReadError incompatible(Incompatibility inc);
  std::string to_string() const;
  std::string debug() const;
};

// The failure to create a file.
struct OpenWriteError {
  enum class Kind : uint8_t { FileAlreadyExists, IoError };
  Kind kind;
  std::string path;
  std::optional<IoError> io;

  static OpenWriteError file_already_exists(std::string path) { return {Kind::FileAlreadyExists, std::move(path), {}}; }
  static OpenWriteError io_error(IoError io, std::string path) { return {Kind::IoError, std::move(path), io}; }
  std::string to_string() const;
  std::string debug() const;
};

// The failure to delete a file; never a SkarvelError.
struct DeleteError {
  enum class Kind : uint8_t { FileDoesNotExist, IoError };
  Kind kind;
  std::string path;
  std::optional<IoError> io;
  std::string debug() const;
};

// Why a lock file was not taken.
struct LockError {
  enum class Kind : uint8_t { LockBusy, IoError };
  Kind kind;
  std::optional<IoError> io;

  static LockError busy() { return {Kind::LockBusy, {}}; }
  static LockError io_error(IoError io) { return {Kind::IoError, io}; }
  // `LockBusy` or `IoError(Os { ... })`.
  std::string debug() const;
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

// The engine's version record, which every footer carries.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;
  bool operator==(const Version&) const = default;
  std::string debug() const;
};

// A file written by an incompatible build or format version.
struct Incompatibility {
  enum class Kind : uint8_t { CompressionMismatch, IndexMismatch };
  Kind kind;
  std::string library_compression_format;
  std::string index_compression_format;
  Version library_version;
  Version index_version;

  static Incompatibility compression_mismatch(std::string library, std::string index) {
    return {Kind::CompressionMismatch, std::move(library), std::move(index), {}, {}};
  }
  static Incompatibility index_mismatch(Version library, Version index) {
    return {Kind::IndexMismatch, {}, {}, library, index};
  }
  std::string to_string() const;
  std::string debug() const;
};

// The type tag of a document value.
enum class ValueType : uint8_t {
  Null, String, U64, I64, F64, DateTime, Facet, Bytes, IpAddr, Bool, PreTokStr, Array, Object, JSONObject,
};
std::string_view value_type_name(ValueType type);

// A stored document value that cannot be read back.
struct DeserializeError {
  enum class Kind : uint8_t { UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion };
  Kind kind;
  ValueType expected = ValueType::Null;  // UnsupportedType's type, TypeMismatch's expected one
  ValueType actual = ValueType::Null;
  std::optional<IoError> io;
  std::string text;
  uint32_t version = 0;
  uint32_t max_version = 0;

  static DeserializeError unsupported_type(ValueType t) { return {Kind::UnsupportedType, t, {}, {}, {}, 0, 0}; }
  static DeserializeError type_mismatch(ValueType expected, ValueType actual) {
    return {Kind::TypeMismatch, expected, actual, {}, {}, 0, 0};
  }
  static DeserializeError corrupted_value(IoError io) { return {Kind::CorruptedValue, {}, {}, io, {}, 0, 0}; }
  static DeserializeError custom(std::string text) { return {Kind::Custom, {}, {}, {}, std::move(text), 0, 0}; }
  static DeserializeError unsupported_version(uint32_t found, uint32_t max) {
    return {Kind::UnsupportedVersion, {}, {}, {}, {}, found, max};
  }
  std::string to_string() const;
  std::string debug() const;
};

// One error of the engine, of exactly these 17 kinds.
class SkarvelError {
 public:
  enum class Kind : uint8_t {
    OpenDirectoryError,
    OpenReadError,
    OpenWriteError,
    IndexAlreadyExists,
    LockFailure,
    IoError,
    DataCorruption,
    Poisoned,
    FieldNotFound,
    InvalidArgument,
    ErrorInThread,
    IndexBuilderMissingArgument,
    SchemaError,
    SystemError,
    IncompatibleIndex,
    InternalError,
    DeserializeError,
  };

  // The conversions the engine propagates with.
  SkarvelError(IoError io) : kind_(Kind::IoError), payload_(std::move(io)) {}  // NOLINT: conversion is the point
  SkarvelError(OpenDirectoryError e) : kind_(Kind::OpenDirectoryError), payload_(std::move(e)) {}  // NOLINT
  SkarvelError(OpenReadError e) : kind_(Kind::OpenReadError), payload_(std::move(e)) {}  // NOLINT
  SkarvelError(OpenWriteError e) : kind_(Kind::OpenWriteError), payload_(std::move(e)) {}  // NOLINT
  SkarvelError(DataCorruption e) : kind_(Kind::DataCorruption), payload_(std::move(e)) {}  // NOLINT
  SkarvelError(DeserializeError e) : kind_(Kind::DeserializeError), payload_(std::move(e)) {}  // NOLINT
  SkarvelError(Incompatibility e) : kind_(Kind::IncompatibleIndex), payload_(std::move(e)) {}  // NOLINT
  // LockFailure without a message.
  SkarvelError(LockError e) : kind_(Kind::LockFailure), payload_(LockFailure{std::move(e), {}}) {}  // NOLINT

  static SkarvelError io(IoErrorKind kind, std::string message) { return IoError(kind, std::move(message)); }
  // Bytes that don't decode (IoError of kind InvalidData).
  static SkarvelError invalid_data(std::string message) { return io(IoErrorKind::InvalidData, std::move(message)); }
  // Bytes that end early (IoError of kind UnexpectedEof).
  static SkarvelError unexpected_eof(std::string message) {
    return io(IoErrorKind::UnexpectedEof, std::move(message));
  }
  static SkarvelError lock_failure(LockError e, std::optional<std::string> message) {
    SkarvelError out(std::move(e));
    std::get<LockFailure>(out.payload_).message = std::move(message);
    return out;
  }
  static SkarvelError index_already_exists() { return {Kind::IndexAlreadyExists, std::monostate{}}; }
  static SkarvelError poisoned() { return {Kind::Poisoned, std::monostate{}}; }
  static SkarvelError field_not_found(std::string name) { return {Kind::FieldNotFound, std::move(name)}; }
  static SkarvelError invalid_argument(std::string message) { return {Kind::InvalidArgument, std::move(message)}; }
  static SkarvelError error_in_thread(std::string message) { return {Kind::ErrorInThread, std::move(message)}; }
  static SkarvelError index_builder_missing_argument(std::string name) {
    return {Kind::IndexBuilderMissingArgument, std::move(name)};
  }
  static SkarvelError schema_error(std::string message) { return {Kind::SchemaError, std::move(message)}; }
  static SkarvelError system_error(std::string message) { return {Kind::SystemError, std::move(message)}; }
  static SkarvelError internal_error(std::string message) { return {Kind::InternalError, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The I/O error of an IoError, else none.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  // True iff this is an IoError of `kind`.
  bool is_io(IoErrorKind kind) const { return io_error() != nullptr && io_error()->kind() == kind; }
  // The sub-error of its variant, else none.
  const OpenDirectoryError* open_directory_error() const { return std::get_if<OpenDirectoryError>(&payload_); }
  const OpenReadError* open_read_error() const { return std::get_if<OpenReadError>(&payload_); }
  const OpenWriteError* open_write_error() const { return std::get_if<OpenWriteError>(&payload_); }
  const DataCorruption* data_corruption() const { return std::get_if<DataCorruption>(&payload_); }
  const Incompatibility* incompatibility() const { return std::get_if<Incompatibility>(&payload_); }
  const DeserializeError* deserialize_error() const { return std::get_if<DeserializeError>(&payload_); }
  const LockError* lock_error() const;
  // LockFailure's message, if any.
  const std::optional<std::string>* lock_message() const;
  // The text of a variant that carries one (the message of an IoError, a
  // missing field's name); a corruption's comment; empty for the others.
  const std::string& message() const;

  // One line: "An IO error occurred: '...'", "Schema error: '...'",
  // "System error.'...'", ...
  std::string to_string() const;
  // The structural form: the variant's name and its payload,
  // `IoError(Custom { kind: InvalidData, error: "..." })`, `InvalidArgument("...")`.
  std::string debug() const;
  // The wrapped sub-error's text for the three open errors, else none.
  std::optional<std::string> cause() const;

 private:
  struct LockFailure {
    LockError error;
    std::optional<std::string> message;
  };
  using Payload = std::variant<std::monostate, IoError, std::string, OpenDirectoryError, OpenReadError, OpenWriteError,
                               LockFailure, DataCorruption, Incompatibility, DeserializeError>;
  SkarvelError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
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
