/*
 * Child explanations and context lines stay unset until the first add, then keep the order of
 * adding.
 */
#include "skarvel/src/docset/explanation.h"

namespace skarvel {

void Explanation::add_detail(Explanation child) {
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string line) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(line));
}

}  // namespace skarvel
