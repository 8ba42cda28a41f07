// The deletion filter: a blocked Bloom filter over the index keys that stored
// deletions (kind 5) and requests to vanish (kind 62) carry. When it shows a
// key was never added, a deletion check may skip its LMDB lookup; a "maybe"
// always falls through to LMDB, so the filter changes what a check costs,
// never what it answers. It is saved beside the database in "deletions.bloom"
// with the sequence number up to which it is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace kavro {

// The filter's file, in the database directory.
inline constexpr std::string_view kDeletionFilterFileName = "deletions.bloom";

struct RecordView;

class DeletionFilter {
 public:
  static constexpr uint64_t kWords = uint64_t{1} << 25;  // 2^31 bits, 256 MiB
  static constexpr uint64_t kBlockWords = 8;             // 512 bits, one cache line
  static constexpr uint64_t kBlocks = kWords / kBlockWords;
  static constexpr uint64_t kHashes = 7;
  static constexpr uint64_t kHeaderSize = 40;
  static constexpr uint64_t kChunkWords = 8192;  // 64 KiB of file
  static constexpr uint64_t kFileSize = kHeaderSize + 8 * kWords;

  // Empty and not ready. The words are one mapping made at once; pages are
  // only backed once bits land in them, 4 KiB at a time.
  DeletionFilter();
  ~DeletionFilter();
  DeletionFilter(const DeletionFilter&) = delete;
  DeletionFilter& operator=(const DeletionFilter&) = delete;

  // ORs the words of the file at `path` in and takes its key count; only
  // right after construction, before the filter is shared. The file's
  // through value, or none: no file, another format or geometry, or a file
  // that can't be read whole. An unreadable or short file is logged and
  // leaves the filter empty: it is rebuilt from the stored deletions rather
  // than trusted, and never keeps the database from opening. Holes of the
  // file are not read, and zero words back no page.
  std::optional<uint64_t> load(const std::string& path);
  // Whether load or take_file took a file's words.
  bool loaded() const { return loaded_.load(std::memory_order_acquire); }

  // Opens the file at `path` and checks its header and size as load does,
  // keeping it open for take_file, so that opening a store reads 40 bytes of
  // it rather than faulting in a page for each of its pages with bits: its
  // through value, or none as load gives it (and then no file is kept). Only
  // right after construction, before the filter is shared.
  std::optional<uint64_t> open_file(const std::string& path) EXCLUDES(file_mu_);
  // Whether open_file kept a file that take_file hasn't taken yet.
  bool has_file() const EXCLUDES(file_mu_);
  enum class Taken {
    no_file,     // open_file kept none
    taken,       // its words and its key count are in
    foreign,     // its words lack the mark: nothing of it is in
    unreadable,  // it failed to read whole: its key count is not in
  };
  // ORs the words of the file open_file kept into the filter, adds its key
  // count to the keys counted meanwhile and closes it; only when the file's
  // words hold `mark` (the database's; empty: any file), which is read from
  // the file before any word goes in. Other threads may insert meanwhile, and
  // their bits stay. Words ORed in before a read failed are the same
  // database's words as saved, so they only ever make a key a "maybe"; the
  // catch-up then starts from 1. Logs a file it can't read. Once per file: a later
  // or concurrent call waits for the take to end and gets its answer.
  Taken take_file(std::string_view mark) EXCLUDES(file_mu_);

  // Sets the key's bits and counts it. Any thread.
  void insert(std::string_view key);
  // True only once ready and when at least one of the key's bits is clear,
  // that is when the key was certainly never added. Any thread, no lock.
  bool lacks(std::string_view key) const;
  // All of the key's bits are set, ready or not.
  bool holds(std::string_view key) const;
  // Sets the key's bits without counting it (the database's mark).
  void mark(std::string_view key);

  bool ready() const { return ready_.load(std::memory_order_acquire); }
  void set_ready() { ready_.store(true, std::memory_order_release); }
  // Keys added, a key added twice counted twice (loaded files included).
  uint64_t keys() const { return keys_.load(std::memory_order_relaxed); }
  // One save at a time.
  Mutex& save_lock() RETURN_CAPABILITY(save_lock_) { return save_lock_; }

  // Word i as another thread may be setting bits in it.
  uint64_t word(uint64_t i) const;
  // False when no bit was ever set among the words [first, first + n): they
  // are all zero, and reading them would only fault in untouched pages.
  bool any_set_in(uint64_t first, uint64_t n) const;
  // The words' mapping, for tests that ask the kernel which of its pages are backed.
  const void* mapping_for_test() const { return words_; }

 private:
  struct Probe {
    uint64_t block;
    uint64_t bits;  // seven 9-bit offsets within the block, lowest first
  };
  static Probe probe(std::string_view key);
  void set_bits(const Probe& p);
  bool all_set(const Probe& p) const;
  // Back to all zero; before the filter is shared.
  void clear();
  // Marks the page holding word i as having bits; before any of them is set.
  void note_page(uint64_t i);
  bool page_written(uint64_t i) const;
  // ORs in the words of the open file `fd`, whose header and size were
  // checked, reading only what isn't a hole; why it couldn't, or empty.
  std::string take_words(int fd);
  // Whether the words of the open file `fd` hold every bit of `key`, read
  // from its block alone; none when that block can't be read.
  static std::optional<bool> file_holds(int fd, std::string_view key);

  // One bit per 4 KiB page of words: set once any word of the page may be
  // non-zero. A probe whose page was never written answers from here, so a
  // sparse filter's checks touch 8 KiB instead of faulting in its pages.
  static constexpr uint64_t kPageWords = 512;
  static constexpr uint64_t kPages = kWords / kPageWords;
  std::atomic<uint64_t> pages_[kPages / 64] = {};
  uint64_t* words_ = nullptr;
  std::atomic<uint64_t> keys_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> loaded_{false};
  // Held by save_deletion_filter for a whole save; it guards no field.
  Mutex save_lock_;
  // The file open_file kept (-1: none), its path and key count, and what
  // take_file found once it ran.
  mutable Mutex file_mu_;
  int file_fd_ GUARDED_BY(file_mu_) = -1;
  std::string file_path_ GUARDED_BY(file_mu_);
  uint64_t file_keys_ GUARDED_BY(file_mu_) = 0;
  std::optional<Taken> taken_ GUARDED_BY(file_mu_);
};

// The keys a stored event adds: for kind 62 its author_kinds key (pubkey and
// 0x00 0x3E), for kind 5 its "e" and "a" tags keys, for other kinds none.
std::vector<std::string> deletion_filter_keys_of(const RecordView& record);

// The key a database's 16-byte store id marks its filter with. A loaded file
// whose words lack it was saved by another database. No deletion check asks
// about it: it begins with 0xFF, which no tags key does, and is not 34 bytes
// long as a vanish key is.
std::string deletion_filter_mark(std::string_view store_id);

// Writes the filter to `path` through a temporary file beside it, with
// `through` (the next sequence number read before the save) as the bound of
// what it holds. Writes nothing while the filter is not ready. Logs its own
// outcome.
void save_deletion_filter(DeletionFilter& filter, const std::string& path, uint64_t through);

}  // namespace kavro
