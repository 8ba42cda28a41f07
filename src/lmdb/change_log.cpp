/*
 * Turns the changes of a write transaction into bytes, keeps them in a journal file and applies
 * them to a copy of the environment. The push methods of ChangeLog encode the operations of one
 * commit; append_locked writes them as one counted record and then moves the published write
 * position. replay reads records up to that position and passes each to apply_record, which
 * decodes it with OpReader and repeats the operations on the copy. The encoders and the decoder
 * must agree field for field, and the write position is what the appending and replaying sides
 * share.
 */
#include <unistd.h>

#include <cerrno>

#include "base/endian.h"
#include "base/error.h"
#include "base/fail_point.h"
#include "lmdb/lmdb.h"
#include "log/log.h"

namespace kavro {

namespace {

// Low byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01. OpReader::u32
// reverses it.
void put_u32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length prefix lets a field hold any bytes, zeros included, or be empty: "ab" becomes 02 00
// 00 00 61 62.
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
    // A write may be short, so all three move on together: 5 of 8 bytes written leaves 3 to write
    // at pos + 5.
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
  // This byte keeps deleting a key with all its values apart from deleting one value that is
  // empty.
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
  // Once one commit is missing, later records would be applied to a copy that lacks it, so nothing
  // more is appended after a failure.
  if (failed_locked() || log.empty()) return;
  char count[8];
  uint64_t n = log.size();
  for (int i = 0; i < 8; ++i) count[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  const uint64_t at = write_pos_locked();
  int err = fail_point("journal.append");
  if (err == 0) err = pwrite_all(write_fd_, count, sizeof count, at);
  if (err == 0) err = pwrite_all(write_fd_, log.data(), log.size(), at + 8);
  if (err != 0) {
    // The commit stands; the repack sees the flag and gives up catching up.
    failed_.store(true, std::memory_order_release);
    KLOG(Error, "kavro_relay::lmdb", "keeping a commit in the journal failed: {}",
         Error::from_errno(err).message());
    // The write position hasn't moved, so bytes of a half-written record lie beyond what replay
    // reads.
    return;
  }
  // Published after the bytes: a reader that sees the length finds them.
  write_pos_.store(at + 8 + n, std::memory_order_release);
}

namespace {

constexpr uint64_t kReplayCommitBytes = uint64_t{64} << 20;

// Reads exactly `len` bytes at `pos`; 0, or the errno (EIO for a file that
// ends early or an error without a code).
int pread_all(int fd, char* out, size_t len, uint64_t pos) {
  while (len > 0) {
    ssize_t n = ::pread(fd, out, len, static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != 0 ? errno : EIO;
    }
    // The caller asks only for bytes below the published length, so the end of the file here is an
    // error, not a short result.
    if (n == 0) return EIO;
    out += n;
    len -= static_cast<size_t>(n);
    pos += static_cast<uint64_t>(n);
  }
  return 0;
}

// Takes fields off the front of one record's operations.
struct OpReader {
  std::string_view rest;
  bool u8(uint8_t& v) {
    if (rest.empty()) return false;
    v = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t& v) {
    if (rest.size() < 4) return false;
    v = 0;
    // The cast to uint8_t comes first because char may be signed: 0xFF would otherwise widen with
    // its upper bits set and spoil the other bytes.
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(rest[i])} << (8 * i);
    rest.remove_prefix(4);
    return true;
  }
  bool bytes(std::string_view& v) {
    uint32_t n;
    // The length is compared with what is left before the view is cut. On failure the length is
    // already consumed, so the caller must give up the record.
    if (!u32(n) || rest.size() < n) return false;
    v = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
};

// Operations before a bad one are already in `txn` when this fails; only aborting the transaction
// takes them back.
LmdbStatus apply_record(Txn& txn, std::string_view ops) {
  OpReader r{ops};
  const LmdbError corrupted{MDB_CORRUPTED};
  while (!r.rest.empty()) {
    uint8_t op;
    uint32_t dbi;
    std::string_view key, value;
    if (!r.u8(op)) return corrupted;
    if (op != ChangeLog::kPut && op != ChangeLog::kDelete && op != ChangeLog::kClear) return corrupted;
    if (!r.u32(dbi)) return corrupted;
    // The copy has its environment at index 0, whatever the index in the live list. The table
    // number is used as recorded, so the copy's tables must carry the same numbers.
    const Table t{0, dbi};
    if (op == ChangeLog::kClear) {
      if (auto st = txn.clear_table(t); !st) return st;
      continue;
    }
    if (!r.bytes(key)) return corrupted;
    if (op == ChangeLog::kPut) {
      if (!r.bytes(value)) return corrupted;
      if (auto put = txn.put(t, key, value, 0); !put) return put.error();
      continue;
    }
    uint8_t has_value;
    if (!r.u8(has_value) || has_value > 1) return corrupted;
    if (has_value == 1 && !r.bytes(value)) return corrupted;
    std::optional<std::string_view> one;
    if (has_value == 1) one = value;
    // Only an error stops the replay; a delete that found nothing is a success with the value
    // false.
    if (auto del = txn.del(t, key, one); !del) return del.error();
  }
  return {};
}

}  // namespace

LmdbResult<uint64_t> RepackJournal::replay(Environments& copy, RepackJournal& journal, uint64_t offset,
                                           bool lock_length) {
  if (journal.failed()) return LmdbError{EIO};
  uint64_t length;
  if (lock_length) {
    // Holding the lock means no append is halfway, so the length covers each one that finished
    // before. The lock is released before the file is read.
    MutexLock lock(journal.lock());
    if (journal.failed_locked()) return LmdbError{EIO};
    length = journal.write_pos_locked();
  } else {
    length = journal.written_length();
  }
  auto begun = copy.begin(0, 0);
  if (!begun) return begun.error();
  std::optional<Txn> txn(std::move(begun).value());
  uint64_t since_commit = 0;
  std::string record;
  while (offset < length) {
    char head[8];
    if (length - offset < 8) return LmdbError{MDB_CORRUPTED};
    if (int e = pread_all(journal.read_fd(), head, sizeof head, offset)) return LmdbError{e};
    uint64_t n = load_u64le(head);
    // Written as a subtraction because offset + 8 + n could wrap for a huge count; the check above
    // keeps the right side from going below zero. With offset 0 and length 18, n may be at most
    // 10.
    if (n > length - offset - 8) return LmdbError{MDB_CORRUPTED};
    record.resize(n);
    if (int e = pread_all(journal.read_fd(), record.data(), n, offset + 8)) return LmdbError{e};
    if (auto st = apply_record(*txn, record); !st) return st.error();
    offset += 8 + n;
    since_commit += 8 + n;
    // Commits fall between records, so the copy never commits part of a source commit. With
    // nothing left to read, the commit after the loop does the work.
    if (since_commit >= kReplayCommitBytes && offset < length) {
      since_commit = 0;
      if (auto st = Txn::commit(std::move(*txn)); !st) return st.error();
      auto again = copy.begin(0, 0);
      if (!again) return again.error();
      txn.emplace(std::move(again).value());
    }
  }
  if (auto st = Txn::commit(std::move(*txn)); !st) return st.error();
  return offset;
}

}  // namespace kavro
