// Must compile: the same call as writer_role_missing.cpp, holding the writer
// thread's part as the offline commands do (scripts/check_capabilities.py).
#include "base/writer_thread.h"
#include "store/store.h"

namespace kavro {

LmdbResult<WriteTxn> write_as_the_writer(Store& store) {
  const ActingWriter writer;
  return store.begin_write();
}

}  // namespace kavro
