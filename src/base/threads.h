// Short-lived scoped threads for one call's work: the calling thread takes a
// share as well, and every thread is joined before the call returns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavro {

// Runs job(i) for i from 0 to n - 1: 0 on the calling thread, each other on
// a scoped thread of its own, all joined before it returns. Why a thread
// couldn't start, if one couldn't (the jobs that started still ran).
template <typename Job>
std::optional<Error> run_on_threads(size_t n, const Job& job) {
  std::optional<Error> spawn_error;
  std::vector<std::jthread> running;
  for (size_t i = 1; i < n; ++i) {
    try {
      running.emplace_back([&job, i] { job(i); });
    } catch (const std::system_error& e) {
      spawn_error = Error(std::string("failed to spawn thread: ") + e.what());
      break;
    }
  }
  if (n > 0) job(0);
  return spawn_error;  // the threads are joined as `running` goes
}

// out[i] = f(s, i) for i from 0 to n - 1, cut into consecutive shares s
// over `threads` threads (run_on_threads; fewer when n is smaller), share 0
// on the calling thread. f gives a Result<T>, T default-constructible and
// not bool (neighbouring elements are written at once). The first error of
// any share, an exception's, or why a thread couldn't start gives no list.
template <typename T, typename F>
Result<std::vector<T>> map_in_shares(size_t n, size_t threads, const F& f) {
  static_assert(!std::is_same_v<T, bool>, "a std::vector<bool> shares words between elements");
  const size_t shares = std::clamp<size_t>(threads, 1, std::max<size_t>(n, 1));
  const size_t share = (n + shares - 1) / shares;
  std::vector<T> out(n);
  std::vector<std::optional<Error>> errors(shares);
  const std::optional<Error> spawn_error = run_on_threads(shares, [&](size_t s) {
    try {
      for (size_t i = s * share, end = std::min(n, i + share); i < end; ++i) {
        Result<T> r = f(s, i);
        if (!r) {
          errors[s] = std::move(r).error();
          return;
        }
        out[i] = std::move(r).value();
      }
    } catch (const std::exception& e) {
      errors[s] = Error(std::string("a worker thread failed: ") + e.what());
    }
  });
  if (spawn_error) return *spawn_error;
  for (std::optional<Error>& e : errors)
    if (e) return std::move(*e);
  return out;
}

}  // namespace kavro
