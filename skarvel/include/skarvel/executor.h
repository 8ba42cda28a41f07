// Where per-segment search work runs: on the calling thread, or spread over
// a fixed pool of named threads, with the results gathered in argument
// order. Copies of a pool executor share the pool; its threads end when the
// last copy goes.
#pragma once

#include <skarvel/error.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace skarvel {

class Executor {
 public:
  // Calls run on the caller's thread.
  static Executor single_thread();
  // A pool of `num_threads` threads named `prefix` and their index from 0.
  // A thread that cannot be started is SystemError with the I/O error's
  // text; the threads already started are stopped again. No thread at all is
  // InvalidArgument.
  static Result<Executor> multi_thread(size_t num_threads, std::string_view prefix);

  bool is_single_thread() const { return pool_ == nullptr; }
  // The pool's threads; 1 for the single-thread executor.
  size_t num_threads() const;

  // f on every argument; the values in argument order. Single thread: the
  // first error stops the walk. Pool: every call runs, the first error to
  // finish is returned. An exception thrown by f is thrown again here, once
  // every call has ended.
  template <typename A, typename R>
  Result<std::vector<R>> map(const std::function<Result<R>(const A&)>& f, const std::vector<A>& args) const {
    std::vector<std::optional<R>> slots(args.size());
    SKARVEL_TRY(for_each_index(args.size(), [&](size_t i) -> Result<void> {
      Result<R> r = f(args[i]);
      if (!r.ok()) return std::move(r).error();
      slots[i].emplace(std::move(r).value());
      return {};
    }));
    std::vector<R> out;
    out.reserve(slots.size());
    for (auto& s : slots) {
      if (!s) return SkarvelError::internal_error("One of the mapped execution failed.");
      out.push_back(std::move(*s));
    }
    return out;
  }

  // Calls task(0) ... task(n - 1) as map does; the untyped core of map.
  Result<void> for_each_index(size_t n, const std::function<Result<void>(size_t)>& task) const;

  struct Pool;

 private:
  explicit Executor(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace skarvel
