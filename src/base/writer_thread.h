// The writer: the one thread that writes the store once it is open (the
// writer's run loop), or whatever acts as it before that thread exists or
// without one (the store's opening and recovery, the offline commands that
// hold the database lock). A clang capability, so that a function only the
// writer may call says REQUIRES(writer_thread) and a call from code that
// does not hold it fails the clang build. Nothing runs: holding it costs
// nothing and is known to the analysis alone.
#pragma once

#include "base/thread_annotations.h"

namespace kavro {

class CAPABILITY("writer thread") WriterRole {};

inline WriterRole writer_thread;

// Holds the writer's part for its scope. Taken once by each of the holders
// above, never by a thread that runs beside the writer.
class SCOPED_CAPABILITY ActingWriter {
 public:
  ActingWriter() ACQUIRE(writer_thread) {}
  ~ActingWriter() RELEASE() {}
  ActingWriter(const ActingWriter&) = delete;
  ActingWriter& operator=(const ActingWriter&) = delete;
};

}  // namespace kavro
