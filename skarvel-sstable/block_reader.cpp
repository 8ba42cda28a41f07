#include "skarvel-sstable/block_reader.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "skarvel-sstable/delta.h"

namespace skarvel::sstable {
namespace {

SkarvelError zstd_error(size_t code) {
  return SkarvelError::invalid_data(fmt::format("zstd decompression failed: {}", ZSTD_getErrorName(code)));
}

SkarvelError zstd_error(ZSTD_ErrorCode code) {
  return SkarvelError::invalid_data(fmt::format("zstd decompression failed: {}", ZSTD_getErrorString(code)));
}

SkarvelError too_large(unsigned long long size) {
  return SkarvelError::invalid_data(
      fmt::format("zstd frame of {} bytes is larger than a block may be ({} bytes)", size, kMaxBlockPayload));
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// One decompression context per thread: making one costs more than
// decoding a block, and a lookup decodes one block. A one-shot decode
// starts its frame afresh; only streaming sets parameters and leaves a
// session behind, so it resets the context when it is done.
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  SKARVEL_CHECK(ctx != nullptr, "zstd: could not create a decompression context");
  return ctx.get();
}

// A frame that declares no size: decoded a piece at a time, never past the cap.
Result<void> decompress_streaming(std::span<const uint8_t> frame, std::vector<uint8_t>& out) {
  ZSTD_DCtx* ctx = thread_dctx();
  struct ResetWhenDone {
    ZSTD_DCtx* ctx;
    ~ResetWhenDone() { ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters); }
  } reset{ctx};
  // The window too stays within the cap.
  const size_t set = ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, 26);
  if (ZSTD_isError(set)) return zstd_error(set);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t produced = 0;
  out.resize(std::min<size_t>(kMaxBlockPayload, 64 * 1024));
  while (true) {
    if (produced == out.size()) {
      if (out.size() == kMaxBlockPayload) {
        // Full at the cap: one more byte of output means the frame passes it.
        uint8_t probe;
        ZSTD_outBuffer extra{&probe, 1, 0};
        const size_t r = ZSTD_decompressStream(ctx, &extra, &in);
        if (ZSTD_isError(r)) return zstd_error(r);
        if (extra.pos != 0) return too_large(kMaxBlockPayload + 1);
        if (r == 0) break;
        if (in.pos == in.size) return zstd_error(ZSTD_error_srcSize_wrong);
        continue;
      }
      out.resize(std::min(kMaxBlockPayload, out.size() * 2));
    }
    ZSTD_outBuffer dst{out.data(), out.size(), produced};
    const size_t r = ZSTD_decompressStream(ctx, &dst, &in);
    if (ZSTD_isError(r)) return zstd_error(r);
    produced = dst.pos;
    if (r == 0) break;  // the frame is complete
    if (in.pos == in.size && dst.pos < dst.size) return zstd_error(ZSTD_error_srcSize_wrong);
  }
  if (in.pos != in.size) return SkarvelError::invalid_data("zstd decompression failed: bytes after the frame");
  out.resize(produced);
  return {};
}

}  // namespace

Result<void> decompress_frame(std::span<const uint8_t> frame, std::vector<uint8_t>& out) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return zstd_error(ZSTD_error_prefix_unknown);
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return decompress_streaming(frame, out);
  if (declared > kMaxBlockPayload) return too_large(declared);
  out.resize(declared);
  const size_t n = ZSTD_decompressDCtx(thread_dctx(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return zstd_error(n);
  out.resize(n);
  return {};
}

Result<bool> read_block_at(std::span<const uint8_t> bytes, size_t& pos, std::vector<uint8_t>& buffer,
                           std::span<const uint8_t>& payload) {
  const size_t remaining = bytes.size() - pos;
  if (remaining == 0) return false;
  if (remaining < 4) return SkarvelError::unexpected_eof("failed to read block_len");
  uint32_t len;
  std::memcpy(&len, bytes.data() + pos, 4);
  if (len <= 1) {
    // The terminator: nothing after it is a block.
    pos = bytes.size();
    return false;
  }
  if (remaining - 4 < len) {
    pos += 4;
    return SkarvelError::unexpected_eof("failed to read block content");
  }
  const uint8_t compression = bytes[pos + 4];
  const std::span<const uint8_t> body = bytes.subspan(pos + 5, len - 1);
  pos += 4 + size_t{len};
  if (compression == 1) {
    SKARVEL_TRY(decompress_frame(body, buffer));
    payload = buffer;
  } else {
    payload = body;
  }
  return true;
}

}  // namespace skarvel::sstable
