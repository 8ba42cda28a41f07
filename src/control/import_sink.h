// What the control server hands an import's lines to. The importer lives in a
// module above the server, so the relay's start-up wires it in.
#pragma once

#include <memory>
#include <string>

#include "control/protocol.h"
#include "writer/request.h"

namespace kavro {

class Store;

// One import's checked lines. Both calls block (batches are checked and
// outcomes waited for): they run on the blocking pool, one at a time.
class ImportSink {
 public:
  virtual ~ImportSink() = default;
  // One line, already trimmed and not empty.
  virtual void push(std::string line) = 0;
  // The last batch, then every outcome counted.
  virtual control::Tally finish() = 0;
};

// A sink feeding `writer`, events checked against `store`, ids and
// signatures verified when `verify`.
using StartImport = std::unique_ptr<ImportSink> (*)(Writer writer, std::shared_ptr<Store> store, bool verify);

}  // namespace kavro
