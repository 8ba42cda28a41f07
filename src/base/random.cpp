/*
 * Fills a buffer from getrandom in a loop, since a call may be interrupted by a signal or give
 * fewer bytes than asked.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/error.h"

namespace kavro {

void os_random(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) invariant_failed("the OS has randomness");
    p += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace kavro
