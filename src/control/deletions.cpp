/*
 * Lists the pending deletions and how far each has got, cancels one, or carries one out in this
 * process. Listing loads the specs, picked sets and progress through one read transaction, makes a
 * row of each deletion and prints the rows as text or JSON. Cancelling goes through run_command,
 * so a relay does it when one answers and cancel_here does it otherwise. cancel_here and
 * delete_here act as the database's writer and rely on the lock already being held, which
 * run_command sees to.
 */
#include "control/deletions.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "base/writer_thread.h"
#include "control/client.h"
#include "control/protocol.h"
#include "deletion/pending/pending_deletion.h"
#include "deletion/pending/progress.h"
#include "deletion/purge/purge.h"
#include "json/json.h"
#include "json/pretty.h"
#include "log/log.h"
#include "store/pending_records.h"
#include "store/store.h"

namespace kavro {

namespace {

// The position is the table number kept in a stored progress, 3 being "authors", so the order must
// agree with the numbers the sweep stores; otherwise the listing names the wrong index.
constexpr std::string_view kSweptTables[] = {"ids", "created", "kinds", "authors", "author_kinds", "tags", "facets"};

// A number past the end of the array gives "?" instead of reading outside it.
std::string table_name(uint64_t table) {
  return table < std::size(kSweptTables) ? std::string(kSweptTables[table]) : "?";
}

// `kind` points at a string literal, so nobody has to own it.
struct Covered {
  const char* kind;
  std::string covers;
};

// std::visit needs a call operator for each alternative of the target, so a new kind of target
// doesn't compile until it is described here.
Covered covers_of(const SpecTarget& target) {
  struct Visitor {
    Covered operator()(const FilterTarget& f) const {
      if (f.until) return {"filter", fmt::format("what {} matches, up to {}", f.text, *f.until)};
      return {"filter", fmt::format("what {} matches", f.text)};
    }
    Covered operator()(const SeqsTarget& s) const { return {"picked", fmt::format("{} events picked", s.seqs->size())}; }
    Covered operator()(const DeletionTarget& d) const {
      return {"nip09", fmt::format("a NIP-09 deletion by {} of {} and {}", to_hex(d.author),
                                   count_phrase(d.ids.size(), "id", "ids"),
                                   count_phrase(d.addresses.size(), "address", "addresses"))};
    }
    Covered operator()(const VanishTarget& v) const {
      return {"vanish", fmt::format("a request to vanish by {}, up to {}", to_hex(v.author), v.until)};
    }
  };
  return std::visit(Visitor{}, target);
}

// Stage, done and text line from what is stored beside the deletion.
void place_stage(DeletionRow& row, const Spec& spec, const std::optional<SharedSeqSet>& picked,
                 const std::optional<Progress>& progress) {
  // No picked set is stored yet, so `events` stays unset, which differs from a stored but empty
  // set, shown as 0.
  if (!picked) {
    if (std::holds_alternative<DeletionTarget>(spec.target)) {
      row.stage = "queued";
      row.line = "waiting its turn";
    } else {
      row.stage = "finding";
      row.line = "finding what it removes";
    }
    return;
  }
  const SeqSet& seqs = **picked;
  const uint64_t events = seqs.size();
  row.events = events;
  // The set is known but no progress is stored: the row can tell the size, and `done` keeps its 0.
  if (!progress) {
    row.stage = "queued";
    row.line = fmt::format("{} events to remove, waiting its turn", events);
    return;
  }
  // `after` is a sequence number, not a count, so it is turned into the number of picked events up
  // to and including it: for the set 3, 8, 15, 20 and `after` 15, `done` is 3. Without `after`
  // nothing is done yet.
  const uint64_t done = progress->after ? seqs.count_at_or_below(*progress->after) : 0;
  switch (progress->kind) {
    case Progress::Kind::each:
      row.stage = "removing";
      row.done = done;
      row.line = fmt::format("removed {} of {} events", done, events);
      return;
    case Progress::Kind::records:
      row.stage = "undoing";
      row.done = done;
      row.line = fmt::format("sweeping {} events: undoing what {} of them counted toward", events, done);
      return;
    // `done` stays 0 in this stage; the name of the index is what tells how far the sweep is.
    case Progress::Kind::table:
      row.stage = "sweeping";
      row.table = table_name(progress->table);
      row.line = fmt::format("sweeping {} events: walking the {} index", events, *row.table);
      return;
    case Progress::Kind::forget:
      row.stage = "forgetting";
      row.done = done;
      row.line = fmt::format("sweeping {} events: removed {} of their records", events, done);
      return;
  }
}

}  // namespace

Result<std::vector<DeletionRow>> list_deletions(const Store& store) {
  auto begun = store.begin_read();
  if (!begun) return begun.error().to_error().context("couldn't read the queued deletions");
  // All the reads below share this transaction, so a relay removing events meanwhile can't make a
  // spec, its picked set and its progress disagree.
  Txn txn = std::move(begun).value();
  auto loaded = load_pending_deletions(store, txn);
  if (!loaded) return loaded.error().to_error().context("couldn't read the queued deletions");

  std::vector<DeletionRow> rows;
  // `watermark` and `events` keep their defaults, and the reason the record can't be read takes
  // the place of what it covers.
  for (const auto& [id, error] : loaded->unreadable) {
    DeletionRow row;
    row.id = id;
    row.kind = "unreadable";
    row.covers = error.one_line();
    row.stage = "unreadable";
    row.line = "unreadable: the relay drops it when it starts";
    rows.push_back(std::move(row));
  }
  for (const std::shared_ptr<const Spec>& spec : loaded->specs) {
    auto picked = Pending::load_picked(store, txn, spec->id);
    if (!picked) return std::move(picked).error().context(fmt::format("couldn't read deletion {}", spec->id));
    auto progress = load_progress(store, txn, spec->id);
    if (!progress) return progress.error().to_error().context(fmt::format("couldn't read deletion {}", spec->id));
    DeletionRow row;
    row.id = spec->id;
    Covered c = covers_of(spec->target);
    row.kind = c.kind;
    row.covers = std::move(c.covers);
    row.watermark = spec->watermark;
    place_stage(row, *spec, *picked, *progress);
    rows.push_back(std::move(row));
  }
  // The unreadable rows were added first, so without the sort they would stand ahead of readable
  // ones with lower ids.
  std::sort(rows.begin(), rows.end(), [](const DeletionRow& a, const DeletionRow& b) { return a.id < b.id; });
  return rows;
}

std::string deletions_text(const std::vector<DeletionRow>& rows) {
  if (rows.empty()) return "no deletions pending\n";
  std::string out;
  for (const DeletionRow& row : rows) out += fmt::format("{}: {}\n  {}\n", row.id, row.covers, row.line);
  return out;
}

std::string deletions_json(const std::vector<DeletionRow>& rows) {
  using json::Value;
  std::vector<Value> items;
  for (const DeletionRow& row : rows) {
    std::vector<json::Member> m;
    m.push_back({"id", Value::uint(row.id)});
    m.push_back({"kind", Value::string(row.kind)});
    m.push_back({"covers", Value::string(row.covers)});
    m.push_back({"watermark", Value::uint(row.watermark)});
    // The "events" member is there even when no set is stored, while "table" is left out when
    // unset.
    m.push_back({"events", row.events ? Value::uint(*row.events) : Value()});
    m.push_back({"stage", Value::string(row.stage)});
    if (row.table) m.push_back({"table", Value::string(*row.table)});
    m.push_back({"done", Value::uint(row.done)});
    items.push_back(Value::object(std::move(m)));
  }
  return json::to_pretty_string(Value::array(std::move(items))) + "\n";
}

Status run_deletions(const Store& store, bool json, int out_fd) {
  auto rows = list_deletions(store);
  if (!rows) return std::move(rows).error();
  const std::string out = json ? deletions_json(*rows) : deletions_text(*rows);
  std::string_view left = out;
  // One write may take only part of the text, into a pipe for instance, so the loop goes on with
  // what is left.
  while (!left.empty()) {
    const ssize_t n = ::write(out_fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("couldn't write the deletions to standard output", Error::from_errno(errno));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Leaves the store open: closing it is up to the caller, as run_cancel does, whereas delete_here
// closes its own.
Status cancel_here(Store& store, uint64_t id) {
  // The relay is stopped and the lock held: this command is the writer.
  ActingWriter writer;
  // No planning threads and no read-ahead: it only takes the deletion out.
  auto worker = Purge::create(store, nullptr, false);
  if (!worker) return std::move(worker).error();
  return (*worker)->cancel(store, id);
}

Status run_cancel(const std::string& db_dir, uint64_t id,
                  const std::function<Result<std::shared_ptr<Store>>()>& open_here) {
  Status done = control::run_command(
      db_dir,
      [&](const control::Connection& relay) -> Status {
        const control::Request request{control::Request::Cancel{id}};
        auto reply = control::ask(relay, request);
        if (!reply) return std::move(reply).error();
        // The relay's refusal in its own words.
        auto cancelled = control::expect_reply<control::Reply::Cancelled>(std::move(reply).value(), "");
        if (!cancelled) return std::move(cancelled).error();
        return {};
      },
      [&]() -> Status {
        auto store = open_here();
        if (!store) return std::move(store).error();
        if (Status st = cancel_here(**store, id); !st) return st;
        return (*store)->close();
      });
  // Both ways meet here, so the line is printed once, and only after the relay has confirmed or
  // the store has closed without an error.
  if (!done) return done;
  log::write_stdout(fmt::format("cancelled deletion {}: what it hadn't removed yet is shown again\n", id));
  return {};
}

// The target is already chosen, so it is wrapped in a picker that ignores the store and the index.
// The picker moves `target` out and so may be called only once, as the overload below does.
Status delete_here(std::shared_ptr<Store> store, SpecTarget target, const std::optional<SearchIndexPlace>& search) {
  return delete_here(
      std::move(store), [&target](const Store&, const SearchPort*) -> Result<SpecTarget> { return std::move(target); },
      search);
}

Status delete_here(std::shared_ptr<Store> store, const PickTarget& pick, const std::optional<SearchIndexPlace>& search) {
  // The relay is stopped and the lock held: this command is the writer.
  ActingWriter writer;
  MonoClock::time_point last_progress = MonoClock::now();
  OfflineSearchIndex index;
  // With search off `index` stays as constructed, and `pick` gets no search to pick through.
  if (search) {
    auto opened = open_search_here(*search, *store);
    if (!opened) return std::move(opened).error();
    index = std::move(opened).value();
  }
  // The pick comes after the index is open, since it may search through it, and before
  // run_offline, so a pick that fails ends the command with nothing queued.
  auto target = pick(*store, index.search.get());
  if (!target) return std::move(target).error();
  auto removed = Purge::run_offline(*store, store, std::move(target).value(), index.cell.get(), last_progress);
  if (!removed) return std::move(removed).error();
  // Closed before the count is printed, so a failing close is the command's error and isn't
  // preceded by a message of success.
  if (Status st = store->close(); !st) return st;
  log::write_stdout(fmt::format("deleted {} events\n", *removed));
  return {};
}

}  // namespace kavro
