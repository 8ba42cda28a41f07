// Must not compile: a writer-only call from code that does not hold the
// writer thread's part (scripts/check_capabilities.py; no target builds it).
#include "store/store.h"

namespace kavro {

LmdbResult<WriteTxn> write_beside_the_writer(Store& store) { return store.begin_write(); }

}  // namespace kavro
