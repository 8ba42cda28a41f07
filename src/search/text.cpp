#include "search/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "facets/facets.h"
#include "json/json.h"

namespace kavro {

namespace {

constexpr size_t kNamesTextLimit = 512;
// Binary content is searched only while its base64 stays under 32 characters.
constexpr size_t kBinarySearchMaxBytes = 21;
constexpr size_t kMaxFields = 5;

using FieldNames = std::array<std::string_view, kMaxFields>;

constexpr FieldNames kSearchFieldsProfile = {"name", "display_name", "about", "nip05", "website"};
constexpr FieldNames kSearchFieldsOther = {"name", "about", "description", "display_name"};
constexpr FieldNames kNamesFieldsProfile = {"name", "display_name", "nip05"};
constexpr FieldNames kNamesFieldsOther = {"name"};

constexpr std::string_view kSearchTags[] = {"alt", "name", "title", "about", "summary", "subject", "location", "description"};
constexpr std::string_view kNamesTags[] = {"d", "name", "title", "subject"};

// The string fields of a JSON-object content, in the order of `names`.
struct Fields {
  std::array<std::optional<std::string_view>, kMaxFields> value;
  std::array<std::string, kMaxFields> unescaped;  // backs a value that had escapes
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Fills `out` when the text is a whole JSON object; a key given twice keeps its last value.
bool read_object_fields(std::string_view text, const FieldNames& names, Fields& out) {
  const size_t first = std::find_if_not(text.begin(), text.end(), is_json_space) - text.begin();
  if (first == text.size() || text[first] != '{') return false;
  json::Reader reader(text);
  if (!reader.begin_object()) return false;
  std::string key_scratch, value_scratch;
  std::string_view key;
  for (;;) {
    auto more = reader.next_key(key, key_scratch);
    if (!more) return false;
    if (!*more) break;
    const auto slot = std::find(names.begin(), names.end(), key);
    if (slot == names.end() || slot->empty()) {
      if (!reader.skip_value()) return false;
      continue;
    }
    auto type = reader.peek();
    if (!type) return false;
    const size_t i = static_cast<size_t>(slot - names.begin());
    if (*type != json::Type::String) {
      if (!reader.skip_value()) return false;
      out.value[i].reset();
      continue;
    }
    auto value = reader.read_string(value_scratch);
    if (!value) return false;
    if (value->data() == value_scratch.data()) {  // unescaped into the scratch text
      out.unescaped[i].assign(*value);
      out.value[i] = out.unescaped[i];
    } else {
      out.value[i] = *value;
    }
  }
  return static_cast<bool>(reader.finish());
}

// Parts joined by a line feed: one goes before a part when the text is not empty.
void add_part(std::string& out, std::string_view part) {
  if (!out.empty()) out.push_back('\n');
  out.append(part);
}

// The first value of every tag whose name is one of `names`, both Text, as a part.
template <size_t N>
void add_tag_parts(std::string& out, const RecordView& view, const std::string_view (&names)[N]) {
  RecordTags tags(view.tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    auto name = values.next();
    if (!name || !name->is_text() || std::find(std::begin(names), std::end(names), name->text()) == std::end(names))
      continue;
    auto value = values.next();
    if (value && value->is_text()) add_part(out, value->text());
  }
}

void add_words_part(std::string& out, const RecordView& view, std::string_view text) {
  std::vector<std::string_view> imeta_urls;
  for_each_imeta(view, [&](ImetaEntries& entries) {
    std::string_view key, value;
    while (entries.next(key, value))
      if (key == "url" && !value.empty()) imeta_urls.push_back(value);
  });
  bool first = true;
  for_each_word(text, [&](std::string_view word) {
    if (media_kind_of_url(word)) return;
    if (std::find(imeta_urls.begin(), imeta_urls.end(), word) != imeta_urls.end()) return;
    if (first) {
      if (!out.empty()) out.push_back('\n');
      first = false;
    } else {
      out.push_back(' ');
    }
    out.append(word);
  });
}

}  // namespace

bool lower_ascii(std::string_view text, char* out) {
  constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    if (x & kHigh) return false;
    // A byte's high bit set where it is at least 'A', and where it is past 'Z'.
    const uint64_t from_a = x + (0x80 - 'A') * kOnes, past_z = x + (0x80 - 'Z' - 1) * kOnes;
    x |= ((from_a & ~past_z) & kHigh) >> 2;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return false;
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return true;
}

namespace Record {

std::string search_text(const RecordView& view) {
  std::string out;
  const std::string_view text = content_text(view);
  const bool profile = view.kind() == 0;
  Fields fields;
  if (read_object_fields(text, profile ? kSearchFieldsProfile : kSearchFieldsOther, fields)) {
    for (const auto& v : fields.value)
      if (v) add_part(out, *v);
  } else if (profile || view.content_form == ContentForm::Nip04) {
    // A profile is searched by its fields only; encrypted content not at all.
  } else if (view.content_form == ContentForm::Binary) {
    if (view.content.size() <= kBinarySearchMaxBytes) {
      std::string base64;
      Content::write_text(view, base64);
      add_part(out, base64);
    }
  } else {
    add_words_part(out, view, text);
  }
  add_tag_parts(out, view, kSearchTags);
  return out;
}

bool search_text_may_hold(const RecordView& view, const std::vector<std::string>& terms) {
  if (terms.empty()) return true;
  // The lower-cased sources one after another, a line feed after each.
  thread_local std::string sources;
  sources.clear();
  // False when the part isn't ASCII: then nothing is told.
  const auto add = [](std::string_view part) {
    const size_t at = sources.size();
    sources.resize(at + part.size() + 1);
    char* out = sources.data() + at;
    if (!lower_ascii(part, out)) return false;
    out[part.size()] = '\n';
    return true;
  };
  switch (view.content_form) {
    case ContentForm::Binary: return true;  // searched as base64
    case ContentForm::Nip04: break;         // not searched
    case ContentForm::Text: {
      const std::string_view text = view.content;
      const size_t first = std::find_if_not(text.begin(), text.end(), is_json_space) - text.begin();
      // A JSON object's fields may hold escapes: only the built text tells.
      if (first < text.size() && text[first] == '{') return true;
      if (view.kind() != 0 && !add(text)) return true;
      break;
    }
  }
  RecordTags tags(view.tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    auto name = values.next();
    if (!name || !name->is_text() ||
        std::find(std::begin(kSearchTags), std::end(kSearchTags), name->text()) == std::end(kSearchTags))
      continue;
    auto value = values.next();
    if (value && value->is_text() && !add(value->text())) return true;
  }
  return std::all_of(terms.begin(), terms.end(),
                     [](const std::string& term) { return sources.find(term) != std::string::npos; });
}

std::string names_text(const RecordView& view) {
  std::string out;
  Fields fields;
  if (read_object_fields(content_text(view), view.kind() == 0 ? kNamesFieldsProfile : kNamesFieldsOther, fields)) {
    for (const auto& v : fields.value)
      if (v) add_part(out, *v);
  }
  add_tag_parts(out, view, kNamesTags);
  if (out.size() > kNamesTextLimit) {
    size_t cut = kNamesTextLimit;
    while (cut > 0 && (static_cast<uint8_t>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace Record

NostrTokenStream::NostrTokenStream(std::string_view text, size_t limit) : inner_(text), limit_(limit) {}

void NostrTokenStream::reset(std::string_view text) {
  inner_ = skarvel::SimpleTokenStream(text);
  token_.reset();
}

bool NostrTokenStream::advance() {
  do {
    if (!inner_.advance(token_)) return false;
  } while (token_.text.size() >= limit_);  // dropped, but its position is counted
  std::string& text = token_.text;
  if (skarvel::is_ascii(text)) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return true;
  }
  skarvel::LowerCaser::to_lowercase_into(text, scratch_a_);
  std::swap(text, scratch_a_);
  if (!skarvel::is_ascii(text)) {
    skarvel::fold_to_ascii_into(text, scratch_b_);
    std::swap(text, scratch_b_);
  }
  return true;
}

void NostrTokenStream::process(const std::function<void(const skarvel::Token&)>& sink) {
  while (advance()) sink(token_);
}

namespace {

// Each thread's analyzer, so that tokenizing a text allocates only its results.
struct ThreadAnalyzer {
  NostrTokenStream stream{std::string_view()};
  bool busy = false;
};

thread_local ThreadAnalyzer t_analyzer;

template <typename F>
void with_analyzer(std::string_view text, F&& f) {
  if (t_analyzer.busy) {  // called again from inside a sink
    NostrTokenStream own(text);
    f(own);
    return;
  }
  struct Release {
    ~Release() { t_analyzer.busy = false; }
  } release;
  t_analyzer.busy = true;
  t_analyzer.stream.reset(text);
  f(t_analyzer.stream);
}

}  // namespace

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> words;
  with_analyzer(text, [&](NostrTokenStream& stream) {
    while (stream.advance()) words.push_back(stream.token().text);
  });
  return words;
}

void for_each_token(std::string_view text, const std::function<bool(std::string_view)>& sink) {
  with_analyzer(text, [&](NostrTokenStream& stream) {
    while (stream.advance())
      if (!sink(stream.token().text)) return;
  });
}

}  // namespace kavro
