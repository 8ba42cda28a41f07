// Reading what export and salvage write: whole lines, events whose
// signatures hold, and their output and progress on one pipe.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "event/event.h"
#include "key/key.h"

namespace kavro {

// The lines of the text; a last line without its line feed fails the test.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "half a line at the end: " << text.substr(at, 200);
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The id is the event's hash and the signature holds for it.
inline bool signed_as_stored(const Event& event) {
  auto c = event.check();
  return c && verify_schnorr(c->sig.data(), c->id.data(), c->id.size(), c->parsed_pubkey);
}

// Runs `body` with one pipe as both its output descriptor and its progress
// stream, read only after `delay` (so that writes block meanwhile); all that
// came through, in order.
inline std::string on_one_pipe(const std::function<void(int out, std::FILE* err)>& body,
                               std::chrono::milliseconds delay) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return "";
  }
  std::FILE* err = ::fdopen(::dup(fds[1]), "w");
  std::string merged;
  std::thread reader([&] {
    std::this_thread::sleep_for(delay);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) merged.append(buf, static_cast<size_t>(n));
  });
  body(fds[1], err);
  std::fclose(err);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  return merged;
}

}  // namespace kavro
