/*
 * Turns errors into text: errno values into messages, chains of causes into a log line or a report
 * of several lines, and negentropy failures into their display and debug forms. Both renderings of
 * a chain walk the same vector of messages, outermost first. A broken invariant is not returned as
 * an error: its text goes to stderr and the process aborts.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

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

std::string Error::one_line() const {
  std::string out;
  // The separator depends on the text so far, so an empty outermost message leaves no leading ":
  // ".
  for (const std::string& m : messages_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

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
        // Causes count from 0, right-aligned in five columns: messages_[1] starts with "    0: ",
        // seven characters, the width of the indent passed below.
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

namespace {
struct NegentropyTexts {
  const char* debug;
  const char* display;
};
// By variant, from Truncated on.
constexpr NegentropyTexts kNegentropyTexts[] = {
    {"Truncated", "message ends early"},
    {"Overflow", "number too big"},
    {"NotNegentropy", "not a negentropy message"},
    {"BadBound", "bound longer than an id"},
    {"BadMode", "unknown mode"},
};

const NegentropyTexts& texts_of(NegentropyError::Variant v) {
  // Truncated is 1 and takes index 0. A variant of 0 wraps round to the largest size_t, so the one
  // bounds check catches it too.
  const size_t i = static_cast<size_t>(v) - 1;
  if (i >= std::size(kNegentropyTexts)) invariant_failed("unknown negentropy error variant");
  return kNegentropyTexts[i];
}
}  // namespace

std::string NegentropyError::display() const {
  const char* text = texts_of(variant).display;
  return variant == Variant::BadMode ? fmt::format("{} {}", text, mode) : text;
}

std::string NegentropyError::debug() const {
  const char* name = texts_of(variant).debug;
  return variant == Variant::BadMode ? fmt::format("{}({})", name, mode) : name;
}

void invariant_failed(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kavro
