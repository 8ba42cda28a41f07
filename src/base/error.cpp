#include "base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kavro {

Error Error::from_errno(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, errnum));
}

namespace {
// A cause of several lines: its further lines indented to sit under the first.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  append_indented(out, messages_.front(), "");
  if (messages_.size() > 1) {
    out += "\n\nCaused by:\n";
    if (messages_.size() == 2) {
      out += "    ";
      append_indented(out, messages_[1], "    ");
      out += "\n";
    } else {
      for (size_t i = 1; i < messages_.size(); ++i) {
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, messages_[i], "       ");
        out += "\n";
      }
    }
    return out;
  }
  out += "\n";
  return out;
}

std::string NegentropyError::display() const {
  switch (variant) {
    case Variant::Truncated:
      return "message ends early";
    case Variant::Overflow:
      return "number too big";
    case Variant::NotNegentropy:
      return "not a negentropy message";
    case Variant::BadBound:
      return "bound longer than an id";
    case Variant::BadMode:
      return fmt::format("unknown mode {}", mode);
  }
  invariant_failed("unknown negentropy error variant");
}

std::string NegentropyError::debug() const {
  switch (variant) {
    case Variant::Truncated:
      return "Truncated";
    case Variant::Overflow:
      return "Overflow";
    case Variant::NotNegentropy:
      return "NotNegentropy";
    case Variant::BadBound:
      return "BadBound";
    case Variant::BadMode:
      return fmt::format("BadMode({})", mode);
  }
  invariant_failed("unknown negentropy error variant");
}

void invariant_failed(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kavro
