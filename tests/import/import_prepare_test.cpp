// Imported lines become records, duplicates or refusals, one result per line
// in order: the checks of live intake with verification on, only the form
// checks with it off, and a line whose encoding throws refused alone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "base/fail_point.h"
#include "base/text.h"
#include "event/event.h"
#include "import/prepare.h"
#include "log/log.h"
#include "record/record.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using Kind = ImportPrepared::Kind;

// A pubkey that is no x coordinate of a curve point.
const std::string kOffCurve = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";

// Recomputes the id over the changed fields but leaves the old sig. The id check then passes, so
// the result comes from the fault the case is about and not from a stale id.
Event rehashed(Event e) {
  e.id = to_hex(e.compute_id());
  return e;
}

// The refusal is compared for every kind, so an encoded or duplicate line must come back with an
// empty one.
struct Expect {
  Kind kind;
  std::string refusal;  // for Refused
};

// Each test gets an empty store in a scratch directory of its own.
class ImportPrepare : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_test_store(dir_.path()); }

  // The loop binds each line by reference, so a borrowed line refers to the caller's vector, which
  // outlives the call.
  std::vector<ImportPrepared> prepare(bool verify, const std::vector<std::string>& lines) {
    std::vector<ImportLine> in;
    for (const std::string& l : lines) in.push_back(ImportLine::borrowed(l));
    return prepare_import_lines(*store_, verify, in);
  }

  // Declared before the store: members are destroyed in reverse order, so the fixture lets go of
  // its store before the directory.
  ScratchDir dir_;
  std::shared_ptr<Store> store_;
  Author author_;
};

TEST_F(ImportPrepare, EachLineGetsTheResultOfTheFirstStepThatDecides) {
  const Event stored = make_event(author_, 1, 1700000000, {{"t", "x"}}, "already here");
  store_records(*store_, {Record::encode(stored, kNoAnalysis)}, 1700000100);
  // The same id re-signed: a valid signature of other bytes.
  Event resigned = stored;
  // NIP-01 hashes no signature into the id, so signing the same id again gives a second valid
  // event under it.
  resigned.sig = to_hex(author_.key.sign(must(stored.check()).id.data()));
  // With equal signatures the case below would be a duplicate and prove nothing.
  ASSERT_NE(resigned.sig, stored.sig);

  const Event good = make_event(author_, 1, 1700000000, {}, "a plain note");
  Event bad_sig = good;
  // Swaps one hex digit for another, '0' for '1' and any other for '0'. The sig keeps its form, so
  // only the signature check can refuse it.
  bad_sig.sig[7] = bad_sig.sig[7] == '0' ? '1' : '0';
  Event bad_id = good;
  // The id was computed over the old content, so it is well formed but no longer matches.
  bad_id.content += "!";
  Event upper_id = good;
  for (char& c : upper_id.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Event short_id = good;
  short_id.id.pop_back();
  Event hex_less_pubkey = good;
  hex_less_pubkey.pubkey[0] = 'x';
  Event short_sig = good;
  // 126 digits still make whole bytes, so it is the length that gets refused.
  short_sig.sig.resize(126);
  Event off_curve = good;
  off_curve.pubkey = kOffCurve;
  // Without the new id the event would also have a mismatched id, and the bad key might not be
  // what decides.
  off_curve = rehashed(off_curve);
  Event far_time = good;
  // 2^32, one more than the largest value 32 bits can hold.
  far_time.created_at = 4294967296ull;
  far_time = rehashed(far_time);
  Event ephemeral = make_event(author_, 20001, 1700000000, {}, "now only");
  // Well formed but no valid signature. The answer must still be "ephemeral" with verification on,
  // so the kind decides before the signature does.
  ephemeral.sig = std::string(128, '0');

  // The stored event with other bytes: a leading space, the sig first, a line feed between
  // members. It must count as a duplicate, so the comparison is of parsed values and not of the
  // text.
  const std::string spaced = " {\"sig\": \"" + stored.sig + "\",\n \"id\":\"" + stored.id + "\", \"pubkey\":\"" +
                             stored.pubkey + "\",\"created_at\":1700000000,\"kind\":1,\"tags\":[[\"t\",\"x\"]]," +
                             "\"content\":\"already here\" } ";
  struct Case {
    std::string name;
    std::string line;
    Expect verified;
    Expect unverified;
  };
  const Expect encoded{Kind::Encoded, ""};
  const Expect duplicate{Kind::Duplicate, ""};
  const auto refused = [](std::string t) { return Expect{Kind::Refused, std::move(t)}; };
  // The kinds at the edges fix the ephemeral range: 20000 and 29999 are refused, 30000 is encoded.
  // Where the two expectations differ, in the rows for the signature, the id's hash and the key,
  // the check runs only with verification on.
  const std::vector<Case> cases = {
      {"a good event", good.to_json(), encoded, encoded},
      {"not JSON", "hello", refused("not a NIP-01 event"), refused("not a NIP-01 event")},
      {"JSON that is no event", R"({"kind":1})", refused("not a NIP-01 event"), refused("not a NIP-01 event")},
      {"an event with text after it", good.to_json() + " x", refused("not a NIP-01 event"),
       refused("not a NIP-01 event")},
      {"an empty line", "", refused("not a NIP-01 event"), refused("not a NIP-01 event")},
      {"an ephemeral kind with a bad signature", ephemeral.to_json(), refused("ephemeral"), refused("ephemeral")},
      {"kind 20000", make_event(author_, 20000, 1).to_json(), refused("ephemeral"), refused("ephemeral")},
      {"kind 29999", make_event(author_, 29999, 1).to_json(), refused("ephemeral"), refused("ephemeral")},
      {"kind 30000", make_event(author_, 30000, 1, {{"d", "x"}}).to_json(), encoded, encoded},
      {"stored, written with other white space and key order", spaced, duplicate, duplicate},
      {"stored, in the array form", "[\"" + stored.id + "\",\"" + stored.pubkey +
                                        "\",1700000000,1,[[\"t\",\"x\"]],\"already here\",\"" + stored.sig + "\"]",
       duplicate, duplicate},
      {"the stored id with another signature", resigned.to_json(), encoded, encoded},
      // Only the id and the sig are looked at for a duplicate.
      {"the stored id and sig with a malformed pubkey", [&] {
         Event e = stored;
         e.pubkey = "not hex";
         return e.to_json();
       }(), duplicate, duplicate},
      {"the stored id in upper case", [&] {
         // The digits name a stored event, yet the line is refused and not a duplicate: the lookup
         // doesn't fold case.
         Event e = stored;
         for (char& c : e.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return e.to_json();
       }(), refused("invalid: id must be 64 lowercase hex chars"), refused("invalid: id must be 64 lowercase hex chars")},
      {"a bad signature", bad_sig.to_json(), refused("invalid: bad signature"), encoded},
      {"an id that does not match", bad_id.to_json(), refused("invalid: event id does not match"), encoded},
      {"a key off the curve", off_curve.to_json(), refused("invalid: bad pubkey"), encoded},
      {"an upper-case id", upper_id.to_json(), refused("invalid: id must be 64 lowercase hex chars"),
       refused("invalid: id must be 64 lowercase hex chars")},
      {"a short id", short_id.to_json(), refused("invalid: id must be 64 lowercase hex chars"),
       refused("invalid: id must be 64 lowercase hex chars")},
      {"a pubkey with a non-hex digit", hex_less_pubkey.to_json(),
       refused("invalid: pubkey must be 64 lowercase hex chars"),
       refused("invalid: pubkey must be 64 lowercase hex chars")},
      {"a short sig", short_sig.to_json(), refused("invalid: sig must be 128 lowercase hex chars"),
       refused("invalid: sig must be 128 lowercase hex chars")},
      {"created_at past 32 bits", far_time.to_json(), refused("invalid: created_at is out of range"),
       refused("invalid: created_at is out of range")},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.line);
  // All lines go in as one batch, once per mode. Preparing stores nothing, so the good event is
  // encoded in both passes. Nor are lines compared with each other: unverified, the
  // changed-content event has the id and sig of the good one earlier in the batch and is still
  // encoded.
  for (bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "verify on" : "verify off");
    const std::vector<ImportPrepared> out = prepare(verify, lines);
    // Stops here on a wrong count, since the loop indexes both vectors by the same i.
    ASSERT_EQ(out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const Expect& want = verify ? cases[i].verified : cases[i].unverified;
      EXPECT_EQ(out[i].kind, want.kind) << out[i].refusal;
      EXPECT_EQ(out[i].refusal, want.refusal);
      // A record is there exactly when the line was encoded.
      EXPECT_EQ(out[i].record != nullptr, want.kind == Kind::Encoded);
      if (out[i].record == nullptr) continue;
      // The record live intake would store: the event with its analysis.
      const Event e = must(Event::from_json(lines[i]));
      // Compared byte for byte, so a record without its analysis would fail too.
      EXPECT_EQ(*out[i].record, analyze_record(e));
      auto view = Record::decode_header(*out[i].record);
      ASSERT_TRUE(view);
      EXPECT_EQ(Record::to_event(*view), e);
    }
  }
}

TEST_F(ImportPrepare, BorrowedOwnedAndSharedLinesReadAlike) {
  const std::string a = make_event(author_, 1, 10, {}, "a").to_json();
  // The last entry has no text at all. It must be refused like an empty line and not dereferenced.
  const std::vector<ImportLine> in = {ImportLine::borrowed(a), ImportLine::owned(a),
                                      ImportLine::shared(std::make_shared<const std::string>(a)),
                                      ImportLine::shared(nullptr)};
  const auto out = prepare_import_lines(*store_, true, in);
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(out[i].kind, Kind::Encoded) << i;
    EXPECT_EQ(*out[i].record, *out[0].record);
  }
  EXPECT_EQ(out[3].refusal, "not a NIP-01 event");
  // No lines give no results.
  EXPECT_TRUE(prepare_import_lines(*store_, true, {}).empty());
}

std::atomic<int> g_encodings{0};
// fetch_add returns the count before adding: 0 for the first encoding, 1 for the second, 2 for the
// third. Only the second fails.
int fail_second_encoding(const char* where) {
  // Other fail points pass through uncounted, so they can't shift which encoding fails.
  if (std::string_view(where) != kImportEncodeFailPoint) return 0;
  return g_encodings.fetch_add(1) == 1 ? 1 : 0;
}

TEST_F(ImportPrepare, AnEncodingThatThrowsRefusesItsLineAloneAndIsLoggedAtError) {
  // A static initializer runs once per process, so repeating the test doesn't set the logger up
  // again.
  static const bool logger = [] {
    EXPECT_TRUE(log::setup("error", false));
    return true;
  }();
  (void)logger;
  std::vector<std::string> lines;
  std::vector<Event> events;
  for (int i = 0; i < 3; ++i) {
    events.push_back(make_event(author_, 1, 100 + i, {}, "note " + std::to_string(i)));
    lines.push_back(events.back().to_json());
  }
  // Reset before the hook goes in, so a repeated run counts from 0 again.
  g_encodings = 0;
  fail_point_hook().store(fail_second_encoding);
  testing::internal::CaptureStdout();
  const auto out = prepare(true, lines);
  const std::string log = testing::internal::GetCapturedStdout();
  // The hook is global. It is taken out before the first ASSERT, which could return early and
  // leave it in place for later tests.
  fail_point_hook().store(nullptr);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].kind, Kind::Encoded);
  EXPECT_EQ(out[1].kind, Kind::Refused);
  EXPECT_EQ(out[1].refusal, "error: failed to store event");
  EXPECT_FALSE(out[1].record);
  EXPECT_EQ(out[2].kind, Kind::Encoded);
  // The log must carry the level and the id of the line that failed, but not the id of the line
  // before it.
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find(events[1].id), std::string::npos) << log;
  EXPECT_EQ(log.find(events[0].id), std::string::npos) << log;
}

}  // namespace
}  // namespace kavro
