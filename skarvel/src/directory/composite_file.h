// A file of independent sub-files, one per (field, index), back to back and
// followed by a table of their start offsets and the table's length. Readers
// hand each sub-file out as a slice of the one file.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel/src/directory/directory.h"

namespace skarvel {

struct FileAddr {
  uint32_t field = 0;
  uint64_t idx = 0;
  bool operator==(const FileAddr&) const = default;
};

// A ByteSink over the sub-file being written.
class CompositeWrite final : public ByteSink {
 public:
  explicit CompositeWrite(BufferedFileWriter writer) : writer_(std::move(writer)) {}

  // Starts the sub-file (field, 0); everything written until the next
  // registration or close belongs to it.
  CompositeWrite& for_field(uint32_t field) { return for_field_with_idx(field, 0); }
  // REQUIRES: (field, idx) not registered yet; the program stops otherwise.
  CompositeWrite& for_field_with_idx(uint32_t field, uint64_t idx);
  Result<void> write_all(std::span<const uint8_t> bytes);
  Result<void> write(std::span<const uint8_t> bytes) override { return write_all(bytes); }
  Result<void> flush() override { return writer_.flush(); }
  // Bytes written so far, the sub-files' and nothing else.
  uint64_t written() const { return written_; }
  // Writes the table and its length, and terminates the file.
  Result<void> close();

 private:
  BufferedFileWriter writer_;
  uint64_t written_ = 0;
  std::vector<std::pair<FileAddr, uint64_t>> entries_;
};

class CompositeFile {
 public:
  // The whole table is checked here: a slice under 4 bytes, a table past the
  // slice, offsets that decrease or pass the table's start are InvalidData,
  // so no later read leaves the slice.
  static Result<CompositeFile> open(const FileSlice& file);
  static CompositeFile empty() { return CompositeFile(FileSlice::empty(), {}); }

  std::optional<FileSlice> open_read(uint32_t field) const { return open_read_with_idx(field, 0); }
  // The sub-file's bytes, or none when the table has no such entry.
  std::optional<FileSlice> open_read_with_idx(uint32_t field, uint64_t idx) const;

 private:
  struct AddrHash {
    size_t operator()(const FileAddr& a) const { return std::hash<uint64_t>()(a.idx * 0x9E3779B97F4A7C15ULL ^ a.field); }
  };
  using Table = std::unordered_map<FileAddr, std::pair<uint64_t, uint64_t>, AddrHash>;
  CompositeFile(FileSlice data, Table table) : data_(std::move(data)), table_(std::move(table)) {}
  FileSlice data_;
  Table table_;
};

}  // namespace skarvel
