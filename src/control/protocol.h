// What a maintenance command and a running relay say to each other over
// control.sock: one compact JSON object a line each way, one request per
// connection, sent first. `delete` with ids and `import` follow their request
// with data lines, ended by the client's half-close; every other request is
// answered without any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kavro::control {

// Longest line the relay reads, its line feed included: the request line and
// each id line after a `delete` with ids...
inline constexpr size_t REQUEST_LINE_LIMIT = 1048576;
// ...and each event line of an import.
inline constexpr size_t EVENT_LINE_LIMIT = 67108864;

// Both ends read through buffers of this size.
inline constexpr size_t kReadBufferSize = 8192;

// Read-ahead threads a repack may ask for, on either end: 4 a processor, at
// most 64. A request for thousands would otherwise start thousands.
inline constexpr uint64_t kMaxRepackThreads = 64;
uint64_t clamp_repack_threads(uint64_t requested);

struct Request {
  // Queue a deletion by filter and age (the relay builds it, counting the age
  // back from its own clock), or by the ids that follow as data lines.
  struct Delete {
    // The --filter text exactly as given, never re-encoded.
    std::optional<std::string> filter;
    std::optional<uint64_t> age;
    bool ids = false;
    bool operator==(const Delete&) const = default;
  };
  struct Cancel {
    uint64_t id = 0;
    bool operator==(const Cancel&) const = default;
  };
  // The event lines follow.
  struct Import {
    bool verify = true;
    bool operator==(const Import&) const = default;
  };
  struct Repack {
    bool bodies = false;
    uint64_t threads = 0;
    bool operator==(const Repack&) const = default;
  };

  std::variant<Delete, Cancel, Import, Repack> what;
  bool operator==(const Request&) const = default;

  // Compact JSON, fields in their fixed order; `ids` written only when true.
  std::string to_json() const;
};

// The line as one request: JSON white space around the object is allowed,
// nothing else. Fields may come in any order, unknown ones are skipped, a
// missing `filter` or `age` is null and a missing `ids` false; a missing `id`,
// `verify`, `bodies` or `threads`, a key given twice, another variant or
// anything but one object of one key fails with "not a request" caused by
// what is wrong. `threads` comes back clamped.
Result<Request> decode_request(std::string_view line);

// The outcome counts of an import.
struct Tally {
  uint64_t stored = 0;
  uint64_t archived = 0;   // stored as history only
  uint64_t duplicate = 0;  // here already
  // Reason text to count, in ascending byte order.
  std::map<std::string, uint64_t> refused;
  bool operator==(const Tally&) const = default;

  // Every line counted, whatever its outcome.
  uint64_t total() const;
};

// A duration as the wire carries it.
struct WireDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1000000000
  bool operator==(const WireDuration&) const = default;
};

// The result of a repack, as plain fields: the repack module fills it.
struct Repacked {
  // Each table copied, by table number: its name and its entries.
  std::vector<std::pair<std::string, uint64_t>> tables;
  uint64_t before = 0;  // bytes of the file before
  uint64_t after = 0;   // and after
  WireDuration elapsed;  // from the start to the copy being in place
  WireDuration paused;   // how long the writer waited at the end
  bool operator==(const Repacked&) const = default;
};

struct Reply {
  struct Queued {
    uint64_t id = 0;
    bool operator==(const Queued&) const = default;
  };
  struct Cancelled {
    uint64_t id = 0;
    bool operator==(const Cancelled&) const = default;
  };
  struct Imported {
    Tally tally;
    bool operator==(const Imported&) const = default;
  };
  // One line of how a repack is going.
  struct Progress {
    std::string text;
    bool operator==(const Progress&) const = default;
  };
  struct Repacked {
    control::Repacked repacked;
    bool operator==(const Repacked&) const = default;
  };
  // What went wrong, on one line.
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };

  // The variants in the order of their tags.
  std::variant<Queued, Cancelled, Imported, Progress, Repacked, Error> what;
  bool operator==(const Reply&) const = default;

  // The one reply a failed request gets: the error and its causes, joined
  // by ": ".
  static Reply failure(const kavro::Error& error);

  std::string to_json() const;
};

// One reply line (its line end already dropped). Anything but one object of
// one known tag with a well-formed value fails, with what is wrong.
Result<Reply> decode_reply(std::string_view line);

// Appends buffered bytes to `line` up to and including the first line feed,
// until `line` holds `limit` bytes; the bytes taken, `ended` set when the
// line feed was among them.
size_t append_line_part(std::string& line, const char* data, size_t size, size_t limit, bool& ended);

// Lines off a stream through an 8192-byte buffer, reads interrupted by a
// signal retried.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Reads up to and including the next line feed, the end of the stream, or
  // `limit` bytes, whichever comes first, into `line` (cleared first). The
  // count read, 0 at the end of the stream. A line that fills `limit` bytes
  // without its line feed fails with "a line is longer than {limit} bytes";
  // one that isn't UTF-8 with "stream did not contain valid UTF-8"; a read
  // error with the system's error.
  Result<size_t> read_line(std::string& line, size_t limit = SIZE_MAX);

 private:
  int fd_;
  char buf_[kReadBufferSize];
  size_t at_ = 0;
  size_t end_ = 0;
};

// The checks of a line read up to `limit` bytes: the length first (a line cut
// at the limit may end inside a character, and is too long rather than bad
// UTF-8), then the text.
Status check_line(std::string_view line, size_t limit);
// The first of those alone: a line that fills `limit` bytes without its line feed.
Status check_line_length(std::string_view line, size_t limit);

}  // namespace kavro::control
