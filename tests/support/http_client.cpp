/*
 * Sends a caller's bytes unchanged over a stream socket and parses HTTP/1.1 answers out of one
 * receive buffer. The connect functions hand out a client that owns its descriptor. Both
 * read_answer and wait_eof take input through fill, which appends to in_ and sets eof_ once the
 * stream ends or fails. read_answer cuts one answer off the front of in_, so pipelined answers
 * must be read in the order they come.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/unix_connect.h"

namespace kavro::test {

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

bool HttpAnswer::has(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return true;
  }
  return false;
}

HttpClient::~HttpClient() { ::close(fd_); }

std::unique_ptr<HttpClient> HttpClient::connect(uint16_t port, const char* host) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return nullptr;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<HttpClient>(new HttpClient(fd));
}

std::unique_ptr<HttpClient> HttpClient::connect_unix(const std::string& path) {
  int fd = connect_unix_socket(path);
  if (fd < 0) return nullptr;
  return std::unique_ptr<HttpClient>(new HttpClient(fd));
}

bool HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a peer that has closed gives an error, hence false, instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // poll would wait forever on a negative timeout. Less than a whole millisecond left rounds down
  // to 0 and counts as expired.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // A receive error such as a reset counts as the end too.
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<HttpAnswer> HttpClient::read_answer(bool head_only, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpAnswer a;
  // Keeps the last header line's CRLF, so the loop below finds an end for each line.
  a.head = in_.substr(0, end + 2);
  size_t line_end = a.head.find("\r\n");
  std::string status_line = a.head.substr(0, line_end);
  // "HTTP/1.1 " takes 9 characters and the code 3, so "HTTP/1.1 204" just fits.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
  a.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
  size_t pos = line_end + 2;
  while (pos < a.head.size()) {
    size_t e = a.head.find("\r\n", pos);
    std::string line = a.head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(std::move(name), std::move(value));
  }
  in_.erase(0, end + 4);
  size_t length = 0;
  // Without content-length the body is left empty, and whatever follows the head stays in in_.
  if (!head_only && a.has("content-length")) length = std::stoul(a.header("content-length"));
  while (in_.size() < length) {
    // The head is already gone from in_ here, so an answer cut short can't be read again by
    // another call.
    if (!fill(deadline)) return std::nullopt;
  }
  a.body = in_.substr(0, length);
  in_.erase(0, length);
  return a;
}

bool HttpClient::wait_eof(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // fill gives false for the timeout and for the end alike; eof_ tells them apart.
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

}  // namespace kavro::test
