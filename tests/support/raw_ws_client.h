// A blocking WebSocket client on a plain socket, for tests that send exactly
// the bytes they want (malformed frames included) and read the server's
// frames as they come.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::test {

// One client frame: `first` is byte 0 (FIN, RSV bits, opcode); masked with a
// fixed key unless `masked` is false. `announced` overrides the length the
// header gives (for frames that claim more than they carry).
std::string client_frame(uint8_t first, std::string_view payload, bool masked = true,
                         std::optional<uint64_t> announced = std::nullopt);

struct ServerFrame {
  uint8_t first = 0;  // FIN, RSV, opcode
  bool masked = false;
  std::string payload;
  uint8_t opcode() const { return first & 0x0F; }
  bool fin() const { return (first & 0x80) != 0; }
  // The close frame's status code; 0 when the payload holds none.
  uint16_t close_code() const;
};

class RawWsClient {
 public:
  ~RawWsClient();
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  // Connects to 127.0.0.1:port and upgrades, writing `behind_request` in the same
  // write as the request; none when the upgrade is not answered with 101.
  // `recv_buffer` > 0 sets SO_RCVBUF before connecting.
  static std::unique_ptr<RawWsClient> connect(uint16_t port, std::string_view behind_request = {},
                                              int recv_buffer = 0, const char* source_address = nullptr);
  // Connects to the unix socket at `path` and upgrades, as above.
  static std::unique_ptr<RawWsClient> connect_unix(const std::string& path, std::string_view behind_request = {});
  // Connects without upgrading.
  static std::unique_ptr<RawWsClient> connect_plain(uint16_t port);

  // False when the socket refused them (the server closed it).
  bool send_raw(std::string_view bytes);
  bool send_text(std::string_view text) { return send_raw(client_frame(0x81, text)); }
  bool send_binary(std::string_view bytes) { return send_raw(client_frame(0x82, bytes)); }
  bool send_ping(std::string_view payload) { return send_raw(client_frame(0x89, payload)); }
  bool send_pong(std::string_view payload) { return send_raw(client_frame(0x8A, payload)); }
  bool send_close(uint16_t code);

  // The next whole frame; none at the timeout or the end of the stream.
  std::optional<ServerFrame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next text frame's payload, answering nothing and skipping pings; none as above.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the end of the stream; false at the timeout. Frames read meanwhile are dropped.
  bool wait_eof(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool eof() const { return eof_; }
  // Reads whatever comes until `marker` is among the pending bytes; false at
  // the timeout or the end of the stream before it.
  bool receive_until(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes received and not yet taken as frames (the upgrade response's tail included).
  const std::string& pending() const { return in_; }
  // What came before the first frame: the upgrade response's head.
  const std::string& response() const { return response_; }
  int fd() const { return fd_; }
  void shutdown_write();

 private:
  explicit RawWsClient(int fd) : fd_(fd) {}
  // Upgrades the connection on `fd` (taken over); none unless answered with 101.
  static std::unique_ptr<RawWsClient> upgrade(int fd, std::string_view behind_request);
  // Reads once, waiting until `deadline`; false at the deadline or the end of the stream.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  bool eof_ = false;
  std::string in_;
  std::string response_;
};

}  // namespace kavro::test
