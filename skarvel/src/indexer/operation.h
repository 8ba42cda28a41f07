// What the index writer hands its indexing workers: a document with the
// opstamp it was given when it was added.
#pragma once

#include "skarvel/src/document/default_document.h"
#include "skarvel/src/index/index_meta.h"

namespace skarvel {

struct AddOperation {
  Opstamp opstamp = 0;
  Document document;
};

}  // namespace skarvel
