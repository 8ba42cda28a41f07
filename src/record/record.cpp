#include "record/record.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "base/base64.h"
#include "base/error.h"
#include "base/text.h"

namespace kavro {

namespace {

constexpr uint8_t kFlagBinary = 0x02;
constexpr uint8_t kFlagAnalysis = 0x04;
constexpr uint8_t kFlagNip04 = 0x08;
constexpr size_t kIvSize = 16;

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Unsigned LEB128 of at most ten bytes; the tenth may only add the 64th bit, so a
// value over 2^64-1 is malformed rather than silently wrapped.
bool read_leb(std::string_view& in, uint64_t& value) {
  if (!in.empty() && byte_at(in, 0) < 0x80) {
    value = byte_at(in, 0);
    in.remove_prefix(1);
    return true;
  }
  const size_t n = in.size() < 10 ? in.size() : 10;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = byte_at(in, i);
    if (i == 9 && b > 1) return false;
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) {
      value = v;
      in.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

void put_leb(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t leb_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Most tag strings are ASCII; check them a word at a time and hand the rest, from the
// first word with a high bit, to the full check.
bool valid_text(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return is_valid_utf8(s.substr(i));
  }
  for (; i < s.size(); ++i) {
    if (static_cast<uint8_t>(s[i]) & 0x80) return is_valid_utf8(s.substr(i));
  }
  return true;
}

// An optional plus sign and decimal digits, below 2^32.
std::optional<uint32_t> parse_expiration(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Digits only ever grow the number; stopping here also keeps it from wrapping.
    if (v > 0xffffffffull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> expiration_of(const TagList& tags) {
  for (const auto& tag : tags) {
    if (tag.size() >= 2 && tag[0] == "expiration") return parse_expiration(tag[1]);
  }
  return std::nullopt;
}

void put_tag_string(std::string& out, std::string_view s) {
  if (is_lower_hex64(s)) {
    out.push_back('\x41');  // 32 stored bytes, flag 1
    hex_decode_into(out, s);
  } else if (auto a = parse_address(s)) {
    put_leb(out, (uint64_t{a->d.size()} + 34) << 1 | 1);
    out.push_back(static_cast<char>(a->kind >> 8));
    out.push_back(static_cast<char>(a->kind & 0xff));
    hex_decode_into(out, a->pubkey_hex);
    out.append(a->d);
  } else {
    put_leb(out, uint64_t{s.size()} << 1);
    out.append(s);
  }
}

// Appends the stored content and gives the flag of its form.
uint8_t put_content(std::string& out, std::string_view content) {
  const size_t start = out.size();
  if (base64_decode_canonical_into(out, content)) return kFlagBinary;
  const size_t sep = content.find("?iv=");
  if (sep != std::string_view::npos) {
    std::string_view iv = content.substr(sep + 4);
    // 16 bytes are exactly 24 digits with two of padding.
    if (iv.size() == 24 && base64_decode_canonical_into(out, content.substr(0, sep))) {
      const size_t mid = out.size();
      if (base64_decode_canonical_into(out, iv) && out.size() - mid == kIvSize) return kFlagNip04;
      out.resize(start);
    }
  }
  out.append(content);
  return 0;
}

}  // namespace

uint32_t RecordView::created_at() const { return load_u32le(bytes.data() + kRecordCreatedAtOffset); }

uint16_t RecordView::kind() const {
  return static_cast<uint16_t>(byte_at(bytes, kRecordKindOffset) | byte_at(bytes, kRecordKindOffset + 1) << 8);
}

// ---- tag iteration ----

RecordTags::RecordTags(std::string_view tags_block) : rest_(tags_block) {
  if (!read_leb(rest_, remaining_)) {
    ended_early_ = !tags_block.empty();
    remaining_ = 0;
    rest_ = {};
  }
}

bool RecordTags::next(TagRef& tag) {
  if (remaining_ == 0) return false;
  uint64_t count;
  if (rest_.empty() || !read_leb(rest_, count)) {
    ended_early_ = true;
    remaining_ = 0;
    rest_ = {};
    return false;
  }
  --remaining_;
  const char* begin = rest_.data();
  bool cut = false;
  // Every string takes at least its header byte, so this ends within the block even
  // for a damaged count.
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view probe = rest_;
    uint64_t header;
    if (!read_leb(probe, header) || (header >> 1) > probe.size()) {
      cut = true;
      break;
    }
    probe.remove_prefix(static_cast<size_t>(header >> 1));
    rest_ = probe;
  }
  tag.bytes = std::string_view(begin, static_cast<size_t>(rest_.data() - begin));
  tag.count = count;
  if (cut) {
    // Past a broken string nothing can be framed; the tag keeps what was readable.
    ended_early_ = true;
    remaining_ = 0;
    rest_ = {};
  }
  return true;
}

std::optional<TagValue> TagValues::next() {
  if (remaining_ == 0) return std::nullopt;
  uint64_t header;
  if (!read_leb(rest_, header) || (header >> 1) > rest_.size()) {
    remaining_ = 0;
    return std::nullopt;
  }
  const auto len = static_cast<size_t>(header >> 1);
  const std::string_view s = rest_.substr(0, len);
  rest_.remove_prefix(len);
  --remaining_;
  if (!(header & 1)) {
    if (valid_text(s)) return TagValue::text(s);
  } else if (len == 32) {
    return TagValue::hex32(reinterpret_cast<const uint8_t*>(s.data()));
  } else if (len >= 34) {
    const std::string_view d = s.substr(34);
    if (valid_text(d)) {
      const auto kind = static_cast<uint16_t>(byte_at(s, 0) << 8 | byte_at(s, 1));
      return TagValue::address(kind, reinterpret_cast<const uint8_t*>(s.data()) + 2, d);
    }
  }
  remaining_ = 0;
  return std::nullopt;
}

// ---- encoding and decoding ----

namespace Record {

std::string_view content_text(const RecordView& view) {
  if (view.content_form != ContentForm::Text || !is_valid_utf8(view.content)) return {};
  return view.content;
}

Bytes encode(const Event& event, AnalysisWord analysis) {
  if (event.id.size() != 64 || event.pubkey.size() != 64 || event.sig.size() != 128) {
    invariant_failed("validated hex");
  }
  Bytes out;
  out.reserve(event.content.size() + 40 * event.tags.size() + 143);

  const std::optional<uint32_t> expiration = expiration_of(event.tags);
  const uint8_t sentiment_class = static_cast<uint8_t>(analysis >> 24);
  const bool has_language = analysis & 1;
  const bool has_analysis = has_language || sentiment_class != 255;
  uint8_t flags = (expiration ? kRecordFlagExpiration : 0) | (has_analysis ? kFlagAnalysis : 0);

  out.push_back(static_cast<char>(flags));  // the content form is added once known
  hex_decode_into(out, event.id);
  hex_decode_into(out, event.pubkey);
  hex_decode_into(out, event.sig);
  append_le(out, static_cast<uint32_t>(event.created_at), 4);
  append_le(out, event.kind, 2);
  if (expiration) append_le(out, *expiration, 4);
  if (has_analysis) {
    out.push_back(has_language ? static_cast<char>(analysis >> 8 & 0xff) : '\0');
    out.push_back(has_language ? static_cast<char>(analysis >> 16 & 0xff) : '\0');
    out.push_back(static_cast<char>(static_cast<uint8_t>(sentiment_class + 1)));  // 255 wraps to 0
  }

  // The block goes in place after one byte kept for its length; only a block of 128
  // bytes or more moves, and it moves before the content is written.
  const size_t length_at = out.size();
  out.push_back('\0');
  put_leb(out, event.tags.size());
  for (const auto& tag : event.tags) {
    put_leb(out, tag.size());
    for (const auto& s : tag) put_tag_string(out, s);
  }
  const size_t block_size = out.size() - length_at - 1;
  const size_t width = leb_size(block_size);
  if (width > 1) out.insert(length_at, width - 1, '\0');
  std::string leb;
  put_leb(leb, block_size);
  std::memcpy(out.data() + length_at, leb.data(), width);

  flags |= put_content(out, event.content);
  out[0] = static_cast<char>(flags);
  return out;
}

std::optional<RecordView> decode_header(std::string_view bytes) {
  if (bytes.size() < kRecordFixedSize) return std::nullopt;
  RecordView v;
  v.bytes = bytes;
  v.flags = byte_at(bytes, 0);
  size_t at = kRecordFixedSize;
  if (v.flags & kRecordFlagExpiration) {
    if (bytes.size() < at + 4) return std::nullopt;
    v.has_expiration = true;
    v.expiration = load_u32le(bytes.data() + at);
    at += 4;
  }
  if (v.flags & kFlagAnalysis) {
    if (bytes.size() < at + 3) return std::nullopt;
    v.language = {bytes[at], bytes[at + 1]};
    v.has_language = bytes[at] != '\0';
    const uint8_t s = byte_at(bytes, at + 2);
    if (s >= 1 && s <= 3) v.sentiment = static_cast<uint8_t>(s - 1);
    at += 3;
  }
  std::string_view rest = bytes.substr(at);
  uint64_t block_size;
  if (!read_leb(rest, block_size) || block_size > rest.size()) return std::nullopt;
  v.tags_block = rest.substr(0, static_cast<size_t>(block_size));
  const std::string_view content = rest.substr(static_cast<size_t>(block_size));
  if (v.flags & kFlagBinary) {
    v.content_form = ContentForm::Binary;
    v.content = content;
  } else if (v.flags & kFlagNip04) {
    if (content.size() < kIvSize) return std::nullopt;
    v.content_form = ContentForm::Nip04;
    v.content = content.substr(0, content.size() - kIvSize);
    v.iv = content.substr(content.size() - kIvSize);
  } else {
    v.content = content;
  }
  return v;
}

std::optional<Event> to_event(const RecordView& view) {
  Event e;
  e.id = to_hex(view.id(), 32);
  e.pubkey = to_hex(view.pubkey(), 32);
  e.sig = to_hex(view.sig(), 64);
  e.created_at = view.created_at();
  e.kind = view.kind();

  // Every declared tag and string must be there and the block must end with the last
  // tag: a partial tag list would be a different event.
  const std::string_view block = view.tags_block;
  if (!block.empty()) {
    std::string_view rest = block;
    uint64_t count;
    if (!read_leb(rest, count)) return std::nullopt;
    const char* end = rest.data();
    e.tags.reserve(static_cast<size_t>(std::min<uint64_t>(count, rest.size())));
    RecordTags tags(block);
    TagRef tag;
    uint64_t seen = 0;
    while (tags.next(tag)) {
      ++seen;
      auto& strings = e.tags.emplace_back();
      strings.reserve(static_cast<size_t>(std::min<uint64_t>(tag.count, tag.bytes.size())));
      TagValues values(tag);
      for (uint64_t i = 0; i < tag.count; ++i) {
        auto value = values.next();
        if (!value) return std::nullopt;
        strings.push_back(value->to_text());
      }
      end = tag.bytes.data() + tag.bytes.size();
    }
    if (seen != count || end != block.data() + block.size()) return std::nullopt;
  }

  Content::write_text(view, e.content);
  return e;
}

}  // namespace Record

std::string kind_text_of_record(std::string_view record) {
  std::optional<RecordView> view = Record::decode_header(record);
  return view ? std::to_string(view->kind()) : std::string("?");
}

// ---- reading tags by name ----

namespace Tags {

namespace {
// The string at `index` (1 is the value after the name) of the first tag named `name`
// that has one; tags of that name that are shorter, or malformed there, are passed over.
std::optional<TagValue> value_at(std::string_view tags_block, std::string_view name, int index) {
  RecordTags tags(tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues strings(tag);
    auto first = strings.next();
    if (!first || !first->is_text() || first->text() != name) continue;
    std::optional<TagValue> value;
    for (int i = 0; i < index; ++i)
      if (!(value = strings.next())) break;
    if (value) return value;
  }
  return std::nullopt;
}
}  // namespace

std::optional<TagValue> first_value(std::string_view tags_block, std::string_view name) {
  return value_at(tags_block, name, 1);
}

std::optional<TagValue> second_value_of(std::string_view tags_block, std::string_view name) {
  return value_at(tags_block, name, 2);
}

}  // namespace Tags

namespace Content {

void write_text(const RecordView& view, std::string& out) {
  switch (view.content_form) {
    case ContentForm::Text:
      out.append(view.content);
      break;
    case ContentForm::Binary:
      base64_encode_into(out, view.content);
      break;
    case ContentForm::Nip04:
      base64_encode_into(out, view.content);
      out.append("?iv=");
      base64_encode_into(out, view.iv);
      break;
  }
}

}  // namespace Content

bool any_p_tag_key(const RecordView& view, absl::FunctionRef<bool(const uint8_t*)> f) {
  RecordTags tags(view.tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    auto name = values.next();
    if (!name || !name->is_text() || name->text() != "p") continue;
    auto value = values.next();
    if (value && value->form() == TagValue::Form::Hex32 && f(value->bytes())) return true;
  }
  return false;
}

}  // namespace kavro
