// Client frames from arbitrary bytes: the decoder never crashes, reading the
// stream in any chunking gives the same messages and the same error as reading
// it whole, and the read buffer never holds more than the largest frame, its
// header and the loop's reserve.
//
// Input: byte 0 picks the largest message, bytes 1-4 the sizes of the reads
// (taken in turn), byte 5 how much of the stream came behind the upgrade;
// the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "support/frame_feed.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint64_t largest = uint64_t{data[0]} * data[0];
  const uint8_t reads[4] = {data[1], data[2], data[3], data[4]};
  const std::string_view stream(reinterpret_cast<const char*>(data + 6), size - 6);
  const size_t already = data[5] % 4 == 0 ? stream.size() * data[5] / 256 : 0;

  using kavro::test::feed_frames;
  const auto whole = feed_frames(largest, stream, [] { return size_t{1} << 30; });
  size_t turn = 0;
  const auto chunked = feed_frames(
      largest, stream,
      [&] {
        // Now and then a long read, so that reads span many frames.
        const size_t n = size_t{1} + reads[turn % 4] * (turn % 3 == 0 ? 97u : 1u);
        ++turn;
        return n;
      },
      already);
  require(chunked.events == whole.events);
  require(whole.max_capacity <= kavro::test::frame_buffer_bound(largest));
  require(chunked.max_capacity <= kavro::test::frame_buffer_bound(largest, already));
  for (const auto& e : whole.events) {
    if (e.starts_with("text ")) require(kavro::is_valid_utf8(std::string_view(e).substr(5)));
  }
  return 0;
}
