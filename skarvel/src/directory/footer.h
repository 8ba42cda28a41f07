// The footer that ends every file the index writes through its managed
// directory: compact JSON {"version":{...},"crc":N}, then its length J and
// the magic 1337, each a little-endian u32. The CRC-32 (zlib's) covers the
// body; readers don't verify it, they find the footer from the end, check
// its format version and cut it off.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel/src/directory/directory.h"

namespace skarvel {

// The version every footer this engine writes records.
inline constexpr Version kEngineVersion{0, 26, 2, 7};
// The oldest index format this engine reads.
inline constexpr uint32_t kOldestIndexFormatVersion = 4;
inline constexpr uint32_t kFooterMagic = 1337;
inline constexpr uint32_t kMaxFooterJsonLen = 50000;

struct Footer {
  Version version;
  uint32_t crc = 0;

  // The compact JSON record.
  std::string to_json() const;
  // The footer and the body before it. Checks, in this order: a file of at
  // least 4 and at least 8 bytes, the magic, J <= 50000, a file as long as
  // the footer says, then the JSON. Every failure is an IoError.
  static Result<std::pair<Footer, FileSlice>> split_from_file(const FileSlice& file);
  // IndexMismatch unless index_format_version is 4 to 7.
  std::optional<Incompatibility> check_format_version() const;
};

// The sink that checksums everything written through it and, when
// terminated, appends the footer and terminates the sink beneath.
class FooterWriter final : public FileSink {
 public:
  explicit FooterWriter(std::unique_ptr<FileSink> inner);
  Result<size_t> write(std::span<const uint8_t> bytes) override;
  Result<void> flush() override;
  Result<void> terminate() override;

 private:
  std::unique_ptr<FileSink> inner_;
  uint32_t crc_;
};

}  // namespace skarvel
