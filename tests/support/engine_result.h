// The value of an engine call that a test expects to succeed: a failure is
// reported with the engine's text and ends the test program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>
#include <utility>

#include <skarvel/error.h>

namespace kavro {

template <typename T>
T engine(skarvel::Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace kavro
