/*
 * Reads a stretch of an environment's file on a detached thread and throws the bytes away, so that
 * a scan through the memory map finds the pages already in the system's cache. It is only a help:
 * when no thread can be had, the caller gets false and nothing else changes.
 */
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "reads/reads.h"

namespace kavro {

namespace {
std::atomic<int> g_threads{0};
}

int read_ahead_threads() { return g_threads.load(); }

uint64_t read_window(int fd, uint64_t offset, uint64_t length) {
  // calloc: a failed allocation skips the read-ahead rather than throwing.
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::calloc(1, kReadAheadChunk)), &std::free);
  if (!buf) return 0;
  uint64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kReadAheadChunk, length - done));
    // pread leaves the file offset alone, which a duplicated descriptor shares with the original.
    ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(offset + done));
    if (n <= 0) break;  // the end of the file, or an error: the scan is only slower
    done += static_cast<uint64_t>(n);
  }
  return done;
}

bool read_ahead(const Environments& envs, size_t env, const void* addr) {
  EnvListPtr list = envs.load_list();
  if (env >= list->size()) return false;
  const Env& e = *(*list)[env];
  mdb_filehandle_t fd;
  if (mdb_env_get_fd(e.handle(), &fd) != 0) return false;
  const auto& range = e.mapping_range();
  auto a = reinterpret_cast<uintptr_t>(addr);
  // The start is tested before subtracting, or the unsigned difference would wrap. With start 1000
  // and length 500, address 1499 gives offset 499 and 1500 is refused.
  if (!range || a < range->start || a - range->start >= range->length) return false;
  uint64_t offset = a - range->start;
  // The slot is taken first and tested after, so two callers can't both get the last one; each
  // failure below gives it back.
  if (g_threads.fetch_add(1) >= kReadAheadMaxThreads) {
    g_threads.fetch_sub(1);
    return false;
  }
  // The thread owns its descriptor: the environment may close meanwhile.
  int dup = ::dup(fd);
  if (dup < 0) {
    g_threads.fetch_sub(1);
    return false;
  }
  try {
    std::thread t([dup, offset] {
      read_window(dup, offset, kReadAheadWindow);
      g_threads.fetch_sub(1);
      ::close(dup);
    });
    pthread_setname_np(t.native_handle(), "read-ahead");
    t.detach();
  } catch (const std::system_error&) {
    ::close(dup);
    g_threads.fetch_sub(1);
    return false;
  }
  return true;
}

}  // namespace kavro
