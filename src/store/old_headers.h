// Filing the headers of events stored before the headers file existed: from
// meta "headers_below" downwards, in bounded writer turns.
#pragma once

#include "base/writer_thread.h"
#include "lmdb/lmdb.h"

namespace kavro {

class Store;

// Opening: sets headers_filed, and for a headers file just made (not
// `reused`) starts filing from meta "next_seq" down when events holds records.
LmdbStatus init_headers_below(Store& store, bool writable, bool reused) REQUIRES(writer_thread);
// A read-only opening's part of it: sets headers_filed only.
LmdbStatus read_headers_below(Store& store) REQUIRES(writer_thread);
// One writer turn: files the headers of up to 4096 records below meta
// "headers_below"; whether more remains.
LmdbResult<bool> file_old_headers(Store& store) REQUIRES(writer_thread);

}  // namespace kavro
