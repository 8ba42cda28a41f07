// The import command: event lines from a file or standard input stored
// through a running relay (over control.sock) or, with none answering, by a
// writer of the command's own under the database lock; and the importer and
// tally that the relay's control server shares.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "control/import_sink.h"
#include "control/protocol.h"
#include "writer/request.h"

namespace kavro {

class Store;

// Lines checked together, and outcomes waited for at most at once.
inline constexpr size_t kImportBatch = 1000;
inline constexpr size_t kImportInFlight = 10000;

inline constexpr const char* kWriterDroppedEvent = "the writer dropped the event";

// Counts one writer outcome (a failure is logged at ERROR and refused as
// "failed to store: {the error}").
void count_outcome(control::Tally& tally, const WriteResult& outcome);
// One more refusal for `reason`.
void refuse(control::Tally& tally, const std::string& reason);

// "imported {} events: ..." and one "  {} refused: {}" line per reason.
std::string import_summary(const control::Tally& tally);
void print_import_summary(const control::Tally& tally);

// The lines of an import's input, read as the command reads them: each without
// its line feed and a carriage return right before it; a last line without a
// line feed counts too.
class LineSource {
 public:
  explicit LineSource(std::FILE* in) : in_(in) {}
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;
  ~LineSource();

  // The next line (valid until the next call), none at the end of the input.
  Result<std::optional<std::string_view>> next();

 private:
  std::FILE* in_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// One import into one writer: lines are checked 1000 at a time; events ready
// for the writer are handed over in line order and their outcomes counted
// oldest first, with at most 10000 waiting. Blocks its caller.
class Importer {
 public:
  Importer(Writer writer, std::shared_ptr<Store> store, bool verify);

  // Takes a copy of the line; checks the batch once it holds 1000.
  void push(std::string_view line);
  void push(std::string&& line);
  // Checks the lines waiting and hands the ready ones to the writer.
  void flush();
  // The last batch, then every outcome counted.
  const control::Tally& finish();

  const control::Tally& tally() const { return tally_; }
  size_t in_flight() const { return in_flight_.size(); }

 private:
  void count_oldest();

  Writer writer_;
  std::shared_ptr<Store> store_;
  bool verify_;
  std::vector<std::string> batch_;
  std::deque<OneShotReceiver<WriteResult>> in_flight_;
  control::Tally tally_;
};

// The relay's control server's importer: one Importer over the relay's own
// writer (fits `StartImport`).
std::unique_ptr<ImportSink> start_relay_import(Writer writer, std::shared_ptr<Store> store, bool verify);

// Sending the lines to a running relay: none when nobody answers (the input
// is then left unread), else the relay's tally or the failure. Lines go as
// read, less their line end; `err` gets "sent the relay {} events so far"
// every 10000 lines.
Result<std::optional<control::Tally>> feed_relay(const std::string& socket_path, std::FILE* input, bool verify,
                                                 std::FILE* err);

struct ImportParams {
  std::string db_dir;
  // Absent or "-": standard input.
  std::optional<std::string> file;
  bool verify = true;
  // Full-text search on: sequence numbers the import removed are gathered
  // for `forget_in_search` once the writer has stopped.
  bool search = false;
  // Opens the database for writing; called under the database lock.
  std::function<Result<std::shared_ptr<Store>>()> open_store;
  // Drops the removed sequence numbers' documents from the search index,
  // the writer stopped and the store still open; an error fails the import.
  std::function<Status(Store&, const std::vector<uint64_t>&)> forget_in_search;
  // Where the input is read from when `file` names standard input.
  std::FILE* stdin_stream = stdin;
};

// The command; prints the summary on standard output, progress on `err`.
Status run_import(const ImportParams& params, std::FILE* err);

// The work with no relay answering, the lock held by the caller: the tally.
Result<control::Tally> import_here(const ImportParams& params, std::FILE* input, std::FILE* err);

}  // namespace kavro
