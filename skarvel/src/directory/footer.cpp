/*
 * Turns a body written through a sink into a body plus trailer, and takes such a file apart again
 * from its last bytes. On the way out, FooterWriter passes bytes to the sink beneath while keeping
 * a running CRC, and its terminate serializes that CRC with the engine's version behind the body.
 * On the way in, split_from_file reads the fixed 8-byte tail first, since only that tells where
 * the JSON starts, then parses the JSON and returns the rest as a slice. The format version is a
 * separate check: splitting succeeds for a version outside the readable range, so a caller has to
 * ask check_format_version itself.
 */
#include "skarvel/src/directory/footer.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

#include <fmt/format.h>

#include "skarvel-common/json.h"

namespace skarvel {

namespace {

// Appends the low byte first whatever the host's byte order: 1337 (0x539) becomes 39 05 00 00.
void put_u32_le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Needs four readable bytes at p. Each byte is widened to unsigned before its shift, as a promoted
// int would shift a high top byte into the sign bit.
uint32_t get_u32_le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// "... at line L column C"; a text that ended early is an UnexpectedEof.
IoError json_error(const JsonError& e) {
  // The kind hangs on the parser's wording: if that prefix changes, truncated JSON is reported as
  // InvalidData.
  const bool eof = e.message.starts_with("EOF while parsing");
  return IoError(eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData,
                 fmt::format("{} at line {} column {}", e.message, e.pos.line, e.pos.column));
}

// The pointer must not be null, so callers test the result of require first. On failure `out`
// keeps its old value.
bool read_u32(const JsonValue* v, uint32_t& out, JsonError& error) {
  uint64_t u = 0;
  if (!json_read_uint(*v, UINT32_MAX, "u32", u, error)) return false;
  out = static_cast<uint32_t>(u);
  return true;
}

// A record of u32 members, all required: an object (by name, unknown ones
// skipped, each at most once) or an array of them in order.
bool read_u32_record(const JsonValue& v, std::vector<std::string_view> names, std::string_view expecting,
                     std::span<uint32_t* const> slots, JsonError& error) {
  const std::optional<JsonRecord> r = JsonRecord::open(v, std::move(names), expecting, error);
  if (!r) return false;
  // Slot i receives the member called names[i], so both lists must keep the same order. A failure
  // midway leaves the earlier slots already written; parse_footer then drops its whole Footer.
  for (size_t i = 0; i < slots.size(); ++i) {
    const JsonValue* m = r->require(i, error);
    if (m == nullptr || !read_u32(m, *slots[i], error)) return false;
  }
  return true;
}

Result<Footer> parse_footer(std::string_view json) {
  // The record holds numbers only; any byte that is not UTF-8 is damage.
  if (!is_valid_utf8(json)) return IoError(IoErrorKind::InvalidData, "invalid unicode code point");
  JsonError error;
  const std::optional<JsonValue> v = parse_json(json, error);
  if (!v) return json_error(error);
  const std::optional<JsonRecord> r = JsonRecord::open(*v, {"version", "crc"}, "struct Footer", error);
  if (!r) return json_error(error);
  Footer footer;
  const JsonValue* version = r->require(0, error);
  if (version == nullptr) return json_error(error);
  uint32_t* const parts[] = {&footer.version.major, &footer.version.minor, &footer.version.patch,
                             &footer.version.index_format_version};
  if (!read_u32_record(*version, {"major", "minor", "patch", "index_format_version"}, "struct Version", parts, error))
    return json_error(error);
  const JsonValue* crc = r->require(1, error);
  if (crc == nullptr || !read_u32(crc, footer.crc, error)) return json_error(error);
  return footer;
}

}  // namespace

std::string Footer::to_json() const {
  JsonValue v = JsonValue::object();
  v.set("major", JsonValue::uint(version.major));
  v.set("minor", JsonValue::uint(version.minor));
  v.set("patch", JsonValue::uint(version.patch));
  v.set("index_format_version", JsonValue::uint(version.index_format_version));
  JsonValue footer = JsonValue::object();
  footer.set("version", std::move(v));
  footer.set("crc", JsonValue::uint(crc));
  return write_json_compact(footer);
}

Result<std::pair<Footer, FileSlice>> Footer::split_from_file(const FileSlice& file) {
  const size_t len = file.len();
  if (len < 4)
    return IoError(IoErrorKind::UnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", len));
  if (len < 8) return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes fixed, file.read_bytes_range(len - 8, len));
  const uint32_t json_len = get_u32_le(fixed.data());
  const uint32_t magic = get_u32_le(fixed.data() + 4);
  if (magic != kFooterMagic)
    return IoError(IoErrorKind::InvalidData,
                   "Footer magic byte mismatch. File corrupted or index was created using old an skarvel version "
                   "which is not supported anymore. Please use skarvel 0.15 or above to recreate the index.");
  // Tested before the JSON is read, so a damaged length cannot ask for a read of up to 4 GiB.
  if (json_len > kMaxFooterJsonLen)
    return IoError(IoErrorKind::InvalidData,
                   fmt::format("Footer seems invalid as it suggests a footer len of {}. File is corrupted, or the "
                               "index was created with a different & old version of skarvel.",
                               json_len));
  // With json_len 80 in a file of 1088 bytes, footer_len is 88: the JSON is bytes 1000 to 1079 and
  // the body the first 1000. The length test that follows keeps the subtractions below from
  // wrapping.
  const size_t footer_len = size_t{json_len} + 8;
  if (len < footer_len)
    return IoError(IoErrorKind::UnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).", footer_len));
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes json, file.read_bytes_range(len - footer_len, len - 8));
  SKARVEL_ASSIGN_OR_RETURN(Footer footer,
                           parse_footer({reinterpret_cast<const char*>(json.data()), json.len()}));
  return std::pair{footer, file.slice_to(len - footer_len)};
}

std::optional<Incompatibility> Footer::check_format_version() const {
  if (version.index_format_version >= kOldestIndexFormatVersion &&
      version.index_format_version <= kEngineVersion.index_format_version)
    return std::nullopt;
  return Incompatibility::index_mismatch(kEngineVersion, version);
}

FooterWriter::FooterWriter(std::unique_ptr<FileSink> inner)
    : inner_(std::move(inner)), crc_(static_cast<uint32_t>(::crc32(0L, Z_NULL, 0))) {}

// After a short write the checksum advances by the accepted part only: if 60 of 100 bytes are
// taken, the other 40 are counted when the caller offers them again. A failed write leaves it
// unchanged.
Result<size_t> FooterWriter::write(std::span<const uint8_t> bytes) {
  SKARVEL_ASSIGN_OR_RETURN(const size_t n, inner_->write(bytes));
  // Only what the sink accepted belongs to the body.
  crc_ = static_cast<uint32_t>(::crc32_z(crc_, bytes.data(), n));
  return n;
}

Result<void> FooterWriter::flush() { return inner_->flush(); }

// Must be the last call, made once: it moves the sink out, leaving inner_ null for any later
// write, flush or terminate. The tail goes straight to the inner sink and so stays out of the CRC.
// If appending it fails, the sink is destroyed without being terminated.
Result<void> FooterWriter::terminate() {
  std::unique_ptr<FileSink> inner = std::move(inner_);
  std::string tail = Footer{kEngineVersion, crc_}.to_json();
  // Taken before the two integers are appended, because the length counts the JSON alone. An empty
  // body has CRC 0 and a JSON of 77 bytes, making a file of 85.
  const auto json_len = static_cast<uint32_t>(tail.size());
  put_u32_le(tail, json_len);
  put_u32_le(tail, kFooterMagic);
  SKARVEL_TRY(inner->write_all(std::span(reinterpret_cast<const uint8_t*>(tail.data()), tail.size())));
  return inner->terminate();
}

}  // namespace skarvel
