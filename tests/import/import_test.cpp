// The import command: how outcomes are tallied and summed up, which lines are
// read and how (line ends, white space, broken lines counted under their
// reasons), events here already kept from the writer, versions and
// deletions, the real program's runs (summary, missing file, held lock, lock
// freed), a round trip through export, a kill -9 in the middle, and input
// written independently with nostr-tools, offline and through a relay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "control/export.h"
#include "control/lock.h"
#include "event/event.h"
#include "import/import.h"
#include "store/store.h"
#include "support/event_lines.h"
#include "support/command_setup.h"
#include "support/events.h"
#include "support/file_bytes.h"
#include "support/node_script.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/paths.h"
#include "writer/request.h"

namespace kavro {
namespace {

// 2^30 bytes, 1 GiB. Every Store::open in these tests gets the same value.
constexpr uint64_t kMap = uint64_t{1} << 30;

// Adds up the refused lines and not the reasons: counts of 3, 1, 1 and 1 under four reasons give
// 6.
uint64_t refused_total(const control::Tally& t) {
  uint64_t n = 0;
  for (const auto& [reason, c] : t.refused) n += c;
  return n;
}

// Each outcome goes into a fresh tally, so a total of 1 shows that it landed under one heading and
// no other.
TEST(ImportTally, CountsEveryOutcomeAndSumsItUp) {
  struct Case {
    WriteResult outcome;
    uint64_t stored, archived, duplicate;
    std::string reason;  // empty: nothing refused
  };
  std::vector<Case> cases;
  cases.push_back({InsertOutcome{InsertOutcome::stored, 1, 0}, 1, 0, 0, ""});
  cases.push_back({InsertOutcome{InsertOutcome::stored_older, 2, 0}, 0, 1, 0, ""});
  cases.push_back({InsertOutcome{InsertOutcome::duplicate, 0, 0}, 0, 0, 1, ""});
  cases.push_back({InsertOutcome{InsertOutcome::superseded, 0, 0}, 0, 0, 0, "a newer version is stored"});
  cases.push_back({InsertOutcome{InsertOutcome::expired, 0, 0}, 0, 0, 0, "expired"});
  cases.push_back({InsertOutcome{InsertOutcome::deleted, 0, 0}, 0, 0, 0, "deleted"});
  // The reason spells out the whole chain of causes, joined by colons, so failures with different
  // causes are counted apart.
  cases.push_back({WriteResult(Error("couldn't store", Error("disk full"))), 0, 0, 0,
                   "failed to store: couldn't store: disk full"});
  for (const Case& c : cases) {
    control::Tally t;
    count_outcome(t, c.outcome);
    EXPECT_EQ(t.stored, c.stored);
    EXPECT_EQ(t.archived, c.archived);
    EXPECT_EQ(t.duplicate, c.duplicate);
    if (c.reason.empty()) {
      EXPECT_TRUE(t.refused.empty());
    } else {
      EXPECT_EQ(t.refused, (std::map<std::string, uint64_t>{{c.reason, 1}}));
    }
    EXPECT_EQ(t.total(), 1u);
  }

  // One stored, one duplicate and one refused make the 3 of the headline; two more refusals below
  // make it 5, with 3 refused.
  control::Tally example;
  count_outcome(example, InsertOutcome{InsertOutcome::stored, 1, 0});
  ++example.duplicate;
  refuse(example, "invalid: bad signature");
  EXPECT_EQ(import_summary(example),
            "imported 3 events: 1 stored, 0 kept as history only, 1 here already, 1 refused\n"
            "  1 refused: invalid: bad signature\n");
  refuse(example, "ephemeral");
  refuse(example, "ephemeral");
  // Reasons in byte order, each with its count.
  EXPECT_EQ(import_summary(example),
            "imported 5 events: 1 stored, 0 kept as history only, 1 here already, 3 refused\n"
            "  2 refused: ephemeral\n"
            "  1 refused: invalid: bad signature\n");
  // With nothing refused the summary is the headline alone, without reason lines.
  EXPECT_EQ(import_summary(control::Tally{}),
            "imported 0 events: 0 stored, 0 kept as history only, 0 here already, 0 refused\n");
}

// The trim takes whole UTF-8 characters, not bytes: C2 A0 goes as a pair, while a lone A0 stays.
// It stops at the first character that is no space, so the space after a stray FF stays too.
TEST(ImportLines, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  {}  ", "{}"},
      {"\xC2\xA0{}\xE3\x80\x80", "{}"},                    // no-break space, ideographic space
      {"\xE2\x80\xA8\xE2\x80\x8A{}\xC2\x85", "{}"},        // line separator, hair space, next line
      {"\xE2\x80\x8B{}", "\xE2\x80\x8B{}"},                // zero width space is no white space
      {"{ \xC2\xA0 }", "{ \xC2\xA0 }"},                    // inside stays
      {"{}\xA0", "{}\xA0"},                                // a stray continuation byte isn't a space
      {"\xFF {}", "\xFF {}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_space(in), want) << in;
}

// Imports into a database of the test's own, under its lock, no relay answering.
class ImportHere : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE holds for the whole process: a write to a closed pipe then fails with EPIPE
  // and doesn't kill the test run.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  std::string db() const { return (dir_.path() / "db").string(); }

  ImportParams params(bool verify = true) {
    ImportParams p;
    p.db_dir = db();
    p.verify = verify;
    // The callback captures the fixture and reads settings_ when it is called, so a test can
    // change the settings up to the import itself.
    p.open_store = [this]() -> Result<std::shared_ptr<Store>> {
      return Store::open(db(), kMap, settings_, Store::OpenMode::writable);
    };
    return p;
  }

  // Writes the text to a file and imports it as the command would without a relay. Each call opens
  // the database anew, so a second call sees what the first one stored.
  control::Tally import_text(const std::string& text, bool verify = true) {
    const std::string path = test::write_text_file(dir_.path() / "in.jsonl", text);
    std::FILE* in = std::fopen(path.c_str(), "r");
    std::FILE* err = std::tmpfile();
    // Held until the function returns, around the whole import. It is free again when the next
    // import_text asks for it.
    auto lock = must(try_lock_database(db()));
    EXPECT_TRUE(lock.has_value());
    auto tally = import_here(params(verify), in, err);
    std::fclose(in);
    std::fclose(err);
    EXPECT_TRUE(tally) << tally.error().report();
    // EXPECT doesn't stop the test, so a failed import returns an empty tally here and the
    // caller's own checks still run.
    return tally ? *tally : control::Tally{};
  }

  // The stored ids, as export sees them, sorted.
  std::vector<std::string> exported_ids() {
    auto store = must(Store::open(db(), kMap, settings_, Store::OpenMode::read_only));
    const std::string out_path = (dir_.path() / "export.jsonl").string();
    std::FILE* out = std::fopen(out_path.c_str(), "w");
    std::FILE* err = std::tmpfile();
    // The export writes to the descriptor itself, past the buffer of `out`. Nothing else is
    // written through `out`, so the bytes can't get out of order.
    Status st = run_export(*store, {}, fileno(out), err);
    EXPECT_TRUE(st) << st.error().report();
    std::fclose(out);
    std::fclose(err);
    std::vector<std::string> ids;
    for (const std::string& line : lines_of(test::read_bytes(out_path))) ids.push_back(must(Event::from_json(line)).id);
    // Sorted so that callers can compare sets of ids without depending on the order of the export.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  ScratchDir dir_;
  // Defaults, unless a test changes them before its first import.
  StoreSettings settings_;
};

TEST_F(ImportHere, BrokenLinesAreCountedUnderTheirReasonsAndTheGoodOnesStored) {
  Author a;
  std::vector<Event> good;
  // The time and the content differ for each note, so the five ids differ too.
  for (int i = 0; i < 5; ++i) good.push_back(make_event(a, 1, 1700000000 + i, {}, fmt::format("note {}", i)));
  Event bad_sig = make_event(a, 1, 1700000100, {}, "bad sig");
  bad_sig.sig[5] = bad_sig.sig[5] == '0' ? '1' : '0';
  Event bad_id = make_event(a, 1, 1700000101, {}, "bad id");
  bad_id.content += "x";
  const Event ephemeral = make_event(a, 20001, 1700000102);
  // The first 80 bytes end inside the object, so the JSON never closes.
  const std::string truncated = good[0].to_json().substr(0, 80);

  std::string text;
  text += good[0].to_json() + "\n";
  text += "\n";
  text += " \t \n";
  text += good[1].to_json() + "\r\n";
  text += "not json at all\n";
  text += truncated + "\n";
  // FF and FE occur nowhere in valid UTF-8. This is the third line that is no event, beside the
  // plain text and the truncated one.
  text += "{\"content\":\"\xFF\xFE\"}\n";
  text += bad_sig.to_json() + "\n";
  text += bad_id.to_json() + "\n";
  text += ephemeral.to_json() + "\n";
  // The no-break space in front and the blanks behind must be trimmed before parsing, or a good
  // event would be refused.
  text += "\xC2\xA0" + good[2].to_json() + "  \n";
  text += good[0].to_json() + "\n";  // the same event again in the same batch: the writer's duplicate
  text += good[3].to_json() + "\r\n";
  text += good[4].to_json();  // no line feed at the end

  control::Tally t = import_text(text);
  EXPECT_EQ(t.stored, 5u);
  EXPECT_EQ(t.archived, 0u);
  EXPECT_EQ(t.duplicate, 1u);
  // With 5 stored and 1 duplicate these 6 make up the 12 lines that aren't blank.
  EXPECT_EQ(t.refused, (std::map<std::string, uint64_t>{{"not a NIP-01 event", 3},
                                                         {"invalid: bad signature", 1},
                                                         {"invalid: event id does not match", 1},
                                                         {"ephemeral", 1}}));
  EXPECT_EQ(t.total(), 12u);  // the two blank lines aren't counted

  std::vector<std::string> want;
  for (const Event& e : good) want.push_back(e.id);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(exported_ids(), want);

  // Again: every good event is here already, found before the writer.
  control::Tally again = import_text(text);
  EXPECT_EQ(again.stored, 0u);
  // Five good events and the repeated line, which the first run had left to the writer to find.
  EXPECT_EQ(again.duplicate, 6u);
  // Refused lines leave nothing behind in the store, so the second run refuses the same 6 again.
  EXPECT_EQ(refused_total(again), 6u);
  EXPECT_EQ(exported_ids(), want);
}

TEST_F(ImportHere, AnEmptyInputStoresNothing) {
  control::Tally t = import_text("");
  EXPECT_EQ(t, control::Tally{});
  EXPECT_EQ(import_summary(t), "imported 0 events: 0 stored, 0 kept as history only, 0 here already, 0 refused\n");
}

TEST_F(ImportHere, VersionsAndDeletionsOfEarlierLines) {
  // Without history an older version is refused as superseded; it isn't kept as archived. This
  // must be set before the first import, which opens the store with it.
  settings_.history = false;
  Author a;
  // Kind 0 keeps one current version per author. The newer one comes first in the text, so the
  // older meets it already stored.
  const Event newer = make_event(a, 0, 1700000200, {}, "{\"name\":\"new\"}");
  const Event older = make_event(a, 0, 1700000100, {}, "{\"name\":\"old\"}");
  const Event note = make_event(a, 1, 1700000000, {}, "to be deleted");
  const Event deletion = make_event(a, 5, 1700000300, {{"e", note.id}});
  std::string text = newer.to_json() + "\n" + older.to_json() + "\n" + note.to_json() + "\n" + deletion.to_json() + "\n";
  control::Tally first = import_text(text);
  // The newer profile, the note and the deletion. The note counts as stored although the next line
  // deletes it, since outcomes are tallied line by line.
  EXPECT_EQ(first.stored, 3u);
  EXPECT_EQ(first.refused, (std::map<std::string, uint64_t>{{"a newer version is stored", 1}}));

  // The deleted note stays refused; the rest is here already.
  control::Tally second = import_text(note.to_json() + "\n" + newer.to_json() + "\n" + deletion.to_json() + "\n");
  // The profile and the deletion itself, which stays in the store as an event.
  EXPECT_EQ(second.duplicate, 2u);
  EXPECT_EQ(second.refused, (std::map<std::string, uint64_t>{{"deleted", 1}}));
  std::vector<std::string> want{newer.id, deletion.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(exported_ids(), want);
}

// An event here already never reaches the writer: the importer holds no
// outcome for it, whatever the writer would have said.
TEST_F(ImportHere, AnEventHereAlreadyIsNeverHandedToTheWriter) {
  Author a;
  const Event e = make_event(a, 1, 1700000000, {}, "here");
  // Puts the event in the database first. That import is over when the call returns, so the store
  // can be opened again below.
  EXPECT_EQ(import_text(e.to_json() + "\n").stored, 1u);

  auto store = must(Store::open(db(), kMap, settings_, Store::OpenMode::writable));
  // A writer nobody runs: whatever is handed to it stays in flight.
  auto [writer, requests] = Writer::channel(store);
  Importer importer(writer, store, true);
  // The stored event goes first and a new one after it: the first must be counted from the lookup
  // alone, and the second must be the only one waiting for the writer.
  importer.push(e.to_json());
  importer.push(make_event(a, 1, 1700000001, {}, "new").to_json());
  importer.flush();
  EXPECT_EQ(importer.tally().duplicate, 1u);
  // One and not two: had the stored event been handed on as well, it would be in flight beside the
  // new one.
  EXPECT_EQ(importer.in_flight(), 1u);
  // The writer goes without answering: the event is refused, the import goes on.
  requests->close_and_drain();
  const control::Tally& t = importer.finish();
  EXPECT_EQ(t.refused, (std::map<std::string, uint64_t>{{"failed to store: writer thread dropped the request", 1}}))
      << import_summary(t);
  must(store->close());
}

// ---- the real program ----

class ImportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    config_ = test::write_text_file(dir_.path() / "relay.toml",
                         fmt::format("url = \"wss://relay.example.com\"\ndata_dir = \"{}\"\nsearch = false\n", data()));
  }
  std::string data() const { return (dir_.path() / "data").string(); }
  // The program keeps its database in "db" below data_dir. The lock checks and the control socket
  // path rely on that.
  std::string db() const { return data() + "/db"; }

  // An empty `config` stands for the fixture's own file. The arguments follow the -c option, so
  // the first of them is the subcommand.
  test::Outcome run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
                    const std::string& config = "") {
    test::Command cmd;
    cmd.argv = {test::relay_binary(), "-c", config.empty() ? config_ : config};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // HOME points into the scratch directory, to keep the user's own files out of the run, and
    // NO_COLOR keeps the output plain enough to compare as text.
    cmd.env = {{"HOME", dir_.path().string()}, {"NO_COLOR", "1"}};
    cmd.stdin_text = std::move(stdin_text);
    return test::run(cmd);
  }

  std::vector<std::string> export_ids(const std::string& config = "") {
    test::Outcome out = run({"export"}, std::nullopt, config);
    EXPECT_EQ(out.status, 0) << out.err;
    std::vector<std::string> ids;
    for (const std::string& line : lines_of(out.out)) ids.push_back(must(Event::from_json(line)).id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Takes the lock and drops it on return. An error and an empty optional differ: the first means
  // that the attempt itself failed, the second that somebody else holds the lock.
  void expect_lock_free() {
    auto lock = try_lock_database(db());
    ASSERT_TRUE(lock) << lock.error().report();
    EXPECT_TRUE(lock->has_value()) << "the database lock is still held";
  }

  ScratchDir dir_;
  std::string config_;
};

TEST_F(ImportCommand, PrintsTheSummaryFromAFileOrStandardInputAndFreesTheLock) {
  Author a;
  const Event e1 = make_event(a, 1, 1700000000, {}, "one");
  const Event e2 = make_event(a, 1, 1700000001, {}, "two");
  Event bad = make_event(a, 1, 1700000002, {}, "three");
  // Changes one digit but keeps it hex, so the line fails at the signature and not at the form
  // checks.
  bad.sig[0] = bad.sig[0] == 'a' ? 'b' : 'a';
  const std::string path = test::write_text_file(dir_.path() / "events.jsonl", e1.to_json() + "\n" + bad.to_json() + "\n");

  test::Outcome first = run({"import", path});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(test::import_summary_of(first.out), "imported 2 events: 1 stored, 0 kept as history only, 0 here already, 1 refused\n"
                       "  1 refused: invalid: bad signature\n");
  // Short imports print no progress.
  EXPECT_EQ(first.err.find("so far"), std::string::npos) << first.err;
  expect_lock_free();

  // The same database as the run before, so the first event is here already and only the second is
  // stored.
  test::Outcome piped = run({"import", "-"}, e1.to_json() + "\n" + e2.to_json() + "\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("imported 2 events: 1 stored, 0 kept as history only, 1 here already, 0 refused\n"),
            std::string::npos)
      << piped.out;
  std::vector<std::string> want{e1.id, e2.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(export_ids(), want);

  // --no-verify stores what fails the signature check.
  test::Outcome unverified = run({"import", "--no-verify"}, bad.to_json() + "\n");
  ASSERT_EQ(unverified.status, 0) << unverified.err;
  EXPECT_NE(unverified.out.find("1 stored"), std::string::npos) << unverified.out;
}

TEST_F(ImportCommand, FailsOnAMissingFileAndBesideAHeldLock) {
  const std::string missing = (dir_.path() / "nope.jsonl").string();
  test::Outcome none = run({"import", missing});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("couldn't open " + missing), std::string::npos) << none.err;

  // The test process holds the lock itself and nothing listens on the control socket. The command
  // can neither open the database nor hand its input to a relay, so it has to give up.
  auto lock = must(try_lock_database(db()));
  ASSERT_TRUE(lock.has_value());
  test::Outcome held = run({"import", "-"}, "");
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(held.err.find(fmt::format("the relay is using the database but isn't answering on {}/control.sock: it "
                                      "may be starting or stopping, so try again",
                                      db())),
            std::string::npos)
      << held.err;
}

// Events of every kind of history go out through export and into a fresh
// database: the same events come back.
TEST_F(ImportCommand, ARoundTripThroughExportKeepsTheEvents) {
  Author a, b;
  std::string text;
  std::vector<Event> events;
  // Odd numbers are signed by `a`, even ones by `b`, so events[1] belongs to `a`.
  for (int i = 0; i < 40; ++i) events.push_back(make_event(i % 2 ? a : b, 1, 1700000000 + i, {}, fmt::format("n{}", i)));
  for (int i = 0; i < 4; ++i) events.push_back(make_event(a, 0, 1700000100 + i, {}, fmt::format("{{\"v\":{}}}", i)));
  // Versions of one addressable event: the same author, kind and "d" tag, with rising times.
  for (int i = 0; i < 3; ++i)
    events.push_back(make_event(b, 30023, 1700000200 + i, {{"d", "post"}}, fmt::format("v{}", i)));
  // Signed by `a` like the note it names, because a deletion works only on its author's own
  // events.
  events.push_back(make_event(a, 5, 1700000300, {{"e", events[1].id}}));
  // Has to stay the last event pushed, since the check below finds it with events.back().
  events.push_back(make_event(a, 1, 1700000400, {{"expiration", "1700000500"}}, "long expired"));
  for (const Event& e : events) text += e.to_json() + "\n";
  test::Outcome imported = run({"import", "-"}, text);
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::vector<std::string> first = export_ids();
  // Without this, two empty exports would compare equal at the end and the test would pass on
  // nothing.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(std::find(first.begin(), first.end(), events[1].id), first.end());  // deleted
  EXPECT_EQ(std::find(first.begin(), first.end(), events.back().id), first.end());  // expired

  test::Outcome exported = run({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string fresh_data = (dir_.path() / "fresh").string();
  const std::string fresh = test::write_text_file(dir_.path() / "fresh.toml",
                                       fmt::format("url = \"wss://relay.example.com\"\ndata_dir = \"{}\"\nsearch = false\n",
                                                   fresh_data));
  const std::string file = test::write_text_file(dir_.path() / "exported.jsonl", exported.out);
  test::Outcome again = run({"import", file}, std::nullopt, fresh);
  ASSERT_EQ(again.status, 0) << again.err;
  // As many stored as imported: none of the exported events is refused, a duplicate or kept as
  // history only in the fresh database.
  EXPECT_NE(again.out.find(fmt::format("imported {} events: {} stored", first.size(), first.size())), std::string::npos)
      << again.out;
  EXPECT_EQ(export_ids(fresh), first);
}

// Unsigned events, stored with --no-verify: many of them, quickly made.
std::string many_lines(uint32_t count) {
  std::string text;
  // 64 hex digits satisfy the form check. No key is needed, as these events are never verified.
  const std::string pubkey(64, 'e');
  for (uint32_t i = 0; i < count; ++i) {
    Event e;
    e.pubkey = pubkey;
    e.created_at = 1700000000 + i;
    e.kind = i % 50 == 0 ? 0 : 1;  // a version chain beside plain notes
    e.content = fmt::format("event {}", i);
    // Comes after the other fields are set, because the id is a hash over them.
    e.id = to_hex(e.compute_id());
    e.sig = std::string(128, 'a');
    text += e.to_json() + "\n";
    // Fires at 0, 97, 194 and so on. For 60000 events that is 619 repeated lines, 60619 in all.
    // Some repeats are kind 0, as at 0 and 4850, the others plain notes.
    if (i % 97 == 0) text += e.to_json() + "\n";  // duplicates
  }
  return text;
}

// kill -9 while importing, then the same import again: the database ends
// as a run that was never killed leaves it, and the lock is free.
TEST_F(ImportCommand, KilledWhileImportingThenRunAgain) {
  // The environment variable replaces the default number of events, for a longer or shorter run.
  const char* env = std::getenv("KAVRO_IMPORT_KILL_EVENTS");
  const uint32_t count = env ? static_cast<uint32_t>(std::stoul(env)) : 60000;
  const std::string path = test::write_text_file(dir_.path() / "many.jsonl", many_lines(count));
  // Counts the repeated lines too, as the summary of the second run does.
  const uint64_t lines = lines_of(test::read_bytes(path)).size();

  const std::string golden_data = (dir_.path() / "golden").string();
  const std::string golden = test::write_text_file(dir_.path() / "golden.toml",
                                        fmt::format("url = \"wss://relay.example.com\"\ndata_dir = \"{}\"\nsearch = false\n",
                                                    golden_data));
  // The reference: the same file imported in one go into a data directory of its own.
  test::Outcome whole = run({"import", "--no-verify", path}, std::nullopt, golden);
  ASSERT_EQ(whole.status, 0) << whole.err;

  // The import reads a named pipe: two thirds of the input written whole
  // (far more than the pipe and the reader's buffer hold, so much of it is
  // stored), and the rest never, so the kill comes in the middle for certain.
  const std::string feed = (dir_.path() / "feed").string();
  ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0) << std::strerror(errno);
  const std::string text = test::read_bytes(path);
  // Searches for a line feed from two thirds on and steps past it, so the part sent ends with a
  // whole line.
  const size_t part = text.find('\n', text.size() * 2 / 3) + 1;
  test::Command cmd;
  cmd.argv = {test::relay_binary(), "-c", config_, "import", "--no-verify", feed};
  cmd.env = {{"HOME", dir_.path().string()}, {"NO_COLOR", "1"}};
  {
    test::Child child = test::Child::start(cmd);
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fd < 0 && child.running() && std::chrono::steady_clock::now() < deadline) {
      // A non-blocking open for writing fails until the import has the pipe open for reading. A
      // blocking one would hang for good if the import died first; this way the loop also ends
      // when the child exits or 30 seconds are over.
      fd = ::open(feed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(fd, 0) << "the import never opened its input: " << child.err_so_far();
    // Clears O_NONBLOCK, so that the writes below wait for the reader when the pipe is full and
    // don't fail with EAGAIN.
    ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
    for (size_t at = 0; at < part;) {
      const ssize_t n = ::write(fd, text.data() + at, part - at);
      // A write may take only part of the data, hence the loop. If the import has died it returns
      // -1, since SetUp ignores SIGPIPE.
      ASSERT_GT(n, 0) << "the import stopped reading: " << child.err_so_far();
      at += static_cast<size_t>(n);
    }
    EXPECT_TRUE(child.running()) << child.err_so_far();
    // The write end is still open here, so the import sees no end of input and waits for more.
    // Closing it before the kill would let the import finish normally.
    child.kill(SIGKILL);
    // Waits until the process is gone, and its lock with it, before the lock is tried.
    child.wait();
    ::close(fd);
  }
  expect_lock_free();
  test::Outcome rerun = run({"import", "--no-verify", path});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  // Only the total is certain: how it splits into stored and here already depends on how far the
  // killed run got.
  EXPECT_NE(rerun.out.find(fmt::format("imported {} events", lines)), std::string::npos) << rerun.out;
  EXPECT_EQ(export_ids(), export_ids(golden));
  expect_lock_free();
}

// The script's verdicts, one a line of the input ("ok <id>", "blank" or the
// reason): the good ids sorted, and the count of each reason.
std::pair<std::vector<std::string>, std::map<std::string, uint64_t>> verdicts_of(const std::string& out) {
  std::map<std::string, uint64_t> refused;
  std::vector<std::string> ids;
  for (const std::string& v : lines_of(out)) {
    // rfind with position 0 looks only at the start of the string, so this is a prefix test. "ok "
    // has three characters, and the id is what follows them.
    if (v.rfind("ok ", 0) == 0) {
      ids.push_back(v.substr(3));
    } else if (v != "blank") {
      ++refused[v];
    }
  }
  std::sort(ids.begin(), ids.end());
  return {std::move(ids), std::move(refused)};
}

// Input written by nostr-tools with the verdict of every line beside it.
TEST_F(ImportCommand, IndependentInputIsCountedLineByLine) {
  const std::string lines_path = (dir_.path() / "independent.jsonl").string();
  const test::ScriptRun script = test::run_e2e_script("import_lines.mjs '" + lines_path + "' 120 7");
  KAVRO_REQUIRE_SCRIPT_RAN(script);
  ASSERT_EQ(script.status, 0) << script.out;
  const auto [want_ids, want_refused] = verdicts_of(script.out);
  // Guards against a script that writes next to nothing, which would let the comparisons below
  // pass without testing much.
  ASSERT_GT(want_ids.size(), 50u);

  test::Outcome imported = run({"import", lines_path});
  ASSERT_EQ(imported.status, 0) << imported.err;
  control::Tally want;
  want.stored = want_ids.size();
  want.refused = want_refused;
  // The expected text is made from the script's verdicts by import_summary itself, so the check
  // covers the counts and reasons and not the wording.
  EXPECT_EQ(test::import_summary_of(imported.out), import_summary(want));
  EXPECT_EQ(export_ids(), want_ids);
}

// The same input through a running relay: each line counted as offline, the
// stored ids the good ones, and a second run finds every good line here
// already.
TEST_F(ImportCommand, IndependentInputThroughARunningRelay) {
  const std::string lines_path = (dir_.path() / "independent.jsonl").string();
  const test::ScriptRun script = test::run_e2e_script("import_lines.mjs '" + lines_path + "' 120 11");
  KAVRO_REQUIRE_SCRIPT_RAN(script);
  ASSERT_EQ(script.status, 0) << script.out;
  const auto [want_ids, want_refused] = verdicts_of(script.out);
  ASSERT_GT(want_ids.size(), 50u);

  // The same data_dir as the fixture's configuration, so the import command meets this relay's
  // lock and control socket. Port 0 lets the system pick a free port.
  const std::string serving = test::write_text_file(
      dir_.path() / "serve.toml",
      fmt::format("url = \"ws://127.0.0.1/\"\ndata_dir = \"{}\"\nsearch = false\nbind = \"127.0.0.1:0\"\n"
                  "metrics_bind = \"\"\n",
                  data()));
  test::Command serve;
  serve.argv = {test::relay_binary(), "-c", serving, "serve"};
  serve.env = {{"HOME", dir_.path().string()}, {"NO_COLOR", "1"}};
  test::Child relay = test::Child::start(serve);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The socket file is the sign that the relay can be reached. The loop gives up after 20 seconds,
  // or at once if the relay exits.
  while (!std::filesystem::exists(db() + "/control.sock") && relay.running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(db() + "/control.sock")) << relay.out_so_far() << relay.err_so_far();

  control::Tally want;
  want.stored = want_ids.size();
  want.refused = want_refused;
  test::Outcome first = run({"import", lines_path});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(test::import_summary_of(first.out), import_summary(want));

  // Good lines move from stored to duplicate, while the refused ones are refused again for the
  // same reasons.
  control::Tally want_again;
  want_again.duplicate = want_ids.size();
  want_again.refused = want_refused;
  test::Outcome second = run({"import", lines_path});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(test::import_summary_of(second.out), import_summary(want_again));

  relay.kill(SIGTERM);
  // The relay has to be gone before the export below, so that the export reads what was really
  // left in the database.
  test::Outcome stopped = relay.wait();
  ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  // This line in the relay's own output shows that the import went through it and not straight
  // into the database.
  EXPECT_NE(stopped.out.find("importing events"), std::string::npos) << stopped.out;
  EXPECT_EQ(export_ids(), want_ids);
}

// ---- the client's side of an import through a relay ----

// A relay stand-in on a real control.sock: reads one connection to its end
// (or only the request line), then writes `reply`.
class FakeRelay {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns.
  FakeRelay(const std::string& path, std::string reply, bool hang_up_after_request = false) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Serves a single connection. accept() blocks until somebody connects, so a test that makes a
    // FakeRelay has to connect to it, or the join in the destructor never returns.
    thread_ = std::thread([this, reply = std::move(reply), hang_up_after_request] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      // Reads until the client closes its sending side; a client that only waited for the answer
      // would leave both waiting. With `hang_up_after_request` the loop ends at the first line
      // feed, the end of the request line, and the rest stays unread.
      while (true) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got_.append(buf, static_cast<size_t>(n));
        if (hang_up_after_request && got_.find('\n') != std::string::npos) break;
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~FakeRelay() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Everything the command sent, once it has been answered.
  const std::string& received() {
    // got_ belongs to the thread while it runs. Joining first is what makes reading it without a
    // lock correct.
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string got_;
};

class FeedRelay : public ::testing::Test {
 protected:
  // The client may write to a socket the relay has already closed. That must come back as an error
  // and not end the test process.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  std::string socket() const { return (dir_.path() / "control.sock").string(); }
  std::FILE* input(const std::string& text) { return std::fopen(test::write_text_file(dir_.path() / "in", text).c_str(), "r"); }
  ScratchDir dir_;
};

TEST_F(FeedRelay, SendsEveryLineAsReadAndReturnsTheRelaysTally) {
  control::Tally tally;
  tally.stored = 2;
  refuse(tally, "ephemeral");
  FakeRelay relay(socket(), control::Reply{control::Reply::Imported{tally}}.to_json() + "\n");
  // Six lines: an object with blanks around it, an empty one, one of blanks only, another object,
  // two bytes that aren't UTF-8, and a last one without a line feed.
  std::FILE* in = input("  {\"a\":1}  \r\n\n \t\r\n{\"b\":2}\n\xFF\xFE\nlast");
  std::FILE* err = std::tmpfile();
  auto fed = feed_relay(socket(), in, false, err);
  std::fclose(in);
  ASSERT_TRUE(fed) << fed.error().report();
  // Two layers: the outer result tells whether the exchange failed, the inner optional whether a
  // relay answered at all.
  ASSERT_TRUE(fed->has_value());
  EXPECT_EQ(**fed, tally);
  // Untrimmed, blank lines kept, only the line ends gone; the request first.
  EXPECT_EQ(relay.received(), control::Request{control::Request::Import{false}}.to_json() +
                                  "\n  {\"a\":1}  \n\n \t\n{\"b\":2}\n\xFF\xFE\nlast\n");
  EXPECT_EQ(std::ftell(err), 0);  // no progress before 10000 lines
  std::fclose(err);
}

TEST_F(FeedRelay, PrintsProgressEveryTenThousandLines) {
  FakeRelay relay(socket(), control::Reply{control::Reply::Imported{}}.to_json() + "\n");
  std::string text;
  // One line past 20000, which must not add a third message.
  for (int i = 0; i < 20001; ++i) text += "{}\n";
  std::FILE* in = input(text);
  std::FILE* err = std::tmpfile();
  auto fed = feed_relay(socket(), in, true, err);
  std::fclose(in);
  ASSERT_TRUE(fed) << fed.error().report();
  std::rewind(err);
  // The two expected lines take 70 bytes, so a surplus message would fit in as well and fail the
  // comparison.
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  EXPECT_EQ(std::string(buf, n), "sent the relay 10000 events so far\nsent the relay 20000 events so far\n");
}

TEST_F(FeedRelay, TheRelaysAnswerDecides) {
  struct Case {
    std::string reply;
    bool hang_up;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {control::Reply{control::Reply::Error{"import refused"}}.to_json() + "\n", false,
       "the relay couldn't import: import refused"},
      // It hangs up early: its error is shown, not the broken pipe.
      {control::Reply{control::Reply::Error{"no more"}}.to_json() + "\n", true, "the relay couldn't import: no more"},
      {control::Reply{control::Reply::Cancelled{}}.to_json() + "\n", false, "the relay answered something else"},
      {"", false, "the relay hung up before answering"},
  };
  // 20000 lines of 201 bytes, about 4 MB. That is meant to be more than the socket buffers take,
  // so the client is still sending when the relay hangs up.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::string(200, 'x') + "\n";
  for (const Case& c : cases) {
    // The file of the previous case's socket stays behind when its descriptor is closed, and
    // bind() fails on a path that exists.
    std::filesystem::remove(socket());
    FakeRelay relay(socket(), c.reply, c.hang_up);
    std::FILE* in = input(c.hang_up ? big : "{}\n");
    std::FILE* err = std::tmpfile();
    auto fed = feed_relay(socket(), in, true, err);
    std::fclose(in);
    std::fclose(err);
    ASSERT_FALSE(fed) << c.reply;
    // For the early hang-up this is the relay's own message: the client has to read the answer
    // even after its writes have failed.
    EXPECT_EQ(fed.error().message(), c.error) << fed.error().report();
  }
}

TEST_F(FeedRelay, NobodyAnsweringLeavesTheInputUnread) {
  std::FILE* in = input("{}\n");
  // No FakeRelay is made here, so nothing exists at the socket path. That counts as success with
  // an empty optional and not as an error, which lets a caller tell it from a failed exchange.
  auto fed = feed_relay(socket(), in, true, stderr);
  ASSERT_TRUE(fed) << fed.error().report();
  EXPECT_FALSE(fed->has_value());
  // Still at offset 0, so the same stream can be imported directly from its first line.
  EXPECT_EQ(std::ftell(in), 0);
  std::fclose(in);
}

}  // namespace
}  // namespace kavro
