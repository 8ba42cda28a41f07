// Watching meta.json: the checksum of its lines, the callback list and its
// broadcasts, the watcher thread (on a scripted checksum, so every poll is
// seen), and the directories' watch over real files. Waits are bounded by a
// few polling intervals and end as soon as their condition holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "skarvel-common/display.h"
#include "skarvel/src/directory/faulty_directory.h"
#include "skarvel/src/directory/file_watcher.h"
#include "skarvel/src/directory/managed_directory.h"
#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/directory/watch_router.h"
#include "skarvel/tests/executor/thread_names.h"
#include "skarvel/tests/support/log_capture.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

using kavro::test::eventually;
using std::chrono::milliseconds;

// Exactly 15 characters, the most Linux keeps of a thread's name, so a longer name beginning like
// this would also show up as this text.
constexpr const char* kWatcherThread = "thread-skarvel-";
constexpr std::string_view kWatcherTarget = "skarvel::directory::mmap_directory::file_watcher";
// Generous for a loaded machine: a wait ends as soon as its condition holds.
constexpr milliseconds kFewPolls = 10 * MetaFileWatcher::kPollInterval;

// The span borrows the characters, so the text must outlive its use.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Each piece is fed as a read of its own, which lets a test put the edge between two reads
// wherever it likes. The result is empty when the bytes are not UTF-8.
std::optional<uint32_t> checksum_of(std::initializer_list<std::string_view> pieces) {
  LinesChecksum c;
  for (std::string_view p : pieces) c.feed(bytes_of(p));
  return c.finish();
}

// Reads the calling thread's name from the kernel, so it must be called inside the callback whose
// thread is in question.
std::string this_thread_name() {
  std::ifstream in("/proc/thread-self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A callback that counts its calls.
struct Calls {
  // Shared with the callbacks, so a broadcast still running when this object goes out of scope
  // counts into live memory.
  std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
  MetaChangeCallback callback() const {
    // Copies the pointer instead of capturing this, for the same reason.
    return [n = n] { ++*n; };
  }
  int operator*() const { return n->load(); }
  // Waits for at least the target, since more calls may come between two looks. Tests that need an
  // exact count compare it separately, once the watcher has settled.
  bool reach(int target) const {
    return eventually([&] { return n->load() >= target; }, kFewPolls);
  }
};

// Counts by name over the whole process, so watchers left by earlier tests would be included;
// tests that rely on it first wait for zero.
size_t watcher_threads() { return test::threads_named(kWatcherThread); }

TEST(LinesChecksum, IsTheCrc32OfTheLinesWithoutTheirTerminators) {
  // 0xCBF43926 is CRC-32's published check value, that of "123456789".
  struct Case {
    std::vector<std::string_view> pieces;
    std::optional<uint32_t> expected;
  };
  // All cases but the last come down to the same nine digits once the terminators are gone, so
  // neither the place of the line breaks nor empty lines may show in the sum. The last feeds no
  // bytes, and the CRC-32 of nothing is 0.
  const std::vector<Case> cases = {
      {{"123456789"}, 0xCBF43926u},
      {{"1234\n56789\n"}, 0xCBF43926u},
      {{"1234\r\n56789\r\n"}, 0xCBF43926u},
      {{"12", "34\r", "\n5678", "9"}, 0xCBF43926u},  // a "\r\n" cut between two reads
      {{"\n\n123456789\n\n"}, 0xCBF43926u},
      {{""}, 0u},
  };
  for (const Case& c : cases) {
    LinesChecksum sum;
    for (std::string_view p : c.pieces) sum.feed(bytes_of(p));
    EXPECT_EQ(sum.finish(), c.expected) << ::testing::PrintToString(c.pieces);
  }
}

TEST(LinesChecksum, KeepsAStrayCarriageReturnAndRefusesALineThatIsNotUtf8) {
  const std::optional<uint32_t> plain = checksum_of({"123456789"});
  EXPECT_NE(checksum_of({"1234\r56789"}), plain);
  // At the end of the input there is no "\n" to make this "\r" a terminator, so it has to count as
  // content when the sum is finished.
  EXPECT_NE(checksum_of({"123456789\r"}), plain) << "only a \"\\r\" before \"\\n\" is a terminator";
  EXPECT_NE(checksum_of({"123456780"}), plain);
  // The byte 0xff occurs nowhere in UTF-8, and one bad line is enough to leave the whole file
  // without a checksum, even after a good line.
  EXPECT_EQ(checksum_of({"ok\n\xff\n"}), std::nullopt);
  // The three bytes e2 82 ac are one character. After the first read the line looks cut short, so
  // validity can only be judged once the rest has come.
  EXPECT_EQ(checksum_of({"ok\n\xe2\x82", "\xac\n"}), checksum_of({"ok\n\xe2\x82\xac"})) << "a character cut between reads";
}

TEST(LinesChecksum, ReadsTheFileOnDiskAndReportsAMissingOne) {
  kavro::ScratchDir scratch;
  const std::string path = (scratch.path() / "meta.json").string();
  const auto missing = meta_file_checksum(path);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);

  // Longer than the read buffer, with a "\r\n" across its edge.
  std::string text(8191, 'a');
  // The "\r" is byte 8192 of the file and the "\n" byte 8193.
  text += "\r\nb\n";
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before the checksum reads it.
  std::ofstream(path, std::ios::binary) << text;
  const auto read = meta_file_checksum(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, checksum_of({std::string(8191, 'a'), "b"}));
}

TEST(WatchCallbackList, CallsTheLiveCallbacksInListOrderOnTheirOwnThreadAndForgetsDroppedOnes) {
  WatchCallbackList list;
  EXPECT_TRUE(list.notify_all().wait().ok()) << "nothing registered answers at once";

  // These vectors have no lock. The callbacks write them on the broadcast's thread, and the test
  // touches them only after wait() has returned.
  auto order = std::make_shared<std::vector<std::string>>();
  auto thread_names = std::make_shared<std::vector<std::string>>();
  auto callback = [&](std::string name) -> MetaChangeCallback {
    return [=] {
      order->push_back(name);
      thread_names->push_back(this_thread_name());
    };
  };
  std::optional<WatchRegistration> a = list.register_callback(callback("a"));
  std::optional<WatchRegistration> b = list.register_callback(callback("b"));
  const WatchRegistration c = list.register_callback(callback("c"));
  const WatchRegistration d = list.register_callback(callback("d"));
  // Copies of a registration share one hold on the callback, which stays in the list until the
  // last copy is gone.
  const WatchRegistration b_copy = *b;
  b.reset();  // a copy still holds it
  a.reset();
  // The list starts as a, b, c, d. Only a has no holder left, so d moves into its slot, giving d,
  // b, c; closing the gap by shifting would have given b, c, d.
  ASSERT_TRUE(list.notify_all().wait().ok());
  // The dropped first entry's place went to the last one.
  EXPECT_EQ(*order, (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_EQ(*thread_names, std::vector<std::string>(3, "watch-callbacks"));

  order->clear();
  ASSERT_TRUE(list.notify_all().wait().ok());
  EXPECT_EQ(*order, (std::vector<std::string>{"d", "b", "c"})) << "a removal is made once";
}

TEST(WatchCallbackList, AThrowingCallbackEndsThatBroadcastWithASystemErrorAndTheNextOneRuns) {
  test::LogCapture log;
  WatchCallbackList list;
  Calls before, after;
  // Atomic because the test flips it while the callback reads it on another thread.
  auto throws = std::make_shared<std::atomic<bool>>(true);
  const WatchRegistration r1 = list.register_callback(before.callback());
  const WatchRegistration r2 = list.register_callback([throws] {
    if (throws->load()) throw std::runtime_error("reload failed");
  });
  const WatchRegistration r3 = list.register_callback(after.callback());

  // The exception does not cross into the caller: it is logged with its text, and wait() hands
  // back a fixed message instead.
  const Result<void> failed = list.notify_all().wait();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), SkarvelError::Kind::SystemError);
  EXPECT_EQ(failed.error().message(), "One of the callback panicked.");
  EXPECT_EQ(*before, 1);
  EXPECT_EQ(*after, 0) << "the callbacks after the one that threw are not called";
  EXPECT_TRUE(log.has(LogLevel::Error, "skarvel::directory::watch_event_router", "A watch callback failed: reload failed"));

  // Something other than a std::exception is caught as well.
  const WatchRegistration r4 = list.register_callback([] { throw 7; });
  // With the second callback quiet again, the broadcast gets as far as the new last entry, which
  // throws an int. The callbacks ahead of it have run by then, so the counts become 2 and 1
  // although the result is an error.
  throws->store(false);
  EXPECT_FALSE(list.notify_all().wait().ok());
  EXPECT_EQ(*before, 2);
  EXPECT_EQ(*after, 1);
}

TEST(WatchCallbackList, ACallbackRegisteredDuringABroadcastWaitsForTheNextOne) {
  WatchCallbackList list;
  Calls late;
  std::optional<WatchRegistration> late_registration;
  // Registers from inside a running broadcast, which would hang if the list held its lock while
  // calling. The check on the optional keeps it to one registration over both broadcasts.
  const WatchRegistration r = list.register_callback([&] {
    if (!late_registration) late_registration = list.register_callback(late.callback());
  });
  ASSERT_TRUE(list.notify_all().wait().ok());
  EXPECT_EQ(*late, 0);
  ASSERT_TRUE(list.notify_all().wait().ok());
  EXPECT_EQ(*late, 1);
}

// The watcher over a checksum the test sets, counting the polls. An answer
// set before `polls()` read p has been fully acted on (broadcast included)
// once polls() reaches p + 2.
class ScriptedWatcher {
 public:
  // A checksum is any 32-bit value, so the special answers are negative numbers in a 64-bit one
  // and cannot collide with it.
  static constexpr int64_t kOpenFails = -1;
  static constexpr int64_t kAbandoned = -2;

  // The checksum function holds the script itself rather than this object, because the watcher's
  // thread may still be inside a poll when the watcher is dropped.
  ScriptedWatcher()
      : watcher_(std::make_unique<MetaFileWatcher>("meta.json", [s = script_]() -> Result<std::optional<uint32_t>> {
          // Counted before the answer is read. If settle() sees 5 polls after set(), poll 6 starts
          // later and reads the new answer, and poll 7 starts only when 6 has been acted on.
          // Reading first would let poll 6 carry the old answer.
          ++s->polls;
          const int64_t a = s->answer.load();
          if (a == kOpenFails) return IoError(IoErrorKind::NotFound, "no meta file");
          if (a == kAbandoned) return std::optional<uint32_t>();
          return std::optional<uint32_t>(static_cast<uint32_t>(a));
        })) {}

  // Sets what the next polls read.
  void set(int64_t answer) { script_->answer.store(answer); }
  // The same, and waits until one of them has been acted on.
  void set_and_settle(int64_t answer) {
    set(answer);
    // Must come after the store, or the polls waited for might have read the previous answer.
    settle();
  }
  // Needs a running watcher: before the first watch() nothing polls, and the wait would run out
  // and fail the test.
  void settle() {
    const int p = script_->polls.load();
    EXPECT_TRUE(eventually([&] { return script_->polls.load() >= p + 2; }, kFewPolls));
  }
  WatchRegistration watch(MetaChangeCallback callback) { return watcher_->watch(std::move(callback)); }
  void drop() { watcher_.reset(); }
  // Who holds the script besides this test: the watcher's thread, while it runs.
  long other_script_holders() const { return script_.use_count() - 1; }

 private:
  struct Script {
    // Starts as a readable file with checksum 1, so a test that sets nothing still gets its first
    // change.
    std::atomic<int64_t> answer{1};
    std::atomic<int> polls{0};
  };
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  // Declared after the script, since the constructor copies the script's pointer into the checksum
  // function; in the other order it would copy a pointer not yet made.
  std::unique_ptr<MetaFileWatcher> watcher_;
};

TEST(MetaFileWatcher, TheFirstPollCallsOnceAndOnlyAChangedChecksumCallsAgain) {
  test::LogCapture log;
  ScriptedWatcher w;
  Calls first, later;
  const WatchRegistration r1 = w.watch(first.callback());
  ASSERT_TRUE(first.reach(1)) << "the first poll counts as a change";
  const WatchRegistration r2 = w.watch(later.callback());
  // Each settle spans two more polls, so the same checksum is seen several times before the counts
  // are compared.
  w.settle();
  w.settle();
  EXPECT_EQ(*first, 1) << "an unchanged checksum calls nothing";
  EXPECT_EQ(*later, 0) << "registered while running: called at the next change only";

  w.set_and_settle(2);
  EXPECT_EQ(*first, 2);
  EXPECT_EQ(*later, 1);
  w.settle();
  EXPECT_EQ(*first, 2) << "one change, one call";

  w.set_and_settle(1);
  EXPECT_EQ(*first, 3) << "back to an earlier checksum is a change too";
  size_t modified = 0;
  for (const auto& line : log.all())
    if (line.target == kWatcherTarget && line.level == LogLevel::Info && line.message == "Meta file \"meta.json\" was modified")
      ++modified;
  // The answers 1, 2 and 1 again are three changes. Lines are logged per change and not per
  // callback, as two callbacks are registered by the later changes.
  EXPECT_EQ(modified, 3u);
}

TEST(MetaFileWatcher, AnUnreadableFileIsLoggedEachPollAndCallsNothingUntilItCanBeRead) {
  test::LogCapture log;
  ScriptedWatcher w;
  Calls calls;
  // Set before the watch, because the thread starts with it and the very first poll must already
  // fail.
  w.set(ScriptedWatcher::kOpenFails);
  const WatchRegistration r = w.watch(calls.callback());
  w.settle();
  w.set_and_settle(ScriptedWatcher::kAbandoned);
  EXPECT_EQ(*calls, 0);
  EXPECT_TRUE(log.has(LogLevel::Warn, kWatcherTarget,
                      "Failed to open meta file \"meta.json\": Custom { kind: NotFound, error: \"no meta file\" }"));

  w.set_and_settle(5);
  EXPECT_EQ(*calls, 1) << "the first poll that reads the file counts as a change";
  w.set_and_settle(ScriptedWatcher::kAbandoned);
  // The checksum 5 is remembered across the abandoned poll. Had that poll cleared it, this would
  // count as a change and the callback would run twice.
  w.set_and_settle(5);
  EXPECT_EQ(*calls, 1) << "an abandoned poll forgets nothing";
}

TEST(MetaFileWatcher, AThrowingCallbackDoesNotStopTheWatcher) {
  ScriptedWatcher w;
  Calls calls;
  // Counts before it throws, so a second call proves that the thread outlived the first exception.
  const WatchRegistration thrower = w.watch([n = calls.n] {
    ++*n;
    throw std::runtime_error("reload failed");
  });
  ASSERT_TRUE(calls.reach(1));
  w.set_and_settle(2);
  EXPECT_EQ(*calls, 2);
}

TEST(MetaFileWatcher, ADroppedRegistrationIsNotCalled) {
  ScriptedWatcher w;
  Calls dropped, kept;
  std::optional<WatchRegistration> r1 = w.watch(dropped.callback());
  const WatchRegistration r2 = w.watch(kept.callback());
  // The watcher may or may not have polled the initial 1 before the 2 is set, so each callback has
  // run once or twice by now. That is why the check below is a lower bound.
  w.set_and_settle(2);
  ASSERT_GE(*kept, 1);
  // Taken while nothing is changing, as the baseline for the one change still to come.
  const int kept_calls = *kept, dropped_calls = *dropped;
  r1.reset();
  w.set_and_settle(3);
  EXPECT_EQ(*kept, kept_calls + 1);
  EXPECT_EQ(*dropped, dropped_calls);
}

TEST(MetaFileWatcher, TheThreadIsNamedStartsOnTheFirstWatchAndEndsWithTheWatcher) {
  ASSERT_TRUE(eventually([] { return watcher_threads() == 0; }, kFewPolls)) << "watchers of earlier tests";
  ScriptedWatcher w;
  EXPECT_EQ(watcher_threads(), 0u) << "no thread before the first watch";
  const WatchRegistration r1 = w.watch([] {});
  const WatchRegistration r2 = w.watch([] {});
  ASSERT_TRUE(eventually([] { return watcher_threads() == 1; }, kFewPolls)) << "one thread, named, for two watches";
  w.settle();
  // Both registrations are still held here, so it is the watcher's end that stops the thread, not
  // the loss of its callbacks.
  w.drop();
  // Within one interval; the bound only matters when it fails.
  EXPECT_TRUE(eventually([] { return watcher_threads() == 0; }, kFewPolls));
  EXPECT_TRUE(eventually([&] { return w.other_script_holders() == 0; }, kFewPolls)) << "the thread let go of what it held";
}

// The directories' watch over their own meta.json, written through the
// directory. Each case gives a directory and the path its log lines name.
struct WatchedDirectory {
  std::unique_ptr<Directory> dir;
  std::string logged_path;
};

// Makes a fresh directory for each test. The name becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct DirectoryKind {
  std::string name;
  std::function<WatchedDirectory(const std::filesystem::path& scratch)> make;
};

std::vector<DirectoryKind> directory_kinds() {
  return {
      {"Mmap",
       [](const std::filesystem::path& p) {
         auto d = std::make_unique<MmapDirectory>(*MmapDirectory::open(p.string()));
         // The log is expected to name the path with symbolic links resolved, which may differ
         // from the scratch path as given.
         return WatchedDirectory{std::move(d), (std::filesystem::canonical(p) / "meta.json").string()};
       }},
      {"Ram", [](const std::filesystem::path&) { return WatchedDirectory{std::make_unique<RamDirectory>(), "meta.json"}; }},
      {"ManagedMmap",
       [](const std::filesystem::path& p) {
         auto inner = std::make_unique<MmapDirectory>(*MmapDirectory::open(p.string()));
         // A wrapper is expected to pass the watch on to the directory inside it, so the log names
         // that directory's path.
         return WatchedDirectory{std::make_unique<ManagedDirectory>(*ManagedDirectory::wrap(std::move(inner))),
                                 (std::filesystem::canonical(p) / "meta.json").string()};
       }},
      {"FaultyRam",
       [](const std::filesystem::path&) {
         return WatchedDirectory{std::make_unique<FaultyDirectory>(std::make_unique<RamDirectory>()), "meta.json"};
       }},
  };
}

class DirectoryWatch : public ::testing::TestWithParam<DirectoryKind> {
 protected:
  // Replaces the file in one step, so a poll is not meant to see half of a rewrite. A failed
  // assertion here leaves only this helper, not the test that called it.
  void write_meta(std::string_view text) { ASSERT_TRUE(dir_->atomic_write("meta.json", bytes_of(text)).ok()); }
  kavro::ScratchDir scratch_;
  // Declared after the scratch directory, whose path it needs, and so destroyed before that
  // directory is removed.
  WatchedDirectory watched_ = GetParam().make(scratch_.path());
  // A reference and not a second owner: resetting it destroys the fixture's own directory, which
  // the test of copies relies on.
  std::unique_ptr<Directory>& dir_ = watched_.dir;
};

TEST_P(DirectoryWatch, AChangeOfTheMetaFileCallsOnceAndALineEndingRewriteDoesNot) {
  test::LogCapture log;
  write_meta("{\n  \"opstamp\": 1\n}\n");
  Calls calls;
  const WatchRegistration r = dir_->watch(calls.callback());
  ASSERT_TRUE(calls.reach(1)) << "the first registration is called once right away";

  // The same three lines with "\r\n" endings and no final terminator, so the checksum is the one
  // already seen.
  write_meta("{\r\n  \"opstamp\": 1\r\n}");
  // Room for a poll to see the rewrite before the next change; the test
  // cannot fail for the want of it.
  std::this_thread::sleep_for(2 * MetaFileWatcher::kPollInterval);
  write_meta("{\n  \"opstamp\": 2\n}\n");
  ASSERT_TRUE(calls.reach(2));
  // Leaves time for a surplus call to arrive, which stopping at the second one would miss.
  std::this_thread::sleep_for(2 * MetaFileWatcher::kPollInterval);
  EXPECT_EQ(*calls, 2) << "the line-ending rewrite was no change, the new opstamp one";

  const std::string modified = "Meta file " + debug_quote(watched_.logged_path) + " was modified";
  size_t lines = 0;
  for (const auto& line : log.all())
    if (line.target == kWatcherTarget && line.message == modified) ++lines;
  // One line for the first poll and one for opstamp 2; a third would mean that the line endings
  // were taken for a change.
  EXPECT_EQ(lines, 2u);
}

TEST_P(DirectoryWatch, CopiesShareOneWatcherThatEndsWithTheLastCopy) {
  ASSERT_TRUE(eventually([] { return watcher_threads() == 0; }, kFewPolls)) << "watchers of earlier tests";
  write_meta("{}\n");
  // Copied before anything is watched, so the two can only end up with one watcher if they share
  // the place where it is kept.
  std::unique_ptr<Directory> copy = dir_->clone_box();
  Calls a, b;
  std::optional<WatchRegistration> ra = dir_->watch(a.callback());
  ASSERT_TRUE(a.reach(1));
  const WatchRegistration rb = copy->watch(b.callback());
  // Dropped before the write, so the coming change must find only the copy's callback.
  ra.reset();
  write_meta("{\"opstamp\":3}\n");
  ASSERT_TRUE(b.reach(1)) << "registered through a copy, called by the one watcher";
  EXPECT_EQ(*a, 1) << "its registration was dropped";
  EXPECT_EQ(watcher_threads(), 1u);

  dir_.reset();
  // Gives a thread that was wrongly told to stop the time to be gone before it is counted.
  std::this_thread::sleep_for(2 * MetaFileWatcher::kPollInterval);
  EXPECT_EQ(watcher_threads(), 1u) << "a copy still lives";
  // The registration made through the copy is still held, and must not keep the watcher running by
  // itself.
  copy.reset();
  EXPECT_TRUE(eventually([] { return watcher_threads() == 0; }, kFewPolls));
}

INSTANTIATE_TEST_SUITE_P(Directories, DirectoryWatch, ::testing::ValuesIn(directory_kinds()),
                         [](const ::testing::TestParamInfo<DirectoryKind>& info) { return info.param.name; });

}  // namespace
}  // namespace skarvel
