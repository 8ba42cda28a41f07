// Test helpers of the indexer: deletes by term as the index writer compiles
// them, documents whose terms name them for those deletes, a gate that holds
// threads until the test opens it, and the log capture of
// skarvel/tests/support/log_capture.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/document/default_document.h"
#include "skarvel/src/query/term_weight.h"
#include "skarvel/src/schema/schema.h"
#include "skarvel/tests/support/log_capture.h"

namespace skarvel::test {

// The field of term_schema(): raw text, doc ids only, no norms, not stored.
inline constexpr Field kTermField = 0;

inline Schema term_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("term", FieldType::str({TextFieldIndexing{RecordOption::Basic, false, "raw"}, false, {},
                                                  false})));
  return std::move(b).build();
}

// A document of term_schema() holding each of `terms`.
inline Document doc_with_terms(const std::vector<std::string>& terms) {
  Document d;
  for (const std::string& t : terms) {
    SKARVEL_CHECK(d.add_leaf(kTermField, LeafValue::str(t)).ok(), "doc_with_terms: a text value");
  }
  return d;
}

// A delete of the documents holding `term` in `field`, compiled as the index
// writer compiles one: scores off, doc ids only.
inline std::shared_ptr<const Weight> term_delete(std::string_view term, Field field = kTermField) {
  Bm25Weight unscored = Bm25Weight::make(Explanation("<no score>", 1.0f), 1.0f);
  return std::make_shared<TermWeight>(Term::from_text(field, term), std::move(unscored), false, RecordOption::Basic);
}

// Opens and closes from the test thread: merges wait while it is shut.
class Gate {
 public:
  void close() {
    MutexLock lock(mu_);
    open_ = false;
  }
  void open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    MutexLock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(mu_, [&]() SKARVEL_REQUIRES(mu_) { return open_; });
    --waiting_;
  }
  // Blocks until `n` threads wait at the gate.
  void await_waiting(int n) {
    MutexLock lock(mu_);
    cv_.wait(mu_, [&]() SKARVEL_REQUIRES(mu_) { return waiting_ >= n; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ SKARVEL_GUARDED_BY(mu_) = true;
  int waiting_ SKARVEL_GUARDED_BY(mu_) = 0;
};

}  // namespace skarvel::test
