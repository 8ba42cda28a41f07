/*
 * Moves event lines from an input stream into the store and counts what became of them. run_import
 * first tries feed_relay, and only when no relay answers does it take the database lock and call
 * import_here on the same, still unread stream. There each line goes from LineSource through
 * trimming into an Importer, which prepares lines in batches, submits the encoded ones to the
 * writer thread and keeps a queue of receivers for the outcomes. Those outcomes, and the lines
 * settled without the writer, end up in one tally. finish() has to be called before the tally is
 * complete, and the writer is stopped only after that.
 */
#include "import/import.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "control/client.h"
#include "control/event_lines.h"
#include "control/lock.h"
#include "deletion/filter/filter.h"
#include "deletion/purge/purge.h"
#include "import/log_target.h"
#include "import/prepare.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "reads/reads.h"
#include "store/deletion_filter_thread.h"
#include "store/store.h"
#include "writer/writer.h"

namespace kavro {

namespace {

constexpr size_t kInputBuffer = 8 * 1024;

// A thread the import can't do without could not be started.
[[noreturn]] void stop_program(const Error& error) {
  // Kept in a named string so that the pointer handed on stays valid during the call.
  const std::string line = error.one_line();
  invariant_failed(line.c_str());
}

// The length of a Unicode white-space character starting at `s[i]`, 0 if none.
size_t space_at(std::string_view s, size_t i) {
  // Bytes past the end read as 0, which matches no pattern below, so a sequence cut off at the end
  // of `s` is not taken for white space.
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // U+0085 and U+00A0, the two-byte cases.
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                 // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) ||     // U+2000..200A
                                    b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))  // U+2028, 2029, 202F
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Whether a white-space character of `len` bytes ends `s`.
size_t space_before(std::string_view s) {
  // Returns the length rather than a yes or no. It steps back over continuation bytes to the lead
  // byte: for a trailing E3 80 80, lengths 1 and 2 are skipped and length 3 matches U+3000. For a
  // trailing C3 A9, length 2 reaches C3, which is no white space, so the answer is 0.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const size_t at = s.size() - len;
    // Continuation bytes can't start a character.
    if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;
    // The lengths must agree, so that the character found ends exactly where `s` does.
    if (space_at(s, at) == len) return len;
    return 0;
  }
  return 0;
}

// `owned` tells the caller whether it has to close the stream: true only for a file opened here,
// false for standard input and on failure.
Result<std::FILE*> open_input(const std::optional<std::string>& file, std::FILE* stdin_stream, bool& owned) {
  owned = false;
  if (!file || *file == "-") {
    // The buffer must be set before the first read from the stream; with a null pointer the C
    // library allocates it.
    std::setvbuf(stdin_stream, nullptr, _IOFBF, kInputBuffer);
    return stdin_stream;
  }
  // The "e" asks for close-on-exec, so a program started by this process doesn't inherit the
  // descriptor.
  std::FILE* f = std::fopen(file->c_str(), "re");
  if (f == nullptr) return Error(fmt::format("couldn't open {}", *file), Error::from_errno(errno));
  std::setvbuf(f, nullptr, _IOFBF, kInputBuffer);
  owned = true;
  return f;
}

// Closes the input on every return path of its scope, but leaves a borrowed stream open.
struct InputCloser {
  std::FILE* f;
  bool owned;
  ~InputCloser() {
    if (owned && f != nullptr) std::fclose(f);
  }
};

}  // namespace

// ---- the lines ----

LineSource::~LineSource() { std::free(buf_); }

// getline reuses and may move `buf_`, which is why a returned view lasts only until the next call.
// An empty line is a present but empty view; the end of the input is an absent one.
Result<std::optional<std::string_view>> LineSource::next() {
  errno = 0;
  const ssize_t n = ::getline(&buf_, &cap_, in_);
  if (n < 0) {
    // getline returns -1 both at the end and on failure, and only ferror tells them apart. errno
    // was cleared beforehand, so a 0 here means no cause was given and EIO stands in.
    if (std::ferror(in_)) return Error("couldn't read the events", Error::from_errno(errno ? errno : EIO));
    return std::optional<std::string_view>();
  }
  std::string_view line(buf_, static_cast<size_t>(n));
  // At most one of each is removed, in this order: "a\r\n" gives "a", and "a\r\r\n" keeps one
  // carriage return.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::optional<std::string_view>(line);
}

// ---- the tally ----

void refuse(control::Tally& tally, const std::string& reason) { ++tally.refused[reason]; }

void count_outcome(control::Tally& tally, const WriteResult& outcome) {
  if (!outcome) {
    const std::string chain = outcome.error().one_line();
    KLOG(Error, kImportLog, "importing an event failed: {}", chain);
    // The whole error text is part of the key, so failures with different texts get separate lines
    // in the summary.
    refuse(tally, "failed to store: " + chain);
    return;
  }
  switch (outcome->code) {
    case InsertOutcome::stored: ++tally.stored; return;
    case InsertOutcome::stored_older: ++tally.archived; return;
    case InsertOutcome::duplicate: ++tally.duplicate; return;
    case InsertOutcome::superseded: refuse(tally, "a newer version is stored"); return;
    case InsertOutcome::expired: refuse(tally, "expired"); return;
    case InsertOutcome::deleted: refuse(tally, "deleted"); return;
    // Leaves the switch for the code below it, while the other cases return.
    case InsertOutcome::error: break;
  }
  // The writer turns table failures into errors; a bare error code is one too.
  const std::string text = fmt::format("the store failed with LMDB code {}", outcome->lmdb_code);
  KLOG(Error, kImportLog, "importing an event failed: {}", text);
  refuse(tally, "failed to store: " + text);
}

// The refused total is summed from the reasons: 2 "expired" and 1 "deleted" print as 3 refused,
// followed by a line for each reason.
std::string import_summary(const control::Tally& tally) {
  uint64_t refused = 0;
  for (const auto& [reason, n] : tally.refused) refused += n;
  std::string out = fmt::format("imported {} events: {} stored, {} kept as history only, {} here already, {} refused\n",
                                tally.total(), tally.stored, tally.archived, tally.duplicate, refused);
  for (const auto& [reason, n] : tally.refused) out += fmt::format("  {} refused: {}\n", n, reason);
  return out;
}

void print_import_summary(const control::Tally& tally) { log::write_stdout(import_summary(tally)); }

// Only the view shrinks, nothing is copied, so the result lives as long as the text behind `text`.
// Text that is all white space comes back empty.
std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const size_t n = space_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const size_t n = space_before(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

// ---- the importer ----

Importer::Importer(Writer writer, std::shared_ptr<Store> store, bool verify)
    : writer_(std::move(writer)), store_(std::move(store)), verify_(verify) {
  batch_.reserve(kImportBatch);
}

void Importer::push(std::string_view line) { push(std::string(line)); }

void Importer::push(std::string&& line) {
  batch_.push_back(std::move(line));
  if (batch_.size() >= kImportBatch) flush();
}

// Blocks until the writer answers the oldest submission. The queue must not be empty.
void Importer::count_oldest() {
  // Moved out first, because pop_front destroys the element.
  OneShotReceiver<WriteResult> oldest = std::move(in_flight_.front());
  in_flight_.pop_front();
  // No value means the writer went away without answering; the event is then counted as a refusal,
  // so it still shows in the tally.
  std::optional<WriteResult> outcome = oldest.wait();
  if (!outcome) {
    count_outcome(tally_, WriteResult(Error(kWriterDroppedEvent)));
    return;
  }
  count_outcome(tally_, *outcome);
}

void Importer::flush() {
  // Taking the lines out leaves `batch_` empty for the next round, and the local vector owns the
  // text that the borrowed views below point into. It must stay alive and unchanged while they are
  // in use.
  std::vector<std::string> lines = std::exchange(batch_, {});
  batch_.reserve(kImportBatch);
  if (lines.empty()) return;
  std::vector<ImportLine> views;
  views.reserve(lines.size());
  for (const std::string& l : lines) views.push_back(ImportLine::borrowed(l));
  std::vector<ImportPrepared> results = prepare_import_lines(*store_, verify_, views);
  for (ImportPrepared& r : results) {
    switch (r.kind) {
      case ImportPrepared::Kind::Encoded:
        // Making room before submitting keeps the bound: with 10000 waiting, one is counted, 9999
        // remain and the new one makes 10000. This is also what slows reading down to the writer's
        // pace.
        if (in_flight_.size() >= kImportInFlight) count_oldest();
        in_flight_.push_back(writer_.submit_and_wait(std::move(r.record)));
        break;
      case ImportPrepared::Kind::Duplicate: ++tally_.duplicate; break;
      case ImportPrepared::Kind::Refused: refuse(tally_, r.refusal); break;
    }
  }
}

// The flush comes first because it can add receivers to the queue that is then drained.
const control::Tally& Importer::finish() {
  flush();
  while (!in_flight_.empty()) count_oldest();
  return tally_;
}

namespace {

// Adapts Importer to the ImportSink interface; finish() returns a copy of the tally, so the result
// outlives the importer.
class RelayImport final : public ImportSink {
 public:
  RelayImport(Writer writer, std::shared_ptr<Store> store, bool verify)
      : importer_(std::move(writer), std::move(store), verify) {}
  void push(std::string line) override { importer_.push(std::move(line)); }
  control::Tally finish() override { return importer_.finish(); }

 private:
  Importer importer_;
};

}  // namespace

std::unique_ptr<ImportSink> start_relay_import(Writer writer, std::shared_ptr<Store> store, bool verify) {
  return std::make_unique<RelayImport>(std::move(writer), std::move(store), verify);
}

// ---- through the relay ----

Result<std::optional<control::Tally>> feed_relay(const std::string& socket_path, std::FILE* input, bool verify,
                                                 std::FILE* err) {
  auto connected = control::connect_control(socket_path);
  if (!connected) return std::move(connected).error();
  // An empty optional, unlike an error, tells run_import to do the work itself.
  if (!*connected) return std::optional<control::Tally>();
  const control::Connection& connection = **connected;

  control::Streaming stream(connection, control::Request{control::Request::Import{verify}});
  LineSource source(input);
  std::optional<Error> read_failure;
  uint64_t count = 0;
  // A failed stream ends the reading early; finish() below is still called to get the reply or the
  // error.
  while (!stream.failed()) {
    auto line = source.next();
    if (!line) {
      read_failure = std::move(line).error();
      break;
    }
    if (!*line) break;
    stream.line(**line);
    ++count;
    if (count % 10000 == 0) {
      std::fprintf(err, "sent the relay %llu events so far\n", static_cast<unsigned long long>(count));
      std::fflush(err);
    }
  }
  // Reading failed: the relay would store a cut-off input as if whole, so
  // the half-close never comes from here; dropping the connection aborts it.
  if (read_failure) return std::move(*read_failure);
  auto reply = std::move(stream).finish();
  if (!reply) return std::move(reply).error();
  auto imported = control::expect_reply<control::Reply::Imported>(std::move(reply).value(), "the relay couldn't import");
  if (!imported) return std::move(imported).error();
  return std::optional<control::Tally>(std::move(imported->tally));
}

// ---- in this process ----

Result<control::Tally> import_here(const ImportParams& params, std::FILE* input, std::FILE* err) {
  auto opened = params.open_store();
  if (!opened) return std::move(opened).error();
  std::shared_ptr<Store> store = std::move(opened).value();

  // What the writer removes (deletions the import brings), for the search index.
  auto removed_channel = std::make_shared<SearchChannel>();
  std::optional<SearchFeed> search_feed;
  if (params.search) search_feed.emplace(removed_channel);
  // Written by the gathering thread alone until it is joined, and read here only afterwards, so it
  // needs no lock.
  std::vector<uint64_t> removed;
  std::thread gatherer;
  try {
    gatherer = std::thread([removed_channel, &removed] {
      while (auto work = removed_channel->recv()) removed.insert(removed.end(), work->removed.begin(), work->removed.end());
    });
  } catch (const std::system_error& e) {
    stop_program(Error("failed to spawn the gathering thread", Error::from_errno(e.code().value())));
  }
  // Without search nobody sends: the gatherer ends at once.
  if (!search_feed) removed_channel->drop_senders();

  if (store->deletions().filter() && !store->deletions().filter()->ready()) {
    if (Status started = start_deletion_filter_thread(store); !started) stop_program(started.error());
  }

  auto purge = Purge::create(*store, store, true);
  // The gatherer has to be joined before returning, since destroying a joinable std::thread
  // terminates the program. Dropping the senders first lets its recv() loop end.
  if (!purge) {
    search_feed.reset();
    removed_channel->drop_senders();
    gatherer.join();
    return Error("couldn't read the pending deletions", std::move(purge).error());
  }
  init_metrics();
  start_reader_watchdog(store->envs);

  auto [writer, requests] = Writer::channel(store);
  WriterContext ctx;
  ctx.purge = std::move(purge).value();
  ctx.requests = std::move(requests);
  ctx.store = store;
  // The feed moves into the writer's context, and the emptied local one is then destroyed, so this
  // function keeps no sender of its own.
  if (search_feed) ctx.search = std::move(*search_feed);
  search_feed.reset();
  // Bulk load: the writer holds many more index changes before merging them.
  ctx.limits.batch_merge_slots = ctx.limits.large_batch_merge_slots;
  WriterJoin join;
  if (Status started = Writer::start(std::move(ctx), join); !started)
    stop_program(started.error());

  std::optional<control::Tally> tally;
  std::optional<Error> failure;
  {
    // The importer lives in its own block, so its writer handle is gone before the writer is
    // stopped.
    Importer importer(writer, store, params.verify);
    ProgressClock progress;
    LineSource source(input);
    while (true) {
      auto line = source.next();
      if (!line) {
        failure = std::move(line).error();
        break;
      }
      if (!*line) break;
      // Lines that are blank after trimming are skipped here and never counted.
      const std::string_view trimmed = trim_unicode_space(**line);
      if (!trimmed.empty()) importer.push(trimmed);
      // The tally holds settled events only, so the figure can trail the lines read by up to 999
      // still in the batch and 10000 awaiting the writer.
      if (progress.due()) {
        write_progress(err, fmt::format("imported {} events so far", importer.tally().total()));
        progress.restart();
      }
    }
    // Even a failed read waits for what was handed over before stopping.
    tally = importer.finish();
  }

  // The order matters: the writer stops first, so nothing more is removed, and the join then waits
  // until the gatherer has taken in what was sent.
  Writer::stop(writer, join);
  gatherer.join();
  if (failure) return std::move(*failure);

  if (!removed.empty() && params.forget_in_search) {
    if (Status forgot = params.forget_in_search(*store, removed); !forgot) return std::move(forgot).error();
  }
  // Closed last, because the search callback above needs the store open.
  if (Status closed = store->close(); !closed) return std::move(closed).error();
  return std::move(*tally);
}

Status run_import(const ImportParams& params, std::FILE* err) {
  bool owned = false;
  auto input = open_input(params.file, params.stdin_stream, owned);
  if (!input) return std::move(input).error();
  InputCloser closer{*input, owned};

  const std::string socket = control_socket_path(params.db_dir);
  auto fed = feed_relay(socket, *input, params.verify, err);
  // A relay that answered but failed ends the command. There is no falling back to local work, as
  // part of the input may already have been read.
  if (!fed) return std::move(fed).error();
  if (*fed) {
    print_import_summary(**fed);
    return Status();
  }

  // Held in this scope until the function returns, and so for the whole of import_here.
  auto lock = control::lock_for_work_here(params.db_dir);
  if (!lock) return std::move(lock).error();
  auto tally = import_here(params, *input, err);
  if (!tally) return std::move(tally).error();
  print_import_summary(*tally);
  return Status();
}

}  // namespace kavro
