#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "lmdb/lmdb.h"
#include "log/log.h"

namespace kavro {

namespace {

void put_u32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_bytes(std::string& b, std::string_view s) {
  put_u32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

// Writes all of `data` at `pos`; the errno of the failure, or 0.
int pwrite_all(int fd, const char* data, size_t len, uint64_t pos) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that writes nothing would loop forever
    data += n;
    len -= static_cast<size_t>(n);
    pos += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

void ChangeLog::push_put(uint32_t dbi, std::string_view key, std::string_view value) {
  buf_.push_back(static_cast<char>(kPut));
  put_u32(buf_, dbi);
  put_bytes(buf_, key);
  put_bytes(buf_, value);
}

void ChangeLog::push_delete(uint32_t dbi, std::string_view key, std::optional<std::string_view> value) {
  buf_.push_back(static_cast<char>(kDelete));
  put_u32(buf_, dbi);
  put_bytes(buf_, key);
  buf_.push_back(value ? 1 : 0);
  if (value) put_bytes(buf_, *value);
}

void ChangeLog::push_clear(uint32_t dbi) {
  buf_.push_back(static_cast<char>(kClear));
  put_u32(buf_, dbi);
}

RepackJournal::~RepackJournal() {
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

void RepackJournal::append_locked(std::string_view log) {
  if (failed_ || log.empty()) return;
  char count[8];
  uint64_t n = log.size();
  for (int i = 0; i < 8; ++i) count[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  int err = pwrite_all(write_fd_, count, sizeof count, write_pos_);
  if (err == 0) err = pwrite_all(write_fd_, log.data(), log.size(), write_pos_ + 8);
  if (err != 0) {
    // The commit stands; the repack sees the flag and gives up catching up.
    failed_ = true;
    KLOG(Error, "kavro_relay::lmdb", "keeping a commit in the journal failed: {}",
         Error::from_errno(err).message());
    return;
  }
  write_pos_ += 8 + n;
}

}  // namespace kavro
