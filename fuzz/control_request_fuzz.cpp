// What a client sends over control.sock, from arbitrary bytes: lines cut by
// the relay's rules (a limit that counts the line feed, UTF-8 checked but for
// event lines) come out the same however the reads split the stream, and
// LineReader cuts the request line as the relay does; the request line is a
// request or a refusal, a request written back reads as itself; each id line
// after a delete is an id or a refusal, an id reading back as the text's hex;
// and any line a relay could answer with reads back as itself once written.
//
// Input: byte 0 picks the line limits (0: the relay's own, else that many
// bytes), bytes 1-4 the sizes of the reads (taken in turn); the rest is the stream.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "control/protocol.h"
#include "deletion/select/select.h"

namespace {

using namespace kavro;
using namespace kavro::control;

void require(bool ok) {
  if (!ok) std::abort();
}

// One connection's stream, read as the control server reads it: through a
// buffer of its size, filled by reads of the sizes `next_size` gives.
template <typename NextSize>
class Lines {
 public:
  Lines(std::string_view stream, NextSize next_size) : stream_(stream), next_size_(next_size) {}

  // The next line ("" at the end) or its refusal's text, as the server's
  // read gives them.
  std::string read(size_t limit, bool any_bytes, bool& failed) {
    std::string line;
    failed = false;
    while (line.size() < limit) {
      if (at_ == end_) {
        if (stream_.empty()) break;
        const size_t n = std::min({stream_.size(), next_size_(), sizeof buf_});
        std::copy_n(stream_.data(), n, buf_);
        stream_.remove_prefix(n);
        at_ = 0;
        end_ = n;
      }
      bool ended = false;
      at_ += append_line_part(line, buf_ + at_, end_ - at_, limit, ended);
      if (ended) break;
    }
    if (line.empty()) return line;
    auto st = any_bytes ? check_line_length(line, limit) : check_line(line, limit);
    if (!st) {
      failed = true;
      return st.error().message();
    }
    return line;
  }

 private:
  std::string_view stream_;
  NextSize next_size_;
  char buf_[kReadBufferSize];
  size_t at_ = 0;
  size_t end_ = 0;
};

struct Read {
  std::vector<std::string> lines;  // each line, or "! " and its refusal, which ends the reading
  std::optional<Request> request;
};

template <typename NextSize>
Read read_connection(std::string_view stream, size_t request_limit, size_t event_limit, NextSize next_size) {
  Read out;
  Lines<NextSize> lines(stream, next_size);
  bool failed = false;
  std::string first = lines.read(request_limit, false, failed);
  if (failed) {
    out.lines.push_back("! " + first);
    return out;
  }
  out.lines.push_back(first);
  auto request = decode_request(first);
  if (!request) return out;
  out.request = *request;
  const auto* d = std::get_if<Request::Delete>(&request->what);
  const bool import = std::holds_alternative<Request::Import>(request->what);
  if (!(d && d->ids) && !import) return out;
  for (;;) {
    std::string line = lines.read(import ? event_limit : request_limit, import, failed);
    if (failed) {
      out.lines.push_back("! " + line);
      return out;
    }
    if (line.empty()) return out;
    out.lines.push_back(std::move(line));
  }
}

// The first line as LineReader reads it, from a pipe holding the stream.
std::string first_line_through_a_pipe(std::string_view stream, size_t limit) {
  int fds[2];
  require(::pipe(fds) == 0);
  std::string_view rest = stream;
  while (!rest.empty()) {
    const ssize_t n = ::write(fds[1], rest.data(), rest.size());
    require(n > 0);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::string line;
  auto n = reader.read_line(line, limit);
  ::close(fds[0]);
  if (!n) return "! " + n.error().message();
  require(*n == line.size());
  return line;
}

void check_request(const Request& r) {
  const std::string text = r.to_json();
  auto back = decode_request(text);
  require(back.ok() && *back == r && back->to_json() == text);
}

void check_id_line(std::string_view line) {
  const std::string_view trimmed = trim_unicode_white_space(line);
  if (trimmed.empty()) return;
  auto id = parse_event_id_line(trimmed);
  if (!id) return;
  std::string lower(trimmed);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  require(to_hex(*id) == lower);
}

void check_reply_line(std::string_view line) {
  auto r = decode_reply(line);
  if (!r) return;
  const std::string text = r->to_json();
  auto back = decode_reply(text);
  require(back.ok() && *back == *r && back->to_json() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const size_t request_limit = data[0] == 0 ? REQUEST_LINE_LIMIT : data[0];
  const size_t event_limit = data[0] == 0 ? EVENT_LINE_LIMIT : data[0];
  const uint8_t sizes[4] = {data[1], data[2], data[3], data[4]};
  const std::string_view stream(reinterpret_cast<const char*>(data + 5), size - 5);

  const Read whole = read_connection(stream, request_limit, event_limit, [] { return SIZE_MAX; });
  size_t turn = 0;
  const Read split = read_connection(stream, request_limit, event_limit,
                                     [&] { return size_t{1} + sizes[turn++ % 4] % 32; });
  require(split.lines == whole.lines && split.request == whole.request);
  // The client's reader cuts the first line the same way (the stream fits in
  // the pipe's buffer, written before it is read).
  if (stream.size() <= 32768) require(first_line_through_a_pipe(stream, request_limit) == whole.lines.front());

  if (whole.request) {
    check_request(*whole.request);
    const auto* d = std::get_if<Request::Delete>(&whole.request->what);
    for (size_t i = 1; d && i < whole.lines.size(); ++i)
      if (!whole.lines[i].starts_with("! ")) check_id_line(whole.lines[i]);
  }
  for (const std::string& line : whole.lines)
    if (!line.starts_with("! ")) check_reply_line(line);
  return 0;
}
