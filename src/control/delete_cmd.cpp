/*
 * Removes stored events chosen by a filter and age or by a list of ids, or on a dry run prints how
 * many would go. Both entry points check their input first, so a bad filter or id ends the command
 * with no relay asked and no store opened. A dry run then counts on a read-only store and returns
 * without going through run_command. A real run hands run_command two closures: one has the relay
 * queue the deletion and prints its id, the other opens the store for writing and passes the
 * choice on to delete_here.
 */
#include "control/delete_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unix_now.h"
#include "control/client.h"
#include "control/deletions.h"
#include "control/protocol.h"
#include "deletion/purge/planning.h"
#include "deletion/select/select.h"
#include "filter/filter.h"
#include "log/log.h"
#include "tables/tables.h"

namespace kavro {

namespace {

constexpr std::string_view kRefused = "the relay couldn't delete";

void print_would_delete(uint64_t n) { log::write_stdout(fmt::format("would delete {} events\n", n)); }

// `what` is the verb put into the sentence: "matches" for a filter, "picked" for ids. A failed
// conversation is returned as it is, while an "error" reply gets kRefused in front of its text.
Status print_queued(Result<control::Reply> reply, std::string_view what) {
  if (!reply) return std::move(reply).error();
  auto queued = control::expect_reply<control::Reply::Queued>(std::move(reply).value(), kRefused);
  if (!queued) return std::move(queued).error();
  log::write_stdout(fmt::format(
      "queued deletion {}: what it {} is hidden now, and the relay removes it in the background, saying how it "
      "goes in its log\n",
      queued->id, what));
  return {};
}

// Unlike std::isspace, this doesn't depend on the locale and is defined for bytes above 127, which
// are negative where char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Every byte of `fd` to its end, read 8192 bytes at a time.
Result<std::string> read_all(int fd) {
  std::string all;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal came before any byte was read, so nothing is lost by reading again.
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::vector<Bytes32>> read_id_lines(int fd) {
  auto all = read_all(fd);
  if (!all) return Error("couldn't read the ids", std::move(all).error());
  // A line feed is never inside a UTF-8 sequence: the whole is valid when every line is.
  if (!is_valid_utf8(*all)) return Error("couldn't read the ids", Error("stream did not contain valid UTF-8"));
  std::vector<Bytes32> ids;
  std::string_view rest = *all;
  for (uint64_t number = 1; !rest.empty(); ++number) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line feed takes all that is left; otherwise the feed goes with its
    // line, so a list ending in one has no extra line.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // This also takes off the carriage return that CRLF line ends leave.
    line = trim(line);
    if (line.empty()) continue;
    auto id = parse_event_id_line(line);
    if (!id) return Error(fmt::format("line {}", number), std::move(id).error());
    ids.push_back(*id);
  }
  return ids;
}

Status delete_by_filter(const DeleteSettings& settings, const std::optional<std::string>& filter_text,
                        std::optional<uint64_t> age, bool dry_run) {
  auto tags = validate_indexed_tags(settings.indexed_tags);
  if (!tags) return std::move(tags).error();
  // A view into `filter_text`, which the caller keeps alive for the whole call.
  std::optional<std::string_view> text;
  if (filter_text) text = *filter_text;
  // Refused here, before the relay is asked or the database opened.
  auto filter = deletion_spec_from_args(text, age, unix_now(), *tags);
  if (!filter) return std::move(filter).error();

  if (dry_run) {
    auto store = settings.open_read_only();
    if (!store) return std::move(store).error();
    // With a limit or `distinct_author` the events are really picked and the picks counted;
    // otherwise the count comes straight from the filter's plan.
    if (filter->limit || (filter->search && filter->search->distinct_author)) {
      // Read beside a relay that may be feeding it, as the relay's would pick.
      std::shared_ptr<const SearchPort> search;
      // `search` stays null with search off or when the filter doesn't select through the index,
      // so the index is opened only when it is used.
      if (settings.search && selects_through_index(*filter)) {
        auto opened = open_search_for_reading(*settings.search, **store);
        if (!opened) return std::move(opened).error();
        search = std::move(opened).value();
      }
      auto picked = select_events(**store, *filter, search.get());
      if (!picked) return std::move(picked).error();
      print_would_delete(picked->size());
      return {};
    }
    auto count = count_filter_plan(**store, *filter);
    if (!count) return std::move(count).error();
    print_would_delete(*count);
    return {};
  }

  return control::run_command(
      settings.db_dir,
      [&](const control::Connection& relay) -> Status {
        // The relay gets the filter text and the age as given, not the spec built above. The last
        // field is false because no id lines follow; delete_by_ids sends true.
        const control::Request request{control::Request::Delete{filter_text, age, false}};
        return print_queued(control::ask(relay, request), "matches");
      },
      [&]() -> Status {
        auto store = settings.open_for_writing();
        if (!store) return std::move(store).error();
        const PickTarget pick = [&](const Store& opened, const SearchPort* search) {
          // Moves the spec out of `filter`, so this may run only once.
          return deletion_target_from_filter(opened, std::move(filter).value(), text, age.has_value(), search);
        };
        return delete_here(std::move(store).value(), pick, settings.search);
      });
}

Status delete_by_ids(const DeleteSettings& settings, const std::string& ids_path, bool dry_run) {
  Result<std::vector<Bytes32>> ids = std::vector<Bytes32>{};
  if (ids_path == "-") {
    ids = read_id_lines(STDIN_FILENO);
  } else {
    const int fd = ::open(ids_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(fmt::format("couldn't open {}", lossy_utf8(ids_path)), Error::from_errno(errno));
    ids = read_id_lines(fd);
    ::close(fd);
  }
  // Looked at after the descriptor is closed, so a bad list doesn't leave the file open.
  if (!ids) return std::move(ids).error();

  if (dry_run) {
    auto store = settings.open_read_only();
    if (!store) return std::move(store).error();
    auto picked = select_by_ids(**store, *ids);
    if (!picked) return std::move(picked).error();
    print_would_delete(picked->size());
    return {};
  }

  return control::run_command(
      settings.db_dir,
      [&](const control::Connection& relay) -> Status {
        // The loop needs no check of its own: after a failed write `line` does nothing, and
        // `finish` still reads the reply, which may say why the relay refused.
        control::Streaming out(relay, control::Request{control::Request::Delete{std::nullopt, std::nullopt, true}});
        // Every id, repeats included: the relay picks what is stored.
        for (const Bytes32& id : *ids) out.line(to_hex(id));
        return print_queued(std::move(out).finish(), "picked");
      },
      [&]() -> Status {
        auto store = settings.open_for_writing();
        if (!store) return std::move(store).error();
        // Ids need no search index, so they are picked before delete_here opens it, and while
        // `store` is still held here.
        auto picked = select_by_ids(**store, *ids);
        if (!picked) return std::move(picked).error();
        return delete_here(std::move(store).value(), SpecTarget(SeqsTarget(std::move(picked).value())),
                           settings.search);
      });
}

}  // namespace kavro
