/*
 * Drives a socket by hand: connects over TCP or a unix path, writes the upgrade request, then cuts
 * the incoming bytes into frames. Reading goes through fill, which appends to in_; upgrade and
 * read_frame take bytes from its front, so whatever arrives behind the 101 response waits there
 * for the first read_frame. Once fill meets the end of the stream, eof_ stays set and only bytes
 * already buffered can still give frames. Frames to send are built by client_frame and written by
 * send_raw.
 */
#include "support/raw_ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/free_port.h"
#include "support/unix_connect.h"

namespace kavro::test {

namespace {
constexpr uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

int open_socket(uint16_t port, int recv_buffer, const char* source_address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Has to come before connecting: TCP settles the window scale in the handshake, so a size set
  // later could not shape it fully.
  if (recv_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof recv_buffer);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Port 0 lets the kernel choose the port; only the address the server sees as its peer is fixed.
  if (source_address != nullptr) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_address, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return connect_to_loopback(fd, port);
}
}  // namespace

std::string client_frame(uint8_t first, std::string_view payload, bool masked, std::optional<uint64_t> announced) {
  std::string out;
  out.push_back(static_cast<char>(first));
  // The announced length picks the header form, yet the payload is appended as it is. Announcing
  // 70000 over 3 bytes gives a 10-byte header, the 4-byte key and 3 bytes.
  const uint64_t n = announced.value_or(payload.size());
  const uint8_t mask_bit = masked ? 0x80 : 0x00;
  if (n <= 125) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    // Lengths go high byte first: 300 is sent as 126, 0x01, 0x2C.
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  if (masked) {
    out.append(reinterpret_cast<const char*>(kKey), 4);
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ kKey[i % 4]));
  } else {
    out.append(payload);
  }
  return out;
}

uint16_t ServerFrame::close_code() const {
  if (payload.size() < 2) return 0;
  // Without the uint8_t casts a signed char of 0x80 or more would sign-extend and spoil the
  // result. The bytes 0x03 0xE8 give 1000.
  return static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
}

RawWsClient::~RawWsClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RawWsClient> RawWsClient::connect_plain(uint16_t port) {
  int fd = open_socket(port, 0, nullptr);
  if (fd < 0) return nullptr;
  return std::unique_ptr<RawWsClient>(new RawWsClient(fd));
}

std::unique_ptr<RawWsClient> RawWsClient::connect(uint16_t port, std::string_view behind_request, int recv_buffer,
                                                  const char* source_address) {
  int fd = open_socket(port, recv_buffer, source_address);
  if (fd < 0) return nullptr;
  return upgrade(fd, behind_request);
}

std::unique_ptr<RawWsClient> RawWsClient::connect_unix(const std::string& path, std::string_view behind_request) {
  int fd = connect_unix_socket(path);
  if (fd < 0) return nullptr;
  return upgrade(fd, behind_request);
}

std::unique_ptr<RawWsClient> RawWsClient::upgrade(int fd, std::string_view behind_request) {
  // The client owns the descriptor from here, so each early return below closes it.
  std::unique_ptr<RawWsClient> c(new RawWsClient(fd));
  std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  req.append(behind_request);
  if (!c->send_raw(req)) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t end;
  while ((end = c->in_.find("\r\n\r\n")) == std::string::npos) {
    if (!c->fill(deadline)) return nullptr;
  }
  c->response_ = c->in_.substr(0, end + 4);
  // Erases just the head; frames that came in the same read stay pending.
  c->in_.erase(0, end + 4);
  if (!c->response_.starts_with("HTTP/1.1 101 ")) return nullptr;
  return c;
}

bool RawWsClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawWsClient::send_close(uint16_t code) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code));
  return send_raw(client_frame(0x88, payload));
}

void RawWsClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool RawWsClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, so a deadline that is just reached still gets one
    // poll with a zero wait.
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error, such as a reset, counts as the end of the stream too.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::optional<ServerFrame> RawWsClient::read_frame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Nothing leaves in_ until the whole frame is there, so a timeout midway loses no bytes and a
    // later call resumes. With 0x7E, 0x01, 0x2C after the first byte, the header is 4 bytes, the
    // length 300, and 304 bytes are needed.
    if (in_.size() >= 2) {
      const auto b1 = static_cast<uint8_t>(in_[1]);
      size_t header = 2;
      uint64_t len = b1 & 0x7F;
      if (len == 126) header = 4;
      if (len == 127) header = 10;
      if ((b1 & 0x80) != 0) header += 4;
      if (in_.size() >= header) {
        if (len == 126) len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
        if (len == 127) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(in_[i]);
        }
        if (in_.size() >= header + len) {
          ServerFrame f;
          f.first = static_cast<uint8_t>(in_[0]);
          f.masked = (b1 & 0x80) != 0;
          // A masked frame's key is skipped but not applied: the payload stays as received.
          f.payload = in_.substr(header, len);
          in_.erase(0, header + len);
          return f;
        }
      }
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> RawWsClient::read_text(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // One deadline covers all skipped frames. Clamped to zero once it has passed, it still lets a
    // frame already buffered through.
    auto f = read_frame(std::max(left, std::chrono::milliseconds(0)));
    if (!f) return std::nullopt;
    if (f->opcode() == 0x1) return std::move(f->payload);
    if (f->opcode() == 0x8) return std::nullopt;
  }
}

bool RawWsClient::receive_until(std::string_view marker, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches the raw bytes, frame headers included, and removes none, so a marker split over two
  // reads is found and read_frame still works afterwards.
  while (in_.find(marker) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  return true;
}

bool RawWsClient::wait_eof(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    in_.clear();
    // fill returns false for both the deadline and the end of the stream; eof_ tells them apart.
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

}  // namespace kavro::test
