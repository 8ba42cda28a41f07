#include "skarvel-sstable/delta.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "skarvel-common/vint.h"

namespace skarvel::sstable {

Result<void> CountingWriter::write(std::span<const uint8_t> bytes) {
  written_ += bytes.size();
  if (buf_.size() + bytes.size() > kBufferSize) {
    if (!buf_.empty()) {
      SKARVEL_TRY(inner_->write(buf_));
      buf_.clear();
    }
    if (bytes.size() >= kBufferSize) return inner_->write(bytes);
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> CountingWriter::flush() {
  if (!buf_.empty()) {
    SKARVEL_TRY(inner_->write(buf_));
    buf_.clear();
  }
  return inner_->flush();
}

size_t append_key(std::string_view previous, std::string_view key, std::vector<uint8_t>& out) {
  const size_t limit = std::min(previous.size(), key.size());
  size_t keep = 0;
  while (keep < limit && previous[keep] == key[keep]) ++keep;
  const size_t add = key.size() - keep;
  if (keep < 16 && add < 16) {
    out.push_back(static_cast<uint8_t>(keep | add << 4));
  } else {
    out.push_back(1);
    Leb128::serialize_into_vec(keep, out);
    Leb128::serialize_into_vec(add, out);
  }
  out.insert(out.end(), key.begin() + static_cast<ptrdiff_t>(keep), key.end());
  return keep;
}

namespace {

struct KeyHeader {
  uint64_t keep;
  uint64_t add;
};

Result<KeyHeader> read_header(ByteReader& reader, uint64_t previous_len) {
  SKARVEL_ASSIGN_OR_RETURN(const uint8_t header, reader.read_u8());
  KeyHeader h{uint64_t{header} & 0x0F, uint64_t{header} >> 4};
  if (header == 1) {
    SKARVEL_ASSIGN_OR_RETURN(h.keep, Leb128::deserialize(reader));
    SKARVEL_ASSIGN_OR_RETURN(h.add, Leb128::deserialize(reader));
  }
  if (h.keep > previous_len) {
    return SkarvelError::invalid_data(
        fmt::format("sstable block: a key keeps {} bytes of a previous key of {}", h.keep, previous_len));
  }
  return h;
}

}  // namespace

Result<void> read_key(ByteReader& reader, std::string& key) {
  // Most headers are one byte, and most suffixes lie well inside the block.
  const std::span<const uint8_t> rest = reader.rest();
  if (!rest.empty() && rest[0] != 1) {
    const size_t keep = rest[0] & 0x0F;
    const size_t add = rest[0] >> 4;
    if (keep <= key.size() && add < rest.size()) {
      key.resize(keep);
      key.append(reinterpret_cast<const char*>(rest.data() + 1), add);
      reader.consume(1 + add);
      return {};
    }
  }
  SKARVEL_ASSIGN_OR_RETURN(const KeyHeader h, read_header(reader, key.size()));
  SKARVEL_ASSIGN_OR_RETURN(const auto suffix, reader.read_bytes(h.add));
  key.resize(h.keep);
  key.append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
  return {};
}

Result<std::optional<uint64_t>> find_key(ByteReader& reader, std::string_view target) {
  // matched: the length of the prefix the previous key shares with target,
  // which the previous key is below. A key keeping more than that is below
  // target too; one keeping less is above it; only one keeping exactly that
  // much is compared, from there.
  size_t matched = 0;
  uint64_t previous_len = 0;
  for (uint64_t pos = 0; !reader.empty(); ++pos) {
    SKARVEL_ASSIGN_OR_RETURN(const KeyHeader h, read_header(reader, previous_len));
    const uint64_t keep = h.keep;
    const uint64_t add = h.add;
    SKARVEL_ASSIGN_OR_RETURN(const auto suffix, reader.read_bytes(add));
    previous_len = keep + add;
    if (keep > matched) continue;
    if (keep < matched) return std::optional<uint64_t>();
    size_t i = 0;
    while (i < add && matched + i < target.size() && suffix[i] == static_cast<uint8_t>(target[matched + i])) ++i;
    matched += i;
    if (i == add) {
      if (matched == target.size()) return std::optional<uint64_t>(pos);
      continue;  // a proper prefix of target
    }
    if (matched == target.size() || suffix[i] > static_cast<uint8_t>(target[matched])) {
      return std::optional<uint64_t>();
    }
  }
  return std::optional<uint64_t>();
}

namespace {

Result<void> write_raw_block(uint8_t compression, std::span<const uint8_t> payload, fst::ByteSink& out) {
  const uint32_t len = static_cast<uint32_t>(payload.size() + 1);
  uint8_t head[5];
  std::memcpy(head, &len, 4);
  head[4] = compression;
  SKARVEL_TRY(out.write(head));
  return out.write(payload);
}

}  // namespace

Result<void> write_block(std::span<const uint8_t> content, fst::ByteSink& out) {
  // The length word holds 1 + the payload.
  if (content.size() >= UINT32_MAX) {
    return SkarvelError::io(IoErrorKind::InvalidInput,
                            fmt::format("sstable block of {} bytes is too long for its length word", content.size()));
  }
  if (content.size() <= kCompressionThreshold || content.size() > kMaxBlockPayload) {
    return write_raw_block(0, content, out);
  }
  std::vector<uint8_t> compressed(ZSTD_compressBound(content.size()));
  const size_t z = ZSTD_compress(compressed.data(), compressed.size(), content.data(), content.size(), kZstdLevel);
  if (ZSTD_isError(z)) {
    return SkarvelError::io(IoErrorKind::Other, fmt::format("zstd compression failed: {}", ZSTD_getErrorName(z)));
  }
  if (z >= content.size()) return write_raw_block(0, content, out);
  return write_raw_block(1, std::span(compressed.data(), z), out);
}

}  // namespace skarvel::sstable
