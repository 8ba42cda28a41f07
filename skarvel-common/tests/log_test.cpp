/*
 * Checks that log lines reach the installed sink only while there is one and its filter agrees,
 * and that a refused line never evaluates its arguments.
 */
#include "skarvel-common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skarvel {
namespace {

std::vector<std::string> g_lines;
int g_formatted = 0;

// Lets Warn and more severe through, as "skarvel=warn" does.
LogSink warn_sink() {
  LogSink s;
  // More severe levels compare lower, so Error and Warn pass and Info does not.
  s.enabled = [](LogLevel level, std::string_view) { return level <= LogLevel::Warn; };
  s.write = [](LogLevel, std::string_view target, std::string_view message) {
    g_lines.push_back(std::string(target) + ": " + std::string(message));
  };
  return s;
}

// Its side effect shows whether the log macro evaluated its argument.
int counted(int v) {
  ++g_formatted;
  return v;
}

TEST(EngineLog, LinesGoToTheInstalledSinkAndBelowItsFilterCostNoFormatting) {
  g_lines.clear();
  g_formatted = 0;
  SKARVEL_LOG(Error, "skarvel::test", "before any sink {}", counted(1));
  log::set_sink(warn_sink());
  SKARVEL_LOG(Warn, "skarvel::test", "merge of {} failed", counted(2));
  SKARVEL_LOG(Info, "skarvel::test", "too chatty {}", counted(3));
  log::set_sink({});
  SKARVEL_LOG(Error, "skarvel::test", "after removal {}", counted(4));
  EXPECT_EQ(g_lines, std::vector<std::string>{"skarvel::test: merge of 2 failed"});
  // Four lines were logged, but only the Warn one met a sink that wanted it.
  EXPECT_EQ(g_formatted, 1);
}

}  // namespace
}  // namespace skarvel
