// The search indexing reference beside FTS5: Xapian (glass) given each
// document's tokens as terms (a term's wdf its count, the document's length
// their sum, no positions), in one transaction; and its bytes once
// compacted, Xapian's full merge. The engine's benchmarks and the relay's
// share it, so it includes nothing of either.
#pragma once

#include <xapian.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kavro::bench {

// Documents 0 to docs - 1; `terms(i, add)` calls add(term) for each token
// of document i.
template <typename Terms>
void add_to_xapian(Xapian::WritableDatabase& db, size_t docs, Terms&& terms) {
  db.begin_transaction();
  for (size_t i = 0; i < docs; ++i) {
    Xapian::Document d;
    terms(i, [&](std::string_view term) { d.add_term(std::string(term)); });
    db.add_document(d);
  }
  db.commit_transaction();
}

// The bytes of the database at `path` compacted into `path` + "-compact"
// (left there).
inline uint64_t xapian_compacted_bytes(const std::string& path) {
  const std::string out = path + "-compact";
  Xapian::Database(path).compact(out);
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out, ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

}  // namespace kavro::bench
