// The events' headers file: a fixed 72-byte header (id, created_at,
// expiration, pubkey) per sequence number, so that readers needing only those
// fields skip the record. Slot 0 ties the file to its database; slot seq sits
// at seq * 72. An accelerator only: every reader falls back to the record when
// there is no file, the slot lies beyond it or the slot reads as empty.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/writer_thread.h"

namespace kavro {

class Environments;
struct Tables;

inline constexpr uint64_t kHeaderSize = 72;
// The file grows in these steps and is always a multiple of them long.
inline constexpr uint64_t kHeadersGrowStep = uint64_t{64} << 20;
// Never grown past this; it is also the length of the mapping.
inline constexpr uint64_t kHeadersMaxSize = uint64_t{64} << 30;
// The highest seq whose slot fits (954,437,175).
inline constexpr uint64_t kLastHeaderSeq = kHeadersMaxSize / kHeaderSize - 1;
inline constexpr std::string_view kHeadersMagic = "kavrohdr";
inline constexpr std::string_view kHeadersFileName = "headers";

struct Header {
  std::array<uint8_t, 32> id{};
  uint32_t created_at = 0;
  // 0: the event has none; an expiration of 0 is kept as 1.
  uint32_t expiration = 0;
  std::array<uint8_t, 32> pubkey{};

  // The header of an encoded record: none for a record shorter than its fixed
  // part, or than its expiration when its flags say it carries one.
  static std::optional<Header> of_record(std::string_view record);

  // The slot bytes: id, created_at LE, expiration LE, pubkey.
  std::array<char, kHeaderSize> encode() const;
  static Header decode(const char* slot);

  bool operator==(const Header&) const = default;
};

class HeadersFile {
 public:
  // Takes `fd`; `map` is the 64 GiB mapping (writable files only, else null).
  HeadersFile(std::string path, int fd, char* map, uint64_t size, bool writable);
  ~HeadersFile();
  HeadersFile(const HeadersFile&) = delete;
  HeadersFile& operator=(const HeadersFile&) = delete;

  // Lengthens the file in 64 MiB steps when the slot lies past it; seq 0 and
  // slots past 64 GiB are skipped with success.
  Status write(uint64_t seq, const Header& header) REQUIRES(writer_thread);
  // Any thread. None for seq 0, a slot beyond the file, or an empty slot or
  // one being written right now.
  std::optional<Header> read(uint64_t seq) const;
  // Empties a slot within the file; never lengthens it.
  void clear(uint64_t seq) REQUIRES(writer_thread);
  // Makes what was written durable (writable files only).
  Status flush();

  // The file length as this process last knew it.
  uint64_t size() const { return size_.load(std::memory_order_acquire); }
  bool writable() const { return writable_; }
  const std::string& path() const { return path_; }

 private:
  std::optional<Header> read_mapped(uint64_t seq) const;
  std::optional<Header> read_file(uint64_t seq) const;

  std::string path_;
  int fd_;
  char* map_;
  mutable std::atomic<uint64_t> size_;
  // Held while the file grows, so that one caller at a time lengthens it;
  // size_ changes under it and is read without it. It guards no field.
  Mutex grow_lock_;
  bool writable_;
};

struct OpenedHeaders {
  std::shared_ptr<HeadersFile> file;
  // The existing file matched the database and was kept.
  bool reused = false;
};

// Opens `dir`/headers, tied to the database by meta "headers_id" (made when
// missing, on a writable open). Writable: a file that doesn't match is
// recreated empty. Read-only: none when there is no id, no file or no match,
// and the file is left alone.
Result<std::optional<OpenedHeaders>> open_headers(Environments& envs, const Tables& tables,
                                                  const std::string& dir, bool writable);

}  // namespace kavro
