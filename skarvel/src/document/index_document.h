// The bridge between the public IndexDocument and the engine's Document:
// the writer takes the Document out, and tests and benchmarks hand engine
// Documents to the public writer.
#pragma once

#include <skarvel/document.h>

#include "skarvel/src/document/default_document.h"

namespace skarvel {

struct DocumentAccess {
  static IndexDocument wrap(Document doc);
  // The document held; an empty one for a moved-from IndexDocument.
  static Document take(IndexDocument&& doc);
};

}  // namespace skarvel
