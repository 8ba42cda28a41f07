/*
 * Keeps a blocked Bloom filter of deletion keys in memory and carries it across restarts in a
 * sparse file. A key is hashed to one block and a few bit positions inside it; adding sets those
 * bits and asking tests them, so a clear bit proves absence while a full match may be chance. A
 * bitmap of touched pages runs alongside the words, letting lookups and saving pass over untouched
 * memory. Loading hands back the `through` number stored with the words, or nothing when the
 * filter has to be rebuilt.
 */
#include "deletions/filter.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/fail_point.h"
#include "base/file_sync.h"
#include "base/paths.h"
#include "base/text.h"
#include "log/log.h"
#include "record/record.h"
#include "tables/tables.h"

namespace kavro {

namespace {

constexpr char kMagic[8] = {'K', 'R', 'R', 'D', 'E', 'L', '0', '2'};
constexpr uint64_t kMapBytes = DeletionFilter::kWords * 8;
constexpr size_t kChunkBytes = DeletionFilter::kChunkWords * 8;
constexpr const char* kTarget = "kavro_relay::store";

static_assert(std::endian::native == std::endian::little, "the filter's file is written in native order");
// probe masks a hash with kBlocks - 1 to get a block number, which reaches all blocks only for a
// power of two.
static_assert((DeletionFilter::kBlocks & (DeletionFilter::kBlocks - 1)) == 0);

// Reads up to n bytes, fewer only at the end of the file; -1 with errno on error.
ssize_t read_full(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// 0 or the errno of the failed write.
int pwrite_full(int fd, const unsigned char* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t r = ::pwrite(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return EIO;
    buf += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return 0;
}

// Owns a descriptor and closes it when the scope ends, early returns included; a negative one,
// from a failed open, is left alone. Copies would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The filter

DeletionFilter::DeletionFilter() {
  // Anonymous pages read as zero until written, so an empty filter costs
  // address space, not memory.
  void* p = ::mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) invariant_failed("could not allocate the deletion filter's 256 MiB");
  words_ = static_cast<uint64_t*>(p);
}

DeletionFilter::~DeletionFilter() { ::munmap(words_, kMapBytes); }

void DeletionFilter::clear() {
  // Dropping the private anonymous pages gives the memory back, and the next read of them sees
  // zeros; if the kernel refuses, the words are zeroed by hand.
  if (::madvise(words_, kMapBytes, MADV_DONTNEED) != 0) std::memset(words_, 0, kMapBytes);
  for (auto& w : pages_) w.store(0, std::memory_order_relaxed);
  keys_.store(0, std::memory_order_relaxed);
}

DeletionFilter::Probe DeletionFilter::probe(std::string_view key) {
  unsigned char d[32];
  sha256(key, d);
  return Probe{load_u64le(d) & (kBlocks - 1), load_u64le(d + 8)};
}

void DeletionFilter::note_page(uint64_t i) {
  const uint64_t page = i / kPageWords;
  std::atomic<uint64_t>& w = pages_[page / 64];
  const uint64_t bit = uint64_t{1} << (page % 64);
  // Read first: once the filter fills, every page is marked and this stays a read.
  if ((w.load(std::memory_order_relaxed) & bit) == 0) w.fetch_or(bit, std::memory_order_relaxed);
}

bool DeletionFilter::page_written(uint64_t i) const {
  const uint64_t page = i / kPageWords;
  return (pages_[page / 64].load(std::memory_order_relaxed) >> (page % 64)) & 1;
}

// Answers from the page marks alone, so true means a page overlapping the range was touched, not
// that a bit in the range is set. With n and first both 0, first + n - 1 would wrap around.
bool DeletionFilter::any_set_in(uint64_t first, uint64_t n) const {
  if (n == 0) return false;
  for (uint64_t page = first / kPageWords; page <= (first + n - 1) / kPageWords; ++page) {
    if (page_written(page * kPageWords)) return true;
  }
  return false;
}

// Each position takes nine bits of p.bits, naming one of the block's 512 bits: a slice of 300 is
// bit 44 of word 4. fetch_or keeps bits that other threads set in the same word at the same time;
// a plain read and write could lose them.
void DeletionFilter::set_bits(const Probe& p) {
  // all_set and save_deletion_filter pass over unmarked pages, so bits set without this mark would
  // be neither found nor saved.
  note_page(p.block * kBlockWords);
  uint64_t* block = words_ + p.block * kBlockWords;
  for (uint64_t i = 0; i < kHashes; ++i) {
    const uint64_t s = (p.bits >> (9 * i)) & 511;
    std::atomic_ref<uint64_t>(block[s >> 6]).fetch_or(uint64_t{1} << (s & 63), std::memory_order_relaxed);
  }
}

bool DeletionFilter::all_set(const Probe& p) const {
  if (!page_written(p.block * kBlockWords)) return false;
  uint64_t* block = words_ + p.block * kBlockWords;
  for (uint64_t i = 0; i < kHashes; ++i) {
    const uint64_t s = (p.bits >> (9 * i)) & 511;
    const uint64_t w = std::atomic_ref<uint64_t>(block[s >> 6]).load(std::memory_order_relaxed);
    if ((w & (uint64_t{1} << (s & 63))) == 0) return false;
  }
  return true;
}

// The count goes up for a repeated key as well, so keys_ is the number of inserts, not of distinct
// keys.
void DeletionFilter::insert(std::string_view key) {
  set_bits(probe(key));
  keys_.fetch_add(1, std::memory_order_relaxed);
}

// Sets the bits as insert does but leaves the key count alone.
void DeletionFilter::mark(std::string_view key) { set_bits(probe(key)); }

// True only when the key was surely not added. Until ready() holds the answer is false, since a
// filter still missing deletions would otherwise report a stored one as absent.
bool DeletionFilter::lacks(std::string_view key) const {
  if (!ready()) return false;
  return !all_set(probe(key));
}

// Tests the bits without asking ready(), so false on a filter still being filled means only that
// the key isn't in yet.
bool DeletionFilter::holds(std::string_view key) const { return all_set(probe(key)); }

uint64_t DeletionFilter::word(uint64_t i) const {
  return std::atomic_ref<uint64_t>(words_[i]).load(std::memory_order_relaxed);
}

// Returns the `through` value of a file taken in whole. A missing file or one of another geometry
// gives nothing and leaves the words as they were; a damaged or unreadable one gives nothing after
// clear(), as part of its words may already be in.
std::optional<uint64_t> DeletionFilter::load(const std::string& path) {
  // Why the file's words can't be taken; the filter is then rebuilt.
  std::string problem;
  {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return std::nullopt;
      problem = Error::from_errno(errno).message();
    } else {
      unsigned char header[kHeaderSize];
      ssize_t n = read_full(fd.get(), header, sizeof header);
      if (n < 0) {
        problem = Error::from_errno(errno).message();
      } else if (static_cast<size_t>(n) < sizeof header) {
        problem = fmt::format("it ends after {} bytes, inside its header", n);
      } else {
        // Another format or geometry: not this filter's file at all.
        if (std::memcmp(header, kMagic, 8) != 0 || load_u64le(header + 8) != kWords * 64 ||
            load_u64le(header + 16) != kHashes)
          return std::nullopt;
        const uint64_t through = load_u64le(header + 24);
        const uint64_t keys = load_u64le(header + 32);
        auto buf = std::make_unique<unsigned char[]>(kChunkBytes);
        for (uint64_t at = 0; at < kWords && problem.empty(); at += kChunkWords) {
          const size_t want = kChunkBytes;  // kWords is a multiple of the chunk
          n = read_full(fd.get(), buf.get(), want);
          if (n < 0) {
            problem = Error::from_errno(errno).message();
          } else if (static_cast<size_t>(n) < want) {
            problem = fmt::format("it ends after {} bytes, {} short of its words", kHeaderSize + at * 8 + n,
                                  kFileSize - (kHeaderSize + at * 8 + n));
          } else {
            for (uint64_t j = 0; j < kChunkWords; ++j) {
              const uint64_t w = load_u64le(buf.get() + 8 * j);
              // Skipping zeros leaves pages without bits unwritten, so a thinly filled filter
              // stays small in memory after loading too.
              if (w == 0) continue;
              note_page(at + j);
              std::atomic_ref<uint64_t>(words_[at + j]).fetch_or(w, std::memory_order_relaxed);
            }
          }
        }
        if (problem.empty()) {
          keys_.store(keys, std::memory_order_relaxed);
          loaded_ = true;
          return through;
        }
      }
    }
  }
  // The filter only spares lookups: a damaged file is dropped and the filter
  // rebuilt from the kinds index rather than keeping the database shut.
  clear();
  KLOG(Warn, kTarget, "not using the deletion filter {}, rebuilding it from the stored deletions: {}", path,
       problem);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Keys

std::vector<std::string> deletion_filter_keys_of(const RecordView& record) {
  // The keys under which a deletion record is entered: one for its author with kind 62, those of
  // its e and a tags with kind 5, none for other kinds. A lookup has to build its key the same way
  // to find the bits.
  std::vector<std::string> keys;
  const uint16_t kind = record.kind();
  if (kind == 62) {
    keys.push_back(author_kind_key(record.pubkey(), 62));
  } else if (kind == 5) {
    // Only tag names of one letter are indexed without being listed.
    for (auto& key : Record::tag_keys({}, record)) {
      if (key.size() > 1 && key[0] == '\x01' && (key[1] == 'e' || key[1] == 'a')) keys.push_back(std::move(key));
    }
  }
  return keys;
}

std::string deletion_filter_mark(std::string_view store_id) {
  std::string key("\xff" "kavro-relay database ");
  key.append(store_id);
  return key;
}

// ---------------------------------------------------------------------------
// Saving

void save_deletion_filter(DeletionFilter& filter, const std::string& path, uint64_t through) {
  const auto start = std::chrono::steady_clock::now();
  // A filter that may lack deletions must never replace a complete file.
  if (!filter.ready()) return;
  // Saves to one path share a temporary name, so they take turns; two at once would write over
  // each other's file.
  std::lock_guard guard(filter.save_lock());
  const std::string tmp = std::filesystem::path(path).replace_extension("tmp").string();

  int err = 0;
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) err = errno;
    if (err == 0) {
      unsigned char header[DeletionFilter::kHeaderSize];
      std::memcpy(header, kMagic, 8);
      store_le(header + 8, DeletionFilter::kWords * 64, 8);
      store_le(header + 16, DeletionFilter::kHashes, 8);
      store_le(header + 24, through, 8);
      store_le(header + 32, filter.keys(), 8);
      err = pwrite_full(fd.get(), header, sizeof header, 0);
    }
    // Gives the file its full length, since load refuses a short one; the stretches skipped below
    // then read as zeros.
    if (err == 0 && ::ftruncate(fd.get(), static_cast<off_t>(DeletionFilter::kFileSize)) != 0) err = errno;
    if (err == 0) {
      auto buf = std::make_unique<unsigned char[]>(kChunkBytes);
      for (uint64_t c = 0; c < DeletionFilter::kWords / DeletionFilter::kChunkWords && err == 0; ++c) {
        // Pages never written are zero: neither read (that would fault them in) nor written.
        if (!filter.any_set_in(c * DeletionFilter::kChunkWords, DeletionFilter::kChunkWords)) continue;
        uint64_t any = 0;
        for (uint64_t j = 0; j < DeletionFilter::kChunkWords; ++j) {
          const uint64_t w = filter.word(c * DeletionFilter::kChunkWords + j);
          store_le(buf.get() + 8 * j, w, 8);
          any |= w;
        }
        // All-zero chunks stay holes of the sparse file.
        if (any != 0) err = pwrite_full(fd.get(), buf.get(), kChunkBytes, DeletionFilter::kHeaderSize + c * kChunkBytes);
      }
    }
    // Synced before the rename, or a crash could leave the new name on a file whose contents never
    // reached the disk.
    if (err == 0) err = fsync_retry(fd.get());
    (void)fail_point("filter.before_rename");
    if (err == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  }
  // The rename is only durable once the directory is synced too.
  if (err == 0) {
    const std::string dir = parent_path(path);
    err = sync_directory(dir.empty() ? "." : dir);
  }
  // A failure up to the rename leaves the previous file in place. The caller isn't told; the log
  // line is the only sign.
  if (err != 0) {
    KLOG(Error, kTarget, "saving the deletion filter failed: {}", Error::from_errno(err).message());
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  KLOG(Debug, kTarget, "saved the deletion filter in {}", duration_text(static_cast<uint64_t>(took.count())));
}

}  // namespace kavro
