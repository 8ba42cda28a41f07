/*
 * Runs a store's writer on a thread for the length of a test, and passes rendered metrics text
 * through promtool. The channel is split between two owners: the sending half stays in the object,
 * while the receiving half and the store move to the writer's start, and the destructor stops the
 * thread.
 */
#include "support/metrics_support.h"

#include <unistd.h>

#include <cstdlib>
#include <future>

#include "support/process.h"
#include "writer/handoff.h"

namespace kavro::test {

namespace {

std::pair<Writer, WriterContext> writer_for(std::shared_ptr<Store> store) {
  auto [writer, rx] = Writer::channel(store);
  WriterContext ctx;
  ctx.store = std::move(store);
  ctx.requests = std::move(rx);
  return {std::move(writer), std::move(ctx)};
}

}  // namespace

RunningWriter::RunningWriter(std::shared_ptr<Store> store) : RunningWriter(writer_for(std::move(store))) {}

RunningWriter::RunningWriter(std::pair<Writer, WriterContext> parts) : writer_(std::move(parts.first)) {
  if (!Writer::start(std::move(parts.second), join_).ok()) std::abort();
}

RunningWriter::~RunningWriter() { Writer::stop(writer_, join_); }

// Blocks until the writer calls back, so the promise in this stack frame outlives the callback
// that holds it by reference.
bool RunningWriter::write(std::string record) {
  std::promise<bool> done;
  enqueue_timed(writer_, std::make_shared<const std::string>(std::move(record)),
                [&done](WriteResult r) { done.set_value(r.ok()); });
  return done.get_future().get();
}

PromtoolCheck promtool_check(const std::string& text) {
  const char* promtool = "/usr/bin/promtool";
  if (::access(promtool, X_OK) != 0) return {std::nullopt, "promtool is not installed (Debian package prometheus; scripts/setup.sh)"};
  Command check;
  check.argv = {promtool, "check", "metrics"};
  check.env = {{"PATH", "/usr/bin:/bin"}};
  check.stdin_text = text;
  const Outcome outcome = run(check);
  // Any other status counts as a refusal, including the -1 that run() gives at its deadline.
  if (outcome.status == 0) return {};
  return {outcome.out + outcome.err + "(exit status " + std::to_string(outcome.status) + ")", ""};
}

}  // namespace kavro::test
