#include "deletion/filter/filter.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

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
static_assert((DeletionFilter::kBlocks & (DeletionFilter::kBlocks - 1)) == 0);

// Reads up to n bytes at `offset`, fewer only at the end of the file; -1 with errno on error.
ssize_t pread_full(int fd, unsigned char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::string short_file_text(uint64_t size) {
  return fmt::format("it ends after {} bytes, {} short of its words", size, DeletionFilter::kFileSize - size);
}

// A stretch [first, end) of the file's words that may hold data, both ends on
// word boundaries (a word the stretch cuts is read whole: its part in the hole
// reads as zero).
struct Extent {
  uint64_t first;
  uint64_t end;
};

off_t seek(int fd, uint64_t at, int whence) {
  if (int err = fail_point("filter.seek"); err != 0) {
    errno = err;
    return -1;
  }
  return ::lseek(fd, static_cast<off_t>(at), whence);
}

// The first stretch at or after `at` (a word boundary) that isn't a hole, or
// none when only holes are left. Holes read as zeros, so skipping them changes
// no bit and spares reading (and zero-filling the page cache for) most of a
// sparse file. Where holes can't be told apart, the rest is one stretch.
std::optional<Extent> next_data(int fd, uint64_t at) {
  constexpr uint64_t kWordsBegin = DeletionFilter::kHeaderSize;
  constexpr uint64_t kWordsEnd = DeletionFilter::kFileSize;
  const off_t data = seek(fd, at, SEEK_DATA);
  if (data < 0) {
    // ENXIO: nothing but a hole up to the end (the size was checked, so `at`
    // lies inside the file). Any other failure (a file system without
    // SEEK_DATA says EINVAL) leaves the reads to decide.
    if (errno == ENXIO) return std::nullopt;
    return Extent{at, kWordsEnd};
  }
  if (static_cast<uint64_t>(data) >= kWordsEnd) return std::nullopt;
  const off_t hole = seek(fd, static_cast<uint64_t>(data), SEEK_HOLE);
  const uint64_t first = std::max(at, kWordsBegin + (static_cast<uint64_t>(data) - kWordsBegin) / 8 * 8);
  if (hole < 0 || static_cast<uint64_t>(hole) >= kWordsEnd) return Extent{first, kWordsEnd};
  const uint64_t end = kWordsBegin + (static_cast<uint64_t>(hole) - kWordsBegin + 7) / 8 * 8;
  return Extent{first, end};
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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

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
  // A huge page would back 2 MiB for the first bit set in it: a few hundred
  // keys, spread as they are, would then hold all 256 MiB. Kernels without
  // transparent huge pages refuse the advice, and have nothing to turn off.
  (void)::madvise(p, kMapBytes, MADV_NOHUGEPAGE);
}

DeletionFilter::~DeletionFilter() {
  if (file_fd_ >= 0) ::close(file_fd_);
  ::munmap(words_, kMapBytes);
}

void DeletionFilter::clear() {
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

bool DeletionFilter::any_set_in(uint64_t first, uint64_t n) const {
  if (n == 0) return false;
  for (uint64_t page = first / kPageWords; page <= (first + n - 1) / kPageWords; ++page) {
    if (page_written(page * kPageWords)) return true;
  }
  return false;
}

void DeletionFilter::set_bits(const Probe& p) {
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

void DeletionFilter::insert(std::string_view key) {
  set_bits(probe(key));
  keys_.fetch_add(1, std::memory_order_relaxed);
}

void DeletionFilter::mark(std::string_view key) { set_bits(probe(key)); }

bool DeletionFilter::lacks(std::string_view key) const {
  if (!ready()) return false;
  return !all_set(probe(key));
}

bool DeletionFilter::holds(std::string_view key) const { return all_set(probe(key)); }

uint64_t DeletionFilter::word(uint64_t i) const {
  return std::atomic_ref<uint64_t>(words_[i]).load(std::memory_order_relaxed);
}

std::string DeletionFilter::take_words(int fd) {
  auto buf = std::make_unique<unsigned char[]>(kChunkBytes);
  for (uint64_t at = kHeaderSize; at < kFileSize;) {
    const std::optional<Extent> extent = next_data(fd, at);
    if (!extent) break;
    for (uint64_t off = extent->first; off < extent->end;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, extent->end - off));
      const ssize_t n = pread_full(fd, buf.get(), want, off);
      if (n < 0) return Error::from_errno(errno).message();
      // Cut since its size was read.
      if (static_cast<size_t>(n) < want) return short_file_text(off + static_cast<uint64_t>(n));
      const uint64_t first = (off - kHeaderSize) / 8;
      const uint64_t count = want / 8;
      for (uint64_t j = 0; j < count; j += kBlockWords) {
        // Zero words change nothing, and writing them would back their page;
        // most of a file with few keys is zeros, so they are passed a block at a time.
        const uint64_t stop = std::min(count, j + kBlockWords);
        uint64_t any = 0;
        for (uint64_t k = j; k < stop; ++k) any |= load_u64le(buf.get() + 8 * k);
        if (any == 0) continue;
        for (uint64_t k = j; k < stop; ++k) {
          const uint64_t w = load_u64le(buf.get() + 8 * k);
          if (w == 0) continue;
          note_page(first + k);
          std::atomic_ref<uint64_t>(words_[first + k]).fetch_or(w, std::memory_order_relaxed);
        }
      }
      off += want;
    }
    at = extent->end;
  }
  return {};
}

namespace {

void log_not_used(const std::string& path, std::string_view problem) {
  KLOG(Warn, kTarget, "not using the deletion filter {}, rebuilding it from the stored deletions: {}", path,
       problem);
}

}  // namespace

std::optional<uint64_t> DeletionFilter::open_file(const std::string& path) {
  // Why the file's words can't be taken; the filter is then rebuilt.
  std::string problem;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    problem = Error::from_errno(errno).message();
  } else {
    unsigned char header[kHeaderSize];
    const ssize_t n = pread_full(fd.get(), header, sizeof header, 0);
    struct stat st;
    if (n < 0) {
      problem = Error::from_errno(errno).message();
    } else if (static_cast<size_t>(n) < sizeof header) {
      problem = fmt::format("it ends after {} bytes, inside its header", n);
    } else if (std::memcmp(header, kMagic, 8) != 0 || load_u64le(header + 8) != kWords * 64 ||
               load_u64le(header + 16) != kHashes) {
      // Another format or geometry: not this filter's file at all.
      return std::nullopt;
    } else if (::fstat(fd.get(), &st) != 0) {
      problem = Error::from_errno(errno).message();
    } else if (static_cast<uint64_t>(st.st_size) < kFileSize) {
      // The size decides: a file that ends in a hole is whole.
      problem = short_file_text(static_cast<uint64_t>(st.st_size));
    } else {
      MutexLock guard(file_mu_);
      if (file_fd_ >= 0) ::close(file_fd_);
      file_fd_ = fd.release();
      file_path_ = path;
      file_keys_ = load_u64le(header + 32);
      taken_.reset();
      return load_u64le(header + 24);
    }
  }
  // The filter only spares lookups: a damaged file is dropped and the filter
  // rebuilt from the kinds index rather than keeping the database shut.
  log_not_used(path, problem);
  return std::nullopt;
}

bool DeletionFilter::has_file() const {
  MutexLock guard(file_mu_);
  return file_fd_ >= 0 && !taken_;
}

std::optional<bool> DeletionFilter::file_holds(int fd, std::string_view key) {
  const Probe p = probe(key);
  unsigned char block[kBlockWords * 8];
  const ssize_t n = pread_full(fd, block, sizeof block, kHeaderSize + p.block * sizeof block);
  if (n != static_cast<ssize_t>(sizeof block)) return std::nullopt;
  for (uint64_t i = 0; i < kHashes; ++i) {
    const uint64_t s = (p.bits >> (9 * i)) & 511;
    if (((load_u64le(block + 8 * (s >> 6)) >> (s & 63)) & 1) == 0) return false;
  }
  return true;
}

DeletionFilter::Taken DeletionFilter::take_file(std::string_view mark) {
  MutexLock guard(file_mu_);
  if (taken_) return *taken_;
  if (file_fd_ < 0) return Taken::no_file;
  // A test holds the take here, to show what inserts meanwhile keep.
  (void)fail_point("filter.take");
  Taken taken = Taken::taken;
  std::string problem;
  if (!mark.empty()) {
    const std::optional<bool> marked = file_holds(file_fd_, mark);
    if (!marked) problem = "the block that holds the database's mark can't be read";
    else if (!*marked) taken = Taken::foreign;
  }
  if (taken == Taken::taken && problem.empty()) problem = take_words(file_fd_);
  // Its size was checked when it was opened; a file cut since reads as holes
  // past its new end, which would pass for zero words.
  struct stat st;
  if (taken == Taken::taken && problem.empty()) {
    if (::fstat(file_fd_, &st) != 0) problem = Error::from_errno(errno).message();
    else if (static_cast<uint64_t>(st.st_size) < kFileSize) problem = short_file_text(static_cast<uint64_t>(st.st_size));
  }
  if (!problem.empty()) {
    taken = Taken::unreadable;
    log_not_used(file_path_, problem);
  } else if (taken == Taken::taken) {
    keys_.fetch_add(file_keys_, std::memory_order_relaxed);
    loaded_.store(true, std::memory_order_release);
  }
  ::close(file_fd_);
  file_fd_ = -1;
  taken_ = taken;
  return taken;
}

std::optional<uint64_t> DeletionFilter::load(const std::string& path) {
  const std::optional<uint64_t> through = open_file(path);
  if (!through) return std::nullopt;
  if (take_file({}) == Taken::taken) return through;
  // Words read before the failure go too: unshared, the filter holds no others.
  clear();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Keys

std::vector<std::string> deletion_filter_keys_of(const RecordView& record) {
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

namespace {

constexpr uint64_t kFileBlock = 4096;

// Copies the words [first, end) into `out`, reading only the pages that were
// ever written: the others are zero, and reading them would map them in.
// Returns whether any word copied is not zero.
bool copy_words(const DeletionFilter& filter, uint64_t first, uint64_t end, unsigned char* out) {
  constexpr uint64_t kPage = kFileBlock / 8;
  uint64_t any = 0;
  for (uint64_t i = first; i < end;) {
    const uint64_t stop = std::min(end, (i / kPage + 1) * kPage);
    if (filter.any_set_in(i, stop - i)) {
      for (uint64_t j = i; j < stop; ++j) {
        const uint64_t w = filter.word(j);
        store_le(out + 8 * (j - first), w, 8);
        any |= w;
      }
    } else {
      std::memset(out + 8 * (i - first), 0, 8 * (stop - i));
    }
    i = stop;
  }
  return any != 0;
}

// Writes the words into the file, already cut to its full size, a file
// block at a time: blocks that hold only zeros stay holes, so the file takes
// about one block of disk per page with bits, and loading reads no more.
// Adjacent blocks go out in one write. 0 or the errno of the failed write.
int write_words(const DeletionFilter& filter, int fd) {
  auto buf = std::make_unique<unsigned char[]>(kChunkBytes);
  uint64_t run_at = 0;   // the file offset the buffered run starts at
  size_t run_bytes = 0;
  auto flush = [&] {
    const int e = run_bytes == 0 ? 0 : pwrite_full(fd, buf.get(), run_bytes, run_at);
    run_bytes = 0;
    return e;
  };
  for (uint64_t block = 0; block * kFileBlock < DeletionFilter::kFileSize; ++block) {
    // The words whose bytes lie in this block; the header fills the first 40 bytes of block 0.
    const uint64_t from = std::max(block * kFileBlock, DeletionFilter::kHeaderSize);
    const uint64_t to = std::min((block + 1) * kFileBlock, DeletionFilter::kFileSize);
    const uint64_t first = (from - DeletionFilter::kHeaderSize) / 8;
    const uint64_t end = (to - DeletionFilter::kHeaderSize) / 8;
    if (run_bytes + (to - from) > kChunkBytes) {
      if (int e = flush()) return e;
    }
    if (!filter.any_set_in(first, end - first) || !copy_words(filter, first, end, buf.get() + run_bytes)) {
      if (int e = flush()) return e;
      continue;
    }
    if (run_bytes == 0) run_at = from;
    run_bytes += static_cast<size_t>(to - from);
  }
  return flush();
}

}  // namespace

void save_deletion_filter(DeletionFilter& filter, const std::string& path, uint64_t through) {
  const auto start = std::chrono::steady_clock::now();
  // A filter that may lack deletions must never replace a complete file.
  if (!filter.ready()) return;
  MutexLock guard(filter.save_lock());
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
    if (err == 0 && ::ftruncate(fd.get(), static_cast<off_t>(DeletionFilter::kFileSize)) != 0) err = errno;
    if (err == 0) err = write_words(filter, fd.get());
    if (err == 0) err = fsync_retry(fd.get());
    (void)fail_point("filter.before_rename");
    if (err == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  }
  // The rename is only durable once the directory is synced too.
  if (err == 0) {
    const std::string dir = parent_path(path);
    err = sync_directory(dir.empty() ? "." : dir);
  }
  if (err != 0) {
    KLOG(Error, kTarget, "saving the deletion filter failed: {}", Error::from_errno(err).message());
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  KLOG(Debug, kTarget, "saved the deletion filter in {}", duration_text(static_cast<uint64_t>(took.count())));
}

}  // namespace kavro
