// Running a coroutine to its end from a test's thread, on a run time made
// for the test.
#pragma once

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "runtime/asio.h"
#include "runtime/runtime.h"

namespace kavro::test {

// Runs `f` (a coroutine function) on the run time and waits for its value.
template <typename F>
auto block_on(Runtime& rt, F f) {
  return asio::co_spawn(io_context(rt), std::move(f), asio::use_future).get();
}

inline std::unique_ptr<Runtime> make_runtime() {
  auto rt = Runtime::build();
  EXPECT_TRUE(rt.ok());
  return std::move(rt).value();
}

}  // namespace kavro::test
