// What the ACME tests share: a run time to run the client's coroutines on,
// and pebble on loopback for the cases that talk to an authority.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/asio.h"
#include "runtime/runtime.h"
#include "support/pebble.h"

namespace kavro::test {

class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt) << rt.error().one_line();
    rt_ = std::move(*rt);
  }
  void TearDown() override {
    pebble_.reset();
    if (rt_) rt_->shutdown();
  }

  // Starts pebble; false when it couldn't (under CI=true, or when it is
  // installed but doesn't start, a failure is recorded).
  bool start_pebble(const PebbleOptions& options = {}) {
    pebble_ = Pebble::start(options);
    return pebble_ != nullptr;
  }

  // The task's value once it has run on a strand of the run time.
  template <typename T>
  T block_on(Awaitable<T> task) {
    return std::move(*asio::co_spawn(make_strand(*rt_), optional_of(std::move(task)), asio::use_future).get());
  }

  // A future holds only what has a default value.
  template <typename T>
  static Awaitable<std::optional<T>> optional_of(Awaitable<T> task) {
    co_return co_await std::move(task);
  }

  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Pebble> pebble_;
};

}  // namespace kavro::test

// Skips the test when pebble is missing outside CI (a failure under CI=true).
#define START_PEBBLE(...) \
  if (!start_pebble(__VA_ARGS__)) GTEST_SKIP() << "pebble is not installed or didn't start"
