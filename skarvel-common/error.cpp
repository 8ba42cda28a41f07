#include "skarvel-common/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "skarvel-common/display.h"

namespace skarvel {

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
  }
  return "Other";
}

IoError IoError::from_errno(int errnum) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (errnum) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case EEXIST: kind = IoErrorKind::AlreadyExists; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    case ENOMEM: kind = IoErrorKind::OutOfMemory; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    default: break;
  }
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return IoError(kind, fmt::format("{} (os error {})", text, errnum));
}

const std::string& SkarvelError::message() const {
  if (const IoError* io = io_error()) return io->message();
  if (const DataCorruption* d = data_corruption()) return d->comment;
  return std::get<std::string>(payload_);
}

std::string DataCorruption::to_string() const {
  std::string out = "Data corruption";
  if (filepath) out += fmt::format(" (in file `{}`)", debug_quote(*filepath));
  return out + fmt::format(": {}.", comment);
}

std::string DataCorruption::debug() const {
  return fmt::format("DataCorruption {{ filepath: {}, comment: {} }}",
                     filepath ? fmt::format("Some({})", debug_quote(*filepath)) : std::string("None"),
                     debug_quote(comment));
}

std::string SkarvelError::to_string() const {
  switch (kind_) {
    case Kind::DataCorruption: return fmt::format("Data corrupted: '{}'", data_corruption()->to_string());
    case Kind::FieldNotFound: return fmt::format("The field does not exist: '{}'", message());
    case Kind::IoError: return fmt::format("An IO error occurred: '{}'", message());
    case Kind::InvalidArgument: return fmt::format("An invalid argument was passed: '{}'", message());
    case Kind::SchemaError: return fmt::format("Schema error: '{}'", message());
    case Kind::SystemError: return fmt::format("System error.'{}'", message());
  }
  return message();
}

std::string SkarvelError::debug() const {
  switch (kind_) {
    case Kind::IoError:
      return fmt::format("IoError(Kind({}), {})", io_error_kind_name(io_error()->kind()), debug_quote(message()));
    case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", debug_quote(message()));
    case Kind::SchemaError: return fmt::format("SchemaError({})", debug_quote(message()));
    case Kind::SystemError: return fmt::format("SystemError({})", debug_quote(message()));
    case Kind::DataCorruption:
      return fmt::format("DataCorruption({})", data_corruption()->debug());
    case Kind::FieldNotFound: return fmt::format("FieldNotFound({})", debug_quote(message()));
  }
  return debug_quote(message());
}

void invariant_failed(std::string_view what) {
  std::fprintf(stderr, "skarvel: broken invariant: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void result_misused() { invariant_failed("a Result's value taken from an error, or its error from a value"); }

}  // namespace skarvel
