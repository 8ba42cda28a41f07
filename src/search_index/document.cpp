/*
 * Turns a record into the document the index stores, or into none when neither its text nor its
 * names hold a letter or digit. The text goes in as a plain string, while names are cut here into
 * word prefixes and added as ready tokens. Facet keys lose their trailing kind before they are
 * added as bytes.
 */
#include "search_index/document.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "facets/facets.h"
#include "search/text.h"
#include "search_index/search_index.h"
#include <skarvel/tokenizer.h>

namespace kavro {

namespace {

// The values come from a record that decoded and fields of the search
// schema: the engine refusing one is a fault of this code.
void added(const skarvel::Result<void>& r) {
  if (!r.ok()) invariant_failed("a search document's value fits its field");
}

}  // namespace

// Prefixes end after whole characters: words are UTF-8.
std::vector<skarvel::Token> SearchDocument::name_tokens(std::string_view names) {
  std::vector<skarvel::Token> tokens;
  const std::vector<std::string> words = tokenize_words(names);
  for (size_t position = 0; position < words.size(); ++position) {
    const std::string& word = words[position];
    size_t prefixes = 0;
    // The cap counts characters, not bytes; a word longer than the cap yields no token for its
    // whole self.
    for (size_t end = 1; end <= word.size() && prefixes < kMaxNamePrefixChars; ++end) {
      // A continuation byte at `end` means the cut would split a character: a two-byte letter
      // followed by "a" skips end 1 and gives prefixes of 2 and 3 bytes.
      if (end < word.size() && (static_cast<uint8_t>(word[end]) & 0xC0) == 0x80) continue;
      skarvel::Token& token = tokens.emplace_back();
      token.offset_from = token.offset_to = 0;
      // Prefixes of one word share its position, so the next word stays one step away however many
      // there are.
      token.position = position;
      token.text.assign(word, 0, end);
      token.position_length = 1;
      ++prefixes;
    }
  }
  return tokens;
}

std::optional<std::string_view> SearchDocument::facet_value(std::string_view key) {
  if (key.size() < 2) return std::nullopt;
  // Byte 1 holds the length of what follows: 3 there makes a 5-byte value. Without the cast, a
  // length above 127 could turn negative.
  const size_t length = 2 + static_cast<uint8_t>(key[1]);
  if (key.size() < length) return std::nullopt;
  return key.substr(0, length);
}

std::optional<skarvel::IndexDocument> SearchDocument::from_record(const SearchIndex& index, uint64_t seq,
                                                                  const RecordView& record) {
  const uint16_t kind = record.kind();
  // The binary search relies on excluded_kinds being sorted ascending.
  const bool excluded = std::binary_search(index.excluded_kinds.begin(), index.excluded_kinds.end(), kind);
  const std::string text = excluded ? std::string() : Record::search_text(record);
  const std::string names = Record::names_text(record);
  if (!skarvel::has_alphanumeric(text) && !skarvel::has_alphanumeric(names)) return std::nullopt;

  const SearchFields& f = index.fields;
  skarvel::IndexDocument doc;
  added(doc.add_u64(f.seq, seq));
  added(doc.add_u64(f.kind, kind));
  added(doc.add_bytes(f.pubkey, std::span<const uint8_t>(record.pubkey(), 32)));
  added(doc.add_u64(f.created_at, record.created_at()));
  // Even empty (an excluded kind with names): every document has its text.
  added(doc.add_text(f.text, text));
  if (!names.empty()) added(doc.add_pre_tokenized(f.names, names, name_tokens(names)));
  for (const std::string& key : Record::facet_values(record, index.tag_names)) {
    const std::optional<std::string_view> value = SearchDocument::facet_value(key);
    // Exactly two bytes must remain after the value: a 5-byte value needs a 7-byte key.
    if (!value || value->size() + 2 != key.size()) invariant_failed("a facet key is a facet value and a kind");
    const auto* bytes = reinterpret_cast<const uint8_t*>(value->data());
    added(doc.add_bytes(f.facets, std::span<const uint8_t>(bytes, value->size())));
  }
  return doc;
}

}  // namespace kavro
