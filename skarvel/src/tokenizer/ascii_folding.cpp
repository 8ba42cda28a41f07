// The ASCII folding table and the filter that applies it to token text.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <skarvel/tokenizer.h>
#include "skarvel/src/tokenizer/utf8.h"

namespace skarvel {

namespace {

struct Folding {
  char32_t code_point;
  char ascii[4];  // 1 to 4 characters, NUL-padded
};

constexpr Folding kTable[] = {
#include "skarvel/src/tokenizer/ascii_folding_table.inc"
};

// Demands strictly rising code points, so a duplicate fails the build as well as a misplaced
// entry.
constexpr bool sorted_table() {
  for (size_t i = 1; i < std::size(kTable); ++i)
    if (kTable[i - 1].code_point >= kTable[i].code_point) return false;
  return true;
}
static_assert(sorted_table(), "the folding table is searched by bisection");

}  // namespace

std::optional<std::string_view> ascii_folding(char32_t c) {
  if (c < kTable[0].code_point || c > std::end(kTable)[-1].code_point) return std::nullopt;
  const Folding* it = std::lower_bound(std::begin(kTable), std::end(kTable), c,
                                       [](const Folding& f, char32_t v) { return f.code_point < v; });
  if (it == std::end(kTable) || it->code_point != c) return std::nullopt;
  // Bounded by the array's size, because a four-character replacement leaves no NUL to stop at.
  // The view points into the static table and outlives the call.
  return std::string_view(it->ascii, strnlen(it->ascii, sizeof it->ascii));
}

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    // The mask holds the top bit of each of the eight bytes, so byte order doesn't matter. A
    // 13-byte text takes one word here and five single bytes below.
    if (word & 0x8080808080808080ull) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) & 0x80) return false;
  return true;
}

// The output is cleared before the text is read, so text must not view into it.
void fold_to_ascii_into(std::string_view text, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = utf8::next(text, i);
    // ASCII, invalid input and characters without a folding reach the append below, which copies
    // their original bytes.
    if (c >= 0x80 && c != utf8::kInvalid) {
      if (auto folded = ascii_folding(c)) {
        out.append(*folded);
        continue;
      }
    }
    out.append(text.substr(start, i - start));
  }
}

}  // namespace skarvel
