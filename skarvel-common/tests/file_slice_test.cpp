/*
 * Checks byte ranges at two levels: OwnedBytes, a view that shares its buffer, and FileSlice, a
 * range over a FileHandle that is read on request. Both offer two ways to cut: slice and split
 * stop the process on a bad range, while try_slice and the range reads return InvalidData. Offsets
 * count from the start of the slice in hand, not from the file.
 */
#include "skarvel-common/file_slice.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace skarvel {
namespace {

// Each byte equals its own offset, so an expected value in the tests below also tells which
// position was read. This holds up to 256 bytes, after which the values wrap.
std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// EXPECT_TRUE records a failure but carries on, so the early return is needed to keep a failed
// result from being dereferenced.
std::vector<uint8_t> bytes_of(const Result<OwnedBytes>& r) {
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  return {r->as_slice().begin(), r->as_slice().end()};
}

TEST(OwnedBytes, SlicesShareTheBufferAndCopyNothing) {
  const OwnedBytes all(iota_bytes(20));
  const OwnedBytes mid = all.slice(5, 9);
  EXPECT_EQ(mid.len(), 4u);
  EXPECT_EQ(mid.data(), all.data() + 5);
  auto [head, tail] = all.split(3);
  EXPECT_EQ(head.len(), 3u);
  EXPECT_EQ(tail[0], 3);
  // The copy has its own start, so advancing it leaves the view it came from alone. Advancing by
  // the full length is allowed and gives an empty view.
  OwnedBytes rest = all;
  rest.advance(20);
  EXPECT_TRUE(rest.is_empty());
  EXPECT_TRUE(OwnedBytes::empty().is_empty());
}

TEST(OwnedBytes, RangesReadFromAFileAreCheckedNotStopped) {
  const OwnedBytes all(iota_bytes(10));
  EXPECT_EQ(all.try_slice(2, 10)->len(), 8u);
  // An empty range at the very end is valid; only an end past the length or a start after the end
  // is refused.
  EXPECT_EQ(all.try_slice(10, 10)->len(), 0u);
  EXPECT_TRUE(all.try_slice(2, 11).error().is_io(IoErrorKind::InvalidData));
  EXPECT_TRUE(all.try_slice(5, 4).error().is_io(IoErrorKind::InvalidData));
}

TEST(OwnedBytes, OutlivesTheViewItWasMadeFrom) {
  OwnedBytes kept;
  {
    const OwnedBytes all(iota_bytes(100));
    kept = all.slice(90, 100);
  }
  // The view it was cut from is gone by now, but the slice keeps the shared buffer alive. Index 9
  // of 90..100 is byte 99.
  EXPECT_EQ(kept[9], 99);
}

TEST(OwnedBytes, DebugShowsTheFirstTenBytesAndTheLength) {
  EXPECT_EQ(OwnedBytes(iota_bytes(12)).debug(), "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=12)");
  EXPECT_EQ(OwnedBytes::empty().debug(), "OwnedBytes([], len=0)");
}

TEST(OwnedBytesDeathTest, BadRangesStop) {
  const OwnedBytes all(iota_bytes(4));
  EXPECT_DEATH(all.slice(3, 2), "out of range");
  EXPECT_DEATH(all.slice(0, 5), "out of range");
  EXPECT_DEATH(all.split(5), "mid > len");
  OwnedBytes b = all;
  EXPECT_DEATH(b.advance(5), "mid > len");
}

TEST(FileSlice, SlicesAndSplitsAtTheEdges) {
  const FileSlice s(OwnedBytes(iota_bytes(10)));
  auto [all, none] = s.split(10);
  EXPECT_EQ(all.len(), 10u);
  EXPECT_EQ(none.len(), 0u);
  auto [none2, all2] = s.split(0);
  EXPECT_EQ(none2.len(), 0u);
  EXPECT_EQ(all2.len(), 10u);
  // Ranges nest relative to their parent: 1..4 inside 2..8 is 3..6 of the file.
  const FileSlice inner = s.slice(2, 8).slice(1, 4);
  EXPECT_EQ(bytes_of(inner.read_bytes()), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(bytes_of(s.slice_from_end(2).read_bytes()), (std::vector<uint8_t>{8, 9}));
  EXPECT_EQ(bytes_of(s.slice_from(7).slice_to(1).read_bytes()), (std::vector<uint8_t>{7}));
}

TEST(FileSlice, ReadBytesRangeOfTheWholeEqualsReadBytes) {
  const FileSlice s = FileSlice(OwnedBytes(iota_bytes(10))).slice(3, 9);
  EXPECT_EQ(bytes_of(s.read_bytes_range(0, s.len())), bytes_of(s.read_bytes()));
  EXPECT_EQ(bytes_of(s.read_bytes_range(2, 4)), (std::vector<uint8_t>{5, 6}));
}

TEST(FileSlice, RangesOutsideTheSliceAreInvalidDataNotAStop) {
  const FileSlice s = FileSlice(OwnedBytes(iota_bytes(10))).slice(3, 9);
  struct Range {
    size_t from, to;
  };
  // The slice has 6 bytes, so 7 is out of range even though the file goes on to 10. The largest
  // size_t catches a check made after adding the slice's start: adding 3 to it would wrap round to
  // 2.
  for (const Range r : {Range{0, 7}, Range{4, 3}, Range{7, 7}, Range{~size_t{0}, 2}, Range{2, ~size_t{0}}}) {
    const Result<OwnedBytes> read = s.read_bytes_range(r.from, r.to);
    ASSERT_FALSE(read.ok()) << r.from << ".." << r.to;
    EXPECT_TRUE(read.error().is_io(IoErrorKind::InvalidData));
    EXPECT_FALSE(s.try_slice(r.from, r.to).ok());
  }
  EXPECT_EQ(s.try_slice(6, 6)->len(), 0u);
}

TEST(FileSlice, ASliceServesAsAHandleOfItsOwnBytes) {
  // The new slice sees the five bytes 4..9 as a complete file, so its offset 1 is byte 5, and a
  // read of 0..6 fails although the buffer below has more.
  const FileSlice inner(FileSlice(OwnedBytes(iota_bytes(10))).slice(4, 9).as_handle());
  EXPECT_EQ(inner.len(), 5u);
  EXPECT_EQ(bytes_of(inner.slice(1, 3).read_bytes()), (std::vector<uint8_t>{5, 6}));
  EXPECT_FALSE(inner.as_handle()->read_bytes(0, 6).ok());
}

TEST(FileSlice, DebugOfAnEmptySlice) {
  EXPECT_EQ(FileSlice::empty().debug(), "FileSlice(OwnedBytes([], len=0), 0..0)");
}

TEST(FileSliceDeathTest, ComputedRangesOutsideTheSliceStop) {
  const FileSlice s = FileSlice(OwnedBytes(iota_bytes(10))).slice(2, 6);
  // The slice is 4 long, and each call breaks a different check. An empty range does not excuse a
  // start beyond the end, as 5..5 shows.
  EXPECT_DEATH(s.slice(5, 5), "start <= orig_range.end");
  EXPECT_DEATH(s.slice(3, 2), "end >= start");
  EXPECT_DEATH(s.slice(1, 5), "end <= orig_range.end");
}

// A handle whose reads fail: the slice passes the error on unchanged.
class FailingHandle final : public FileHandle {
 public:
  // A length of 8 lets the slice 1..3 be made, so the error below can come only from the read.
  size_t len() const override { return 8; }
  std::string debug() const override { return "FailingHandle"; }
  Result<OwnedBytes> read_bytes(size_t, size_t) const override {
    return SkarvelError::io(IoErrorKind::PermissionDenied, "denied");
  }
};

TEST(FileSlice, PassesTheHandlesErrorOn) {
  const FileSlice s(std::make_shared<const FailingHandle>());
  const Result<OwnedBytes> r = s.slice(1, 3).read_bytes();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_io(IoErrorKind::PermissionDenied));
  EXPECT_EQ(s.slice(1, 3).debug(), "FileSlice(FailingHandle, 1..3)");
}

}  // namespace
}  // namespace skarvel
