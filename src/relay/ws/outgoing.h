// One connection's write side, shared by its task and the live threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/thread_annotations.h"

namespace kavro {

// Encoded frames waiting for the client's socket. Appends never touch the socket;
// try_flush writes with send(MSG_DONTWAIT | MSG_NOSIGNAL) under the lock and never
// waits: the caller waits for writability outside the lock and tries again.
// Frames go out in the order they were appended, whoever appended them.
// The socket descriptor is not owned (the connection closes it once no live
// thread can reach this queue any more).
class OutgoingQueue {
 public:
  explicit OutgoingQueue(int fd);
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Appends one text frame (header + payload) under the lock.
  void append_text(std::string_view payload) EXCLUDES(mu_);
  // Appends whatever `write` puts at the end of the buffer, under the lock
  // (pong, ping, close frame, live EVENT frames). `write` only appends.
  void append_with(const std::function<void(std::string& buffer)>& write) EXCLUDES(mu_);
  // Appends only while at most `limit` bytes are unsent; false (nothing appended) otherwise.
  bool append_if_unsent_at_most(uint64_t limit, const std::function<void(std::string& buffer)>& write)
      EXCLUDES(mu_);

  // The live threads' append: counted apart, so that their limit weighs only
  // the live bytes still unsent, never a large answer the connection is
  // flushing itself. Appends only while at most `limit` live bytes are unsent.
  struct LiveAppend {
    bool appended = false;
    bool was_idle = false;  // nothing at all was unsent before: nobody is writing
  };
  LiveAppend append_live_if_unsent_at_most(uint64_t limit, const std::function<void(std::string& buffer)>& write)
      EXCLUDES(mu_);
  // Bytes of live appends not yet sent.
  uint64_t live_unsent() const EXCLUDES(mu_);

  enum class Flush : uint8_t { done, would_block, failed };
  struct FlushResult {
    Flush status = Flush::done;
    int error = 0;  // errno of a failed send; 0 with `failed` means the socket accepted 0 bytes
  };
  // One attempt: writes what is pending until done or the socket is full. A
  // complete write resets the buffer (releasing it when its capacity is above 1 MiB).
  // What was written before the socket filled stays counted for the next attempt.
  FlushResult try_flush() EXCLUDES(mu_);

  uint64_t unsent() const EXCLUDES(mu_);
  size_t capacity() const EXCLUDES(mu_);  // the buffer's capacity (for tests)

  // The flush request signal: the live threads raise it; the connection task
  // installs what raising does (posting to its strand) before it can be raised,
  // and clears it at the end. Raising calls the waker under its own lock, so
  // once cleared it is never called again.
  void set_flush_waker(std::function<void()> waker) EXCLUDES(waker_mu_);
  void request_flush() EXCLUDES(waker_mu_);

  // shutdown(fd, SHUT_WR); errors ignored.
  void shutdown_write();

 private:
  // Constant after construction.
  const int fd_;

  mutable Mutex mu_;
  // Encoded frames; the first `written_` bytes were sent, the rest are pending.
  std::string buffer_ GUARDED_BY(mu_);
  size_t written_ GUARDED_BY(mu_) = 0;
  // Bytes ever sent: with the buffer, the position in the byte stream.
  uint64_t sent_total_ GUARDED_BY(mu_) = 0;
  // The live frames not yet wholly sent, as [start, end) stream positions, in
  // order, and the sum of their lengths.
  std::deque<std::pair<uint64_t, uint64_t>> live_frames_ GUARDED_BY(mu_);
  uint64_t live_pending_ GUARDED_BY(mu_) = 0;

  void sent(size_t n) REQUIRES(mu_);
  uint64_t live_unsent_locked() const REQUIRES(mu_);

  Mutex waker_mu_;
  std::function<void()> waker_ GUARDED_BY(waker_mu_);
};

}  // namespace kavro
