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

// The keys of a keys part one after another, as headers and suffixes,
// without rebuilding them. A lookup reads a few hundred headers for each
// key it rebuilds or compares, so the common forms are decoded in line.
class KeyWalk {
 public:
  explicit KeyWalk(ByteReader& reader)
      : reader_(reader), begin_(reader.rest().data()), p_(begin_), end_(begin_ + reader.rest().size()) {}

  bool done() const { return p_ == end_; }
  // Moves to the next key, REQUIRES: !done(), in two steps so that the
  // common step stays in line with its caller's loop:
  //   if (!walk.next_common()) SKARVEL_TRY(walk.next_any());
  // next_common() takes the forms nearly every key has and answers false,
  // having moved nothing, for any other; next_any() takes every form, and
  // gives InvalidData or UnexpectedEof for a header or suffix past the
  // block or a keep past the previous key.
  bool next_common() {
    uint64_t keep = *p_ & 0x0F;
    uint64_t add = *p_ >> 4;
    uint64_t header = 1;
    if (*p_ == 1) {
      // The long form with one-byte LEB128s: keys of 16 to 127 bytes.
      if (end_ - p_ < 3 || p_[1] >= 0x80 || p_[2] >= 0x80) return false;
      keep = p_[1];
      add = p_[2];
      header = 3;
    }
    if (keep > previous_len_ || add > static_cast<uint64_t>(end_ - p_) - header) return false;
    set(keep, add, p_ + header);
    return true;
  }
  [[gnu::noinline]] Result<void> next_any() {
    ByteReader header(std::span(p_, end_));
    SKARVEL_ASSIGN_OR_RETURN(const KeyHeader h, read_header(header, previous_len_));
    // A suffix past the block: the reader's own error for it.
    SKARVEL_ASSIGN_OR_RETURN(const auto suffix, header.read_bytes(h.add));
    set(h.keep, h.add, suffix.data());
    return {};
  }

  // The current key: the first keep() bytes of the previous key, then suffix().
  uint64_t keep() const { return keep_; }
  uint64_t add() const { return add_; }
  const uint8_t* suffix() const { return suffix_; }
  // Moves the reader past the keys walked.
  void finish() { reader_.consume(static_cast<size_t>(p_ - begin_)); }

 private:
  void set(uint64_t keep, uint64_t add, const uint8_t* suffix) {
    keep_ = keep;
    add_ = add;
    suffix_ = suffix;
    p_ = suffix + add;
    previous_len_ = keep + add;
  }

  ByteReader& reader_;
  const uint8_t* const begin_;
  const uint8_t* p_;
  const uint8_t* const end_;
  uint64_t previous_len_ = 0;
  uint64_t keep_ = 0;
  uint64_t add_ = 0;
  const uint8_t* suffix_ = nullptr;
};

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

Result<KeySeek> seek_key(ByteReader& reader, std::string_view target) {
  // matched: the length of the prefix the previous key shares with target,
  // which the previous key is below. A key keeping more than that is below
  // target too; one keeping less is above it; only one keeping exactly that
  // much is compared, from there.
  const auto* const want = reinterpret_cast<const uint8_t*>(target.data());
  const size_t want_len = target.size();
  KeyWalk walk(reader);
  const auto done = [&](uint64_t pos, bool exact) -> Result<KeySeek> {
    walk.finish();
    return KeySeek{pos, exact};
  };
  size_t matched = 0;
  uint64_t pos = 0;
  for (; !walk.done(); ++pos) {
    if (!walk.next_common()) [[unlikely]] SKARVEL_TRY(walk.next_any());
    const uint64_t keep = walk.keep();
    if (keep > matched) continue;
    if (keep < matched) return done(pos, false);
    const uint64_t add = walk.add();
    const uint8_t* const suffix = walk.suffix();
    size_t i = 0;
    while (i < add && matched + i < want_len && suffix[i] == want[matched + i]) ++i;
    matched += i;
    if (i == add) {
      if (matched == want_len) return done(pos, true);
      continue;  // a proper prefix of target
    }
    if (matched == want_len || suffix[i] > want[matched]) return done(pos, false);
  }
  return done(pos, false);
}

Result<std::optional<uint64_t>> find_key(ByteReader& reader, std::string_view target) {
  SKARVEL_ASSIGN_OR_RETURN(const KeySeek seek, seek_key(reader, target));
  return seek.exact ? std::optional<uint64_t>(seek.pos) : std::nullopt;
}

Result<bool> key_at(ByteReader& reader, uint64_t pos, std::string& key) {
  // Each key's suffix lands at its keep; `key` only grows on the way, so
  // the bytes a later key keeps are still there.
  KeyWalk walk(reader);
  key.clear();
  uint64_t len = 0;
  for (uint64_t i = 0; i <= pos; ++i) {
    if (walk.done()) return false;
    if (!walk.next_common()) [[unlikely]] SKARVEL_TRY(walk.next_any());
    len = walk.keep() + walk.add();
    if (len > key.size()) key.resize(len);
    std::memcpy(key.data() + walk.keep(), walk.suffix(), walk.add());
  }
  walk.finish();
  key.resize(len);
  return true;
}

namespace {

Result<void> write_raw_block(uint8_t compression, std::span<const uint8_t> payload, ByteSink& out) {
  const uint32_t len = static_cast<uint32_t>(payload.size() + 1);
  uint8_t head[5];
  std::memcpy(head, &len, 4);
  head[4] = compression;
  SKARVEL_TRY(out.write(head));
  return out.write(payload);
}

}  // namespace

Result<void> write_block(std::span<const uint8_t> content, ByteSink& out) {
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
