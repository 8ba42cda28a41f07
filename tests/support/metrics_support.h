// For the metrics tests: a writer thread running over a test store, and
// promtool's reading of a rendered text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/node_script.h"
#include "writer/writer.h"

namespace kavro::test {

// The store's writer thread, from construction until the value goes.
class RunningWriter {
 public:
  explicit RunningWriter(std::shared_ptr<Store> store);
  ~RunningWriter();
  RunningWriter(const RunningWriter&) = delete;
  RunningWriter& operator=(const RunningWriter&) = delete;

  // Hands the record to the writer as intake does (timed) and waits for the
  // outcome; whether it was stored.
  bool write(std::string record);

 private:
  explicit RunningWriter(std::pair<Writer, WriterContext> parts);
  Writer writer_;
  WriterJoin join_;
};

// What `promtool check metrics` said of the text: none when it passed, its
// output when it refused the text, and "promtool is not installed ..." in
// `missing` when it couldn't run.
struct PromtoolCheck {
  std::optional<std::string> refused;
  std::string missing;
};
PromtoolCheck promtool_check(const std::string& text);

}  // namespace kavro::test

// Fails when promtool refuses the text; when promtool is missing, skips the
// test, or fails it in CI.
#define EXPECT_PROMTOOL_ACCEPTS(text)                                              \
  do {                                                                             \
    const ::kavro::test::PromtoolCheck check_ = ::kavro::test::promtool_check(text); \
    if (!check_.missing.empty()) {                                                 \
      if (::kavro::test::on_ci()) FAIL() << check_.missing;                        \
      GTEST_SKIP() << check_.missing;                                              \
    }                                                                              \
    EXPECT_FALSE(check_.refused) << *check_.refused << "\n" << (text);             \
  } while (0)
