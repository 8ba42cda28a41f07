// Binds one address with bind_listener as whatever user runs it and prints
// the outcome, for the tests that need another user (the privilege hint):
//   bind_probe bind ADDRESS   -> "ok PORT" (exit 0) or the error's one line (exit 1)
#include <cstdio>
#include <optional>
#include <string>

#include <boost/asio/use_future.hpp>

#include "http/http.h"
#include "runtime/asio.h"

int main(int argc, char** argv) {
  using namespace kavro;
  if (argc != 3 || std::string(argv[1]) != "bind") {
    std::fprintf(stderr, "usage: bind_probe bind ADDRESS\n");
    return 2;
  }
  auto rt = Runtime::build();
  if (!rt) return 2;
  std::string address = argv[2];
  std::string line;
  int status = 1;
  auto run = [&]() -> Awaitable<int> {
    auto bound = co_await http::bind_listener(**rt, address);
    if (bound) {
      line = "ok " + std::to_string(bound->local_endpoint().port());
      status = 0;
    } else {
      line = bound.error().one_line();
    }
    co_return 0;
  };
  asio::co_spawn(io_context(**rt), run, asio::use_future).get();
  std::printf("%s\n", line.c_str());
  return status;
}
