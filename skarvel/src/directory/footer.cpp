#include "skarvel/src/directory/footer.h"

#include <zlib.h>

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "skarvel/src/directory/mini_json.h"

namespace skarvel {

namespace {

void put_u32_le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32_le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

IoError json_error(const mini_json::Error& e) {
  return IoError(e.eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, e.to_string());
}

// A record read from an object (members by name, unknown ones skipped, each
// at most once, all required) or from an array of its members in order.
template <size_t N, typename Fill>
std::optional<mini_json::Error> read_record(const mini_json::Value& v, std::string_view name,
                                            const std::string_view (&fields)[N], Fill fill) {
  using mini_json::Value;
  if (v.type == Value::Type::Array) {
    if (v.items.size() != N) {
      const std::string msg = v.items.size() < N
                                  ? fmt::format("invalid length {}, expected struct {} with {} elements",
                                                v.items.size(), name, N)
                                  : "trailing characters";
      return mini_json::Error{msg, v.line, v.column, false};
    }
    for (size_t i = 0; i < N; ++i)
      if (auto e = fill(i, v.items[i])) return e;
    return std::nullopt;
  }
  if (v.type != Value::Type::Object) return mini_json::invalid_type(v, fmt::format("struct {}", name));
  bool seen[N] = {};
  for (size_t m = 0; m < v.keys.size(); ++m) {
    const std::string& key = v.keys[m];
    const Value& member = v.items[m];
    for (size_t i = 0; i < N; ++i) {
      if (key != fields[i]) continue;
      if (seen[i]) return mini_json::Error{fmt::format("duplicate field `{}`", key), member.line, member.column, false};
      seen[i] = true;
      if (auto e = fill(i, member)) return e;
    }
  }
  for (size_t i = 0; i < N; ++i)
    if (!seen[i]) return mini_json::Error{fmt::format("missing field `{}`", fields[i]), v.line, v.column, false};
  return std::nullopt;
}

std::optional<mini_json::Error> read_u32_into(const mini_json::Value& v, uint32_t& out) {
  auto r = mini_json::read_u32(v);
  if (auto* e = std::get_if<mini_json::Error>(&r)) return *e;
  out = std::get<uint32_t>(r);
  return std::nullopt;
}

std::optional<mini_json::Error> read_version(const mini_json::Value& v, Version& out) {
  static constexpr std::string_view kFields[] = {"major", "minor", "patch", "index_format_version"};
  uint32_t* slots[] = {&out.major, &out.minor, &out.patch, &out.index_format_version};
  return read_record(v, "Version", kFields, [&](size_t i, const mini_json::Value& m) { return read_u32_into(m, *slots[i]); });
}

Result<Footer> parse_footer(std::string_view json) {
  auto parsed = mini_json::parse(json);
  if (auto* e = std::get_if<mini_json::Error>(&parsed)) return json_error(*e);
  Footer footer;
  static constexpr std::string_view kFields[] = {"version", "crc"};
  if (auto e = read_record(std::get<mini_json::Value>(parsed), "Footer", kFields,
                           [&](size_t i, const mini_json::Value& m) {
                             return i == 0 ? read_version(m, footer.version) : read_u32_into(m, footer.crc);
                           }))
    return json_error(*e);
  return footer;
}

}  // namespace

std::string Footer::to_json() const {
  return fmt::format(R"({{"version":{{"major":{},"minor":{},"patch":{},"index_format_version":{}}},"crc":{}}})",
                     version.major, version.minor, version.patch, version.index_format_version, crc);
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
  if (json_len > kMaxFooterJsonLen)
    return IoError(IoErrorKind::InvalidData,
                   fmt::format("Footer seems invalid as it suggests a footer len of {}. File is corrupted, or the "
                               "index was created with a different & old version of skarvel.",
                               json_len));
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

Result<size_t> FooterWriter::write(std::span<const uint8_t> bytes) {
  SKARVEL_ASSIGN_OR_RETURN(const size_t n, inner_->write(bytes));
  // Only what the sink accepted belongs to the body.
  crc_ = static_cast<uint32_t>(::crc32_z(crc_, bytes.data(), n));
  return n;
}

Result<void> FooterWriter::flush() { return inner_->flush(); }

Result<void> FooterWriter::terminate() {
  std::unique_ptr<FileSink> inner = std::move(inner_);
  std::string tail = Footer{kEngineVersion, crc_}.to_json();
  const auto json_len = static_cast<uint32_t>(tail.size());
  put_u32_le(tail, json_len);
  put_u32_le(tail, kFooterMagic);
  SKARVEL_TRY(inner->write_all(std::span(reinterpret_cast<const uint8_t*>(tail.data()), tail.size())));
  return inner->terminate();
}

}  // namespace skarvel
