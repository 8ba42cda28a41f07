#include "relay/ws/outgoing.h"

#include <sys/socket.h>

#include <cerrno>

#include "relay/ws/frame.h"

namespace kavro {

namespace {

// A buffer that grew past this in a burst is given back once it is written out.
constexpr size_t kKeptCapacity = 1 << 20;

}  // namespace

OutgoingQueue::OutgoingQueue(int fd) : fd_(fd) {}

void OutgoingQueue::append_text(std::string_view payload) {
  MutexLock lock(mu_);
  write_frame_header(buffer_, Opcode::text, payload.size());
  buffer_.append(payload);
}

void OutgoingQueue::append_with(const std::function<void(std::string& buffer)>& write) {
  MutexLock lock(mu_);
  write(buffer_);
}

bool OutgoingQueue::append_if_unsent_at_most(uint64_t limit,
                                             const std::function<void(std::string& buffer)>& write) {
  MutexLock lock(mu_);
  if (buffer_.size() - written_ > limit) return false;
  write(buffer_);
  return true;
}

OutgoingQueue::LiveAppend OutgoingQueue::append_live_if_unsent_at_most(
    uint64_t limit, const std::function<void(std::string& buffer)>& write) {
  MutexLock lock(mu_);
  if (live_unsent_locked() > limit) return {false, false};
  const bool idle = buffer_.size() == written_;
  const uint64_t start = sent_total_ + (buffer_.size() - written_);
  write(buffer_);
  const uint64_t end = sent_total_ + (buffer_.size() - written_);
  if (end > start) {
    live_frames_.emplace_back(start, end);
    live_pending_ += end - start;
  }
  return {true, idle};
}

uint64_t OutgoingQueue::live_unsent() const {
  MutexLock lock(mu_);
  return live_unsent_locked();
}

uint64_t OutgoingQueue::live_unsent_locked() const {
  if (live_frames_.empty()) return 0;
  const uint64_t start = live_frames_.front().first;
  return live_pending_ - (sent_total_ > start ? sent_total_ - start : 0);
}

void OutgoingQueue::sent(size_t n) {
  written_ += n;
  sent_total_ += n;
  while (!live_frames_.empty() && live_frames_.front().second <= sent_total_) {
    live_pending_ -= live_frames_.front().second - live_frames_.front().first;
    live_frames_.pop_front();
  }
}

OutgoingQueue::FlushResult OutgoingQueue::try_flush() {
  MutexLock lock(mu_);
  while (written_ < buffer_.size()) {
    const ssize_t n = ::send(fd_, buffer_.data() + written_, buffer_.size() - written_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return {Flush::failed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A client that drains about as fast as frames arrive may never let the
      // buffer empty; drop the sent front once it outweighs what is pending, so
      // the buffer stays bounded by the unsent bytes (each byte moves at most
      // once per byte sent before it).
      if (written_ > kKeptCapacity && written_ >= buffer_.size() - written_) {
        buffer_.erase(0, written_);
        written_ = 0;
      }
      return {Flush::would_block, 0};
    }
    return {Flush::failed, errno};
  }
  if (!buffer_.empty()) {
    written_ = 0;
    if (buffer_.capacity() > kKeptCapacity) {
      std::string().swap(buffer_);
    } else {
      buffer_.clear();
    }
  }
  return {Flush::done, 0};
}

uint64_t OutgoingQueue::unsent() const {
  MutexLock lock(mu_);
  return buffer_.size() - written_;
}

size_t OutgoingQueue::capacity() const {
  MutexLock lock(mu_);
  return buffer_.capacity();
}

void OutgoingQueue::set_flush_waker(std::function<void()> waker) {
  MutexLock lock(waker_mu_);
  waker_ = std::move(waker);
}

void OutgoingQueue::request_flush() {
  MutexLock lock(waker_mu_);
  if (waker_) waker_();
}

void OutgoingQueue::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

}  // namespace kavro
