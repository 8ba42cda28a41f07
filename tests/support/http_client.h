// A blocking HTTP/1.1 client on a plain socket for tests that send exactly the
// bytes they want (pipelined, dribbled, malformed) and read answers as the
// server frames them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::test {

struct HttpAnswer {
  unsigned status = 0;
  std::string head;  // the status line and header lines, as received
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The first value of `name` (lower case); empty when missing.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects to host:port (an IPv4 or IPv6 literal); none when it can't.
  static std::unique_ptr<HttpClient> connect(uint16_t port, const char* host = "127.0.0.1");
  // Connects to the unix socket at `path`; none when it can't.
  static std::unique_ptr<HttpClient> connect_unix(const std::string& path);

  bool send(std::string_view bytes);
  // The next answer; `head_only` for an answer to HEAD (its content-length
  // announces a body that doesn't come). None at the timeout or the end of
  // the stream before a whole answer.
  std::optional<HttpAnswer> read_answer(bool head_only = false,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the end of the stream; false at the timeout. What came is kept.
  bool wait_eof(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes received and not yet taken as answers.
  const std::string& pending() const { return in_; }
  int fd() const { return fd_; }

 private:
  explicit HttpClient(int fd) : fd_(fd) {}
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_;
  bool eof_ = false;
  std::string in_;
};

}  // namespace kavro::test
