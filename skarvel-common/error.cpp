/*
 * Builds error values and renders each of them in two forms: to_string gives a sentence for a
 * reader, debug a structural text naming the variant and its fields. SkarvelError sits on top: it
 * switches on kind_ and delegates to the error in its payload, whose own text may embed that of an
 * IoError or a Version. Kind and payload have to agree, because the accessor results are
 * dereferenced straight away. A kind added to one of the enums needs a branch in both renderings,
 * or it falls to the return after the switch. The UTF-8 helpers make paths printable, and
 * invariant_failed ends the process.
 */
#include "skarvel-common/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "skarvel-common/display.h"

namespace skarvel {

// These names become part of IoError::debug, so renaming one changes that text.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::TimedOut: return "TimedOut";
  }
  // Reached by a value that has no case above, such as one made by a cast.
  return "Other";
}

namespace {

// Several errno values may share one kind, and an unlisted one such as EIO becomes Other;
// from_errno keeps the number itself, so nothing is lost by that. InvalidData, UnexpectedEof and
// WriteZero never come from here.
IoErrorKind kind_of_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EINTR: return IoErrorKind::Interrupted;
    // On Linux EAGAIN has the same value, so a separate case for it would be a duplicate label and
    // not compile.
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOSPC: return IoErrorKind::StorageFull;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    default: return IoErrorKind::Other;
  }
}

// Wrapping a present value in Some(...) keeps a string that reads "None" distinct from an absent
// one.
std::string opt_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quote(*v)) : "None";
}

}  // namespace

// Returns the length, 1 to 4, of the well-formed UTF-8 sequence that starts at byte i, or 0 when
// there is none. It decodes the code point on the way, because lead and continuation bits alone
// would let overlong forms and surrogates through. REQUIRES: i < s.size().
size_t utf8_sequence_len(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  // C0 and C1 could only begin overlong forms of ASCII, and F5 and above would pass U+10FFFF, so
  // both are refused along with continuation bytes in lead position. The mask keeps the payload
  // bits of the lead: 0xE2 gives 0x02.
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text counts as malformed; this also keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), the surrogates D800 to DFFF, and
  // values above U+10FFFF. Two-byte sequences need no test, since a lead of at least C2 already
  // gives 0x80 or more.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// Copies well-formed sequences unchanged and puts U+FFFD in place of each byte that starts none,
// so the result is valid UTF-8 for any input.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  // Exact for well-formed text; each replaced byte grows from one to three, so the string may
  // still reallocate.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence_len(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so that a valid character right after a bad byte is still
      // found. A lone E2 82 at the end therefore gives two replacement characters.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

IoError IoError::from_errno(int errnum) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf untouched, so the
  // returned pointer has to be used and not buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The message carries the number after the text: ENOENT on Linux gives "No such file or
  // directory (os error 2)". The final false makes debug print the Os form.
  return IoError(Rec{kind_of_errno(errnum), fmt::format("{} (os error {})", text, errnum), errnum, text, false});
}

// Call it right after the failed operation, since any library call in between may overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

// Returns a new error and leaves this one as it was. Kind, code and system text carry over, so
// callers can still test them, while the message gains the path. Applying it twice appends two
// paths.
IoError IoError::at_path(std::string_view path) const {
  return IoError(Rec{kind(), fmt::format("{} at path {}", message(), debug_quote(path)), rec_->os_code, rec_->os_text,
                     true});
}

// The doubled braces in these format strings are how fmt writes a literal brace.
std::string IoError::debug() const {
  if (!rec_->custom)
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", rec_->os_code, io_error_kind_name(kind()),
                       debug_quote(rec_->os_text));
  // The full message is shown here, because the system text alone would lose the path that at_path
  // added.
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind()), debug_quote(message()));
}

// The two kinds that report a failed operation read io, so it must be set for them; the other two
// use the path alone.
std::string OpenDirectoryError::to_string() const {
  switch (kind) {
    case Kind::DoesNotExist: return fmt::format("Directory does not exist: '{}'.", utf8_lossy(path));
    case Kind::NotADirectory: return fmt::format("Path exists but is not a directory: '{}'.", utf8_lossy(path));
    case Kind::FailedToCreateTempDir: return fmt::format("Failed to create a temporary directory: '{}'.", io->message());
    case Kind::IoError:
      return fmt::format("IoError '{}' while create directory in: '{}'.", io->debug(), debug_quote(path));
  }
  return {};
}

std::string OpenDirectoryError::debug() const {
  switch (kind) {
    case Kind::DoesNotExist: return fmt::format("DoesNotExist({})", debug_quote(path));
    case Kind::NotADirectory: return fmt::format("NotADirectory({})", debug_quote(path));
    case Kind::FailedToCreateTempDir: return fmt::format("FailedToCreateTempDir({})", io->debug());
    case Kind::IoError:
      return fmt::format("IoError {{ io_error: {}, directory_path: {} }}", io->debug(), debug_quote(path));
  }
  return {};
}

// The details move into a shared const object, so copies of the error refer to the same one. The
// two fields between kind and details stay empty.
OpenReadError OpenReadError::incompatible(Incompatibility inc) {
  return {Kind::IncompatibleIndex, {}, {}, std::make_shared<const Incompatibility>(std::move(inc))};
}

std::string OpenReadError::to_string() const {
  switch (kind) {
    case Kind::FileDoesNotExist: return fmt::format("Files does not exist: {}", debug_quote(path));
    case Kind::IoError:
      return fmt::format("IoError: '{}' happened while opening the following file for Read: {}.", io->debug(),
                         utf8_lossy(path));
    // Dereferences incompatibility, so an error of this kind has to carry it, as one built by
    // incompatible() does.
    case Kind::IncompatibleIndex: return fmt::format("Index version unsupported: {}", incompatibility->to_string());
  }
  return {};
}

std::string OpenReadError::debug() const {
  switch (kind) {
    case Kind::FileDoesNotExist: return fmt::format("FileDoesNotExist({})", debug_quote(path));
    case Kind::IoError: return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io->debug(), debug_quote(path));
    case Kind::IncompatibleIndex: return fmt::format("IncompatibleIndex({})", incompatibility->debug());
  }
  return {};
}

// Paths are arbitrary bytes on POSIX systems; utf8_lossy keeps this text valid UTF-8, at the price
// that two different paths may read the same.
std::string OpenWriteError::to_string() const {
  switch (kind) {
    case Kind::FileAlreadyExists: return fmt::format("File already exists: '{}'", utf8_lossy(path));
    case Kind::IoError:
      return fmt::format("IoError '{}' while opening file for write: '{}'.", io->debug(), utf8_lossy(path));
  }
  return {};
}

std::string OpenWriteError::debug() const {
  switch (kind) {
    case Kind::FileAlreadyExists: return fmt::format("FileAlreadyExists({})", debug_quote(path));
    case Kind::IoError: return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io->debug(), debug_quote(path));
  }
  return {};
}

// Every kind other than FileDoesNotExist is rendered as an I/O error, so io must be set for it.
std::string DeleteError::debug() const {
  if (kind == Kind::FileDoesNotExist) return fmt::format("FileDoesNotExist({})", debug_quote(path));
  return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io->debug(), debug_quote(path));
}

// As in DeleteError, whatever is not the first kind is taken to hold an io.
std::string LockError::debug() const {
  if (kind == Kind::LockBusy) return "LockBusy";
  return fmt::format("IoError({})", io->debug());
}

// The file part appears only when a path is known: without one, the comment "bad footer" gives
// "Data corruption: bad footer."
std::string DataCorruption::to_string() const {
  std::string out = "Data corruption";
  if (filepath) out += fmt::format(" (in file `{}`)", debug_quote(*filepath));
  return out + fmt::format(": {}.", comment);
}

std::string DataCorruption::debug() const {
  return fmt::format("DataCorruption {{ filepath: {}, comment: {} }}", opt_debug(filepath), debug_quote(comment));
}

std::string Version::debug() const {
  return fmt::format("Version {{ major: {}, minor: {}, patch: {}, index_format_version: {} }}", major, minor, patch,
                     index_format_version);
}

// Tells the user what to change to read the index. The index's compression appears twice in the
// first text: as what was found and as the feature to switch to.
std::string Incompatibility::to_string() const {
  if (kind == Kind::CompressionMismatch)
    return fmt::format(
        "Library was compiled with {} compression, index was compressed with {}. Change the feature flag to {} and "
        "rebuild the library",
        debug_quote(library_compression_format), debug_quote(index_compression_format),
        debug_quote(index_compression_format));
  // The format versions are what is compared in the text, while major and minor only suggest a
  // release. A library at format 6 and an index at format 5 written by 0.21 give "Library version:
  // 6, index version: 5", then "index format 5 (e.g. 0.21.x)".
  return fmt::format(
      "Library version: {}, index version: {}. Change skarvel to a version compatible with index format {} (e.g. "
      "{}.{}.x) and rebuild your project.",
      library_version.index_format_version, index_version.index_format_version, index_version.index_format_version,
      index_version.major, index_version.minor);
}

std::string Incompatibility::debug() const {
  if (kind == Kind::CompressionMismatch)
    return fmt::format("CompressionMismatch {{ library_compression_format: {}, index_compression_format: {} }}",
                       debug_quote(library_compression_format), debug_quote(index_compression_format));
  return fmt::format("IndexMismatch {{ library_version: {}, index_version: {} }}", library_version.debug(),
                     index_version.debug());
}

// The enumerator's number is the index into the table, so the entries must stay in the order of
// ValueType, and a new type needs its name at the same place. Value 5, for example, gives
// "DateTime". REQUIRES: a value from 0 to 13.
std::string_view value_type_name(ValueType type) {
  static constexpr std::string_view kNames[] = {"Null",  "String", "U64",     "I64",       "F64",
                                                "DateTime", "Facet", "Bytes", "IpAddr", "Bool",
                                                "PreTokStr", "Array", "Object", "JSONObject"};
  return kNames[static_cast<size_t>(type)];
}

// Each kind reads its own fields: expected, and for a mismatch also actual; io for a corrupted
// value; text for Custom; the two version numbers for UnsupportedVersion. Whoever builds the error
// must fill those.
std::string DeserializeError::to_string() const {
  switch (kind) {
    case Kind::UnsupportedType:
      return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor", value_type_name(expected));
    case Kind::TypeMismatch:
      return fmt::format("Type Mismatch: Expected {} but found {}", value_type_name(expected), value_type_name(actual));
    case Kind::CorruptedValue: return fmt::format("The value could not be read: {}", io->message());
    case Kind::Custom: return text;
    case Kind::UnsupportedVersion: return fmt::format("Version {}, Max version supported: {}", version, max_version);
  }
  return {};
}

std::string DeserializeError::debug() const {
  switch (kind) {
    case Kind::UnsupportedType: return fmt::format("UnsupportedType({})", value_type_name(expected));
    case Kind::TypeMismatch:
      return fmt::format("TypeMismatch {{ expected: {}, actual: {} }}", value_type_name(expected),
                         value_type_name(actual));
    case Kind::CorruptedValue: return fmt::format("CorruptedValue({})", io->debug());
    case Kind::Custom: return fmt::format("Custom({})", debug_quote(text));
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({}, {})", version, max_version);
  }
  return {};
}

// The pointer leads into the payload, so it is good only while this error lives and is not
// assigned to. Null means the payload is no lock failure.
const LockError* SkarvelError::lock_error() const {
  const auto* f = std::get_if<LockFailure>(&payload_);
  return f ? &f->error : nullptr;
}

// Two levels of absence: null when this is no lock failure, a pointer to an empty optional when it
// is one without a message.
const std::optional<std::string>* SkarvelError::lock_message() const {
  const auto* f = std::get_if<LockFailure>(&payload_);
  return f ? &f->message : nullptr;
}

const std::string& SkarvelError::message() const {
  // Static, so that the reference returned at the end outlives the call; the other returns refer
  // into this error's payload.
  static const std::string kNone;
  // The first match wins: an I/O error's message, then a plain text payload, then the comment of a
  // data corruption. A payload that is none of these yields the empty string.
  if (const IoError* io = io_error()) return io->message();
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  if (const DataCorruption* c = data_corruption()) return c->comment;
  return kNone;
}

// The three open errors and the lock failure embed the debug text of the inner error; their
// readable sentence for the open errors comes from cause().
std::string SkarvelError::to_string() const {
  switch (kind_) {
    case Kind::OpenDirectoryError:
      return fmt::format("Failed to open the directory: '{}'", open_directory_error()->debug());
    case Kind::OpenReadError: return fmt::format("Failed to open file for read: '{}'", open_read_error()->debug());
    case Kind::OpenWriteError: return fmt::format("Failed to open file for write: '{}'", open_write_error()->debug());
    case Kind::IndexAlreadyExists: return "Index already exists";
    case Kind::LockFailure:
      // Both accessors need the LockFailure payload. A busy lock without a message reads "Failed
      // to acquire Lockfile: LockBusy. None".
      return fmt::format("Failed to acquire Lockfile: {}. {}", lock_error()->debug(), opt_debug(*lock_message()));
    case Kind::IoError: return fmt::format("An IO error occurred: '{}'", message());
    case Kind::DataCorruption: return fmt::format("Data corrupted: '{}'", data_corruption()->to_string());
    case Kind::Poisoned: return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound: return fmt::format("The field does not exist: '{}'", message());
    case Kind::InvalidArgument: return fmt::format("An invalid argument was passed: '{}'", message());
    case Kind::ErrorInThread: return fmt::format("An error occurred in a thread: '{}'", message());
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("Missing required index builder argument when open/create index: '{}'", message());
    case Kind::SchemaError: return fmt::format("Schema error: '{}'", message());
    case Kind::SystemError: return fmt::format("System error.'{}'", message());
    // Passed on without a prefix, since the text is already a full instruction to the user.
    case Kind::IncompatibleIndex: return incompatibility()->to_string();
    case Kind::InternalError: return fmt::format("Internal error: '{}'", message());
    case Kind::DeserializeError: return fmt::format("Deserialize error: {}", deserialize_error()->to_string());
  }
  // A kind without a case still shows whatever text its payload holds.
  return message();
}

std::string SkarvelError::debug() const {
  switch (kind_) {
    case Kind::OpenDirectoryError: return fmt::format("OpenDirectoryError({})", open_directory_error()->debug());
    case Kind::OpenReadError: return fmt::format("OpenReadError({})", open_read_error()->debug());
    case Kind::OpenWriteError: return fmt::format("OpenWriteError({})", open_write_error()->debug());
    case Kind::IndexAlreadyExists: return "IndexAlreadyExists";
    case Kind::LockFailure:
      return fmt::format("LockFailure({}, {})", lock_error()->debug(), opt_debug(*lock_message()));
    // Uses the structural form of the I/O error, where to_string shows just its message.
    case Kind::IoError: return fmt::format("IoError({})", io_error()->debug());
    case Kind::DataCorruption: return fmt::format("DataCorruption({})", data_corruption()->debug());
    case Kind::Poisoned: return "Poisoned";
    case Kind::FieldNotFound: return fmt::format("FieldNotFound({})", debug_quote(message()));
    case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", debug_quote(message()));
    case Kind::ErrorInThread: return fmt::format("ErrorInThread({})", debug_quote(message()));
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("IndexBuilderMissingArgument({})", debug_quote(message()));
    case Kind::SchemaError: return fmt::format("SchemaError({})", debug_quote(message()));
    case Kind::SystemError: return fmt::format("SystemError({})", debug_quote(message()));
    case Kind::IncompatibleIndex: return fmt::format("IncompatibleIndex({})", incompatibility()->debug());
    case Kind::InternalError: return fmt::format("InternalError({})", debug_quote(message()));
    case Kind::DeserializeError: return fmt::format("DeserializeError({})", deserialize_error()->debug());
  }
  return debug_quote(message());
}

// Only the three open errors report a cause, namely their own readable sentence; for every other
// payload, an I/O error included, the result is nullopt.
std::optional<std::string> SkarvelError::cause() const {
  if (const auto* e = open_directory_error()) return e->to_string();
  if (const auto* e = open_read_error()) return e->to_string();
  if (const auto* e = open_write_error()) return e->to_string();
  return std::nullopt;
}

// Reports to stderr and aborts, so control does not come back to the caller and code after a call
// may rely on the checked condition.
void invariant_failed(std::string_view what) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "skarvel: broken invariant: %.*s\n", static_cast<int>(what.size()), what.data());
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

void result_misused() { invariant_failed("a Result's value taken from an error, or its error from a value"); }

}  // namespace skarvel
