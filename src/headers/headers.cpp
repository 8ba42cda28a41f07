#include "headers/headers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/endian.h"
#include "base/random.h"
#include "lmdb/lmdb.h"
#include "record/record.h"
#include "tables/tables.h"

namespace kavro {

namespace {

constexpr size_t kWords = kHeaderSize / 8;
// A slot's readers and its writer agree on this word (id bytes 24-31) as its
// guard: zero while the slot is empty or being written, stored last. It is the
// id's tail, which proof of work leaves random, so a real id almost never has
// it zero; one that does simply reads from its record.
constexpr size_t kGuardWord = 3;

// Offset of seq's slot when the whole slot lies within 64 GiB; none for seq 0.
std::optional<uint64_t> slot_offset(uint64_t seq) {
  if (seq == 0 || seq > kLastHeaderSeq) return std::nullopt;
  return seq * kHeaderSize;
}

int retry_ftruncate(int fd, uint64_t len) {
  int rc;
  do rc = ::ftruncate(fd, static_cast<off_t>(len));
  while (rc != 0 && errno == EINTR);
  return rc;
}

int retry_fdatasync(int fd) {
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Reads exactly `n` bytes at `off`; false on an error or end of file.
bool pread_exact(int fd, char* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool pwrite_all(int fd, const char* buf, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) errno = EIO;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

uint64_t random_u64() {
  char b[8];
  os_random(b, sizeof b);
  return load_u64be(b);
}

// The slot's nine words as the writer stores them (little-endian bytes).
void to_words(const std::array<char, kHeaderSize>& bytes, uint64_t (&words)[kWords]) {
  std::memcpy(words, bytes.data(), kHeaderSize);
}

}  // namespace

// ---- Header ----

std::optional<Header> Header::of_record(std::string_view record) {
  if (record.size() < kRecordFixedSize) return std::nullopt;
  Header h;
  const bool expires = (static_cast<uint8_t>(record[0]) & kRecordFlagExpiration) != 0;
  if (expires) {
    if (record.size() < kRecordFixedSize + 4) return std::nullopt;
    h.expiration = load_u32le(record.data() + kRecordFixedSize);
    if (h.expiration == 0) h.expiration = 1;
  }
  std::memcpy(h.id.data(), record.data() + kRecordIdOffset, 32);
  std::memcpy(h.pubkey.data(), record.data() + kRecordPubkeyOffset, 32);
  h.created_at = load_u32le(record.data() + kRecordCreatedAtOffset);
  return h;
}

std::array<char, kHeaderSize> Header::encode() const {
  std::array<char, kHeaderSize> out{};
  std::memcpy(out.data(), id.data(), 32);
  store_le(out.data() + 32, created_at, 4);
  store_le(out.data() + 36, expiration, 4);
  std::memcpy(out.data() + 40, pubkey.data(), 32);
  return out;
}

Header Header::decode(const char* slot) {
  Header h;
  std::memcpy(h.id.data(), slot, 32);
  h.created_at = load_u32le(slot + 32);
  h.expiration = load_u32le(slot + 36);
  std::memcpy(h.pubkey.data(), slot + 40, 32);
  return h;
}

// ---- HeadersFile ----

HeadersFile::HeadersFile(std::string path, int fd, char* map, uint64_t size, bool writable)
    : path_(std::move(path)), fd_(fd), map_(map), size_(size), writable_(writable) {}

HeadersFile::~HeadersFile() {
  if (map_) ::munmap(map_, kHeadersMaxSize);
  if (fd_ >= 0) ::close(fd_);
}

Status HeadersFile::write(uint64_t seq, const Header& header) {
  auto off = slot_offset(seq);
  if (!off || !writable_) return {};
  const uint64_t end = *off + kHeaderSize;
  if (end > size_.load(std::memory_order_acquire)) {
    MutexLock lock(grow_lock_);
    const uint64_t size = size_.load(std::memory_order_acquire);
    uint64_t want = (end + kHeadersGrowStep - 1) / kHeadersGrowStep * kHeadersGrowStep;
    if (want > kHeadersMaxSize) want = kHeadersMaxSize;
    if (want > size) {
      if (retry_ftruncate(fd_, want) != 0) return Error::from_errno(errno);
      size_.store(want, std::memory_order_release);
    }
  }
  uint64_t words[kWords];
  to_words(header.encode(), words);
  auto* slot = reinterpret_cast<uint64_t*>(map_ + *off);
  // Hide the slot, change it, then show it: a reader on another thread either
  // sees the guard at zero or the whole new header.
  std::atomic_ref<uint64_t>(slot[kGuardWord]).store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < kWords; ++i)
    if (i != kGuardWord) std::atomic_ref<uint64_t>(slot[i]).store(words[i], std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(slot[kGuardWord]).store(words[kGuardWord], std::memory_order_release);
  return {};
}

void HeadersFile::clear(uint64_t seq) {
  auto off = slot_offset(seq);
  if (!off || !writable_ || *off + kHeaderSize > size_.load(std::memory_order_acquire)) return;
  auto* slot = reinterpret_cast<uint64_t*>(map_ + *off);
  // The guard alone: a slot may straddle two pages, and after a crash of the
  // machine either page may be the one that reached the disk. With only the
  // guard changed the slot reads as its old header or as none, never as a
  // mix of the two pages.
  std::atomic_ref<uint64_t>(slot[kGuardWord]).store(0, std::memory_order_release);
}

std::optional<Header> HeadersFile::read(uint64_t seq) const {
  return writable_ ? read_mapped(seq) : read_file(seq);
}

// This process alone lengthens the file and nobody else may shorten it while
// it holds the database, so `size` is exact and the mapping safe below it.
std::optional<Header> HeadersFile::read_mapped(uint64_t seq) const {
  auto off = slot_offset(seq);
  if (!off || *off + kHeaderSize > size_.load(std::memory_order_acquire)) return std::nullopt;
  auto* slot = reinterpret_cast<uint64_t*>(map_ + *off);
  const uint64_t guard = std::atomic_ref<uint64_t>(slot[kGuardWord]).load(std::memory_order_acquire);
  if (guard == 0) return std::nullopt;
  uint64_t words[kWords];
  for (size_t i = 0; i < kWords; ++i) words[i] = std::atomic_ref<uint64_t>(slot[i]).load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (std::atomic_ref<uint64_t>(slot[kGuardWord]).load(std::memory_order_relaxed) != guard ||
      words[kGuardWord] != guard)
    return std::nullopt;
  char bytes[kHeaderSize];
  std::memcpy(bytes, words, kHeaderSize);
  return Header::decode(bytes);
}

// A process that only reads may see the file shortened under it (a writable
// open that recreates it truncates it first), and touching a mapped page past
// the end would kill it with SIGBUS. So it reads with pread, which meets the
// end as a short read. The slot is read twice: the writer may be filling it
// from another process, and two equal reads with the guard set are whole.
std::optional<Header> HeadersFile::read_file(uint64_t seq) const {
  auto off = slot_offset(seq);
  if (!off) return std::nullopt;
  const uint64_t end = *off + kHeaderSize;
  uint64_t known = size_.load(std::memory_order_acquire);
  if (end > known) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    const uint64_t now = static_cast<uint64_t>(st.st_size);
    while (now > known && !size_.compare_exchange_weak(known, now, std::memory_order_acq_rel)) {
    }
    if (end > now) return std::nullopt;
  }
  char a[kHeaderSize], b[kHeaderSize];
  if (!pread_exact(fd_, a, kHeaderSize, *off)) return std::nullopt;
  if (load_u64le(a + kGuardWord * 8) == 0) return std::nullopt;
  if (!pread_exact(fd_, b, kHeaderSize, *off) || std::memcmp(a, b, kHeaderSize) != 0) return std::nullopt;
  return Header::decode(a);
}

Status HeadersFile::flush() {
  if (!writable_) return {};
  const uint64_t len = size_.load(std::memory_order_acquire);
  // The mapping starts on a page boundary, so no widening is needed.
  if (len > 0 && ::msync(map_, len, MS_SYNC) != 0) return Error::from_errno(errno);
  if (retry_fdatasync(fd_) != 0) return Error::from_errno(errno);
  return {};
}

// ---- opening ----

namespace {

Error open_error(const std::string& path, int err) {
  return Error("Could not open " + path, Error::from_errno(err));
}

// The id the database ties its headers file to; none when a read-only open
// finds none.
LmdbResult<std::optional<uint64_t>> headers_id(Environments& envs, const Tables& tables, bool writable) {
  auto id_of = [](std::string_view v) { return read_u64be(v).value_or(0); };
  if (!writable) {
    auto txn = envs.begin(MDB_RDONLY);
    if (!txn) return txn.error();
    auto v = txn->get(tables.meta, meta_key::headers_id);
    if (!v) return v.error();
    if (!*v) return std::optional<uint64_t>();
    return std::optional<uint64_t>(id_of(**v));
  }
  auto txn = envs.begin_write();
  if (!txn) return txn.error();
  auto v = txn->get(tables.meta, meta_key::headers_id);
  if (!v) return v.error();
  if (*v) return std::optional<uint64_t>(id_of(**v));  // dropping the transaction aborts it
  const uint64_t id = random_u64();
  auto put = txn->put(tables.meta, meta_key::headers_id, u64be(id));
  if (!put) return put.error();
  auto st = Txn::commit(std::move(*txn));
  if (!st) return st.error();
  return std::optional<uint64_t>(id);
}

}  // namespace

Result<std::optional<OpenedHeaders>> open_headers(Environments& envs, const Tables& tables, const std::string& dir,
                                                  bool writable) {
  using Opened = std::optional<OpenedHeaders>;
  auto id = headers_id(envs, tables, writable);
  if (!id) return id.error().to_error();
  if (!*id) return Opened();

  const std::string path = dir + "/" + std::string(kHeadersFileName);
  int fd = writable ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)
                    : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (!writable && errno == ENOENT) return Opened();
    return open_error(path, errno);
  }
  auto fail = [&](int err) {
    ::close(fd);
    return open_error(path, err);
  };

  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  bool valid = false;
  if (static_cast<uint64_t>(st.st_size) >= kHeaderSize) {
    char first[kHeaderSize];
    valid = pread_exact(fd, first, kHeaderSize, 0) && std::string_view(first, 8) == kHeadersMagic &&
            load_u64le(first + 8) == **id;
  }

  if (!valid && !writable) {
    ::close(fd);
    return Opened();
  }
  if (!valid) {
    if (retry_ftruncate(fd, 0) != 0 || retry_ftruncate(fd, kHeadersGrowStep) != 0) return fail(errno);
    char first[kHeaderSize] = {};
    std::memcpy(first, kHeadersMagic.data(), 8);
    for (int i = 0; i < 8; ++i) first[8 + i] = static_cast<char>(**id >> (8 * i));
    if (!pwrite_all(fd, first, kHeaderSize, 0)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
  }

  char* map = nullptr;
  if (writable) {
    void* m = ::mmap(nullptr, kHeadersMaxSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return fail(errno);
    map = static_cast<char*>(m);
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    if (map) ::munmap(map, kHeadersMaxSize);
    return fail(err);
  }
  auto file = std::make_shared<HeadersFile>(path, fd, map, static_cast<uint64_t>(st.st_size), writable);
  return Opened(OpenedHeaders{std::move(file), valid});
}

}  // namespace kavro
