#include "skarvel/src/tokenizer/facet_tokenizer.h"

namespace skarvel {

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::RootNotEmitted:
      state_ = text_.empty() ? State::Terminated : State::UpToPosition;
      pos_ = 0;
      return true;
    case State::UpToPosition: {
      // The separator after the segment that starts at pos_ (past the one at pos_ itself).
      const size_t sep = text_.find('\0', pos_ + 1);
      if (sep == std::string_view::npos) {
        token_.text.append(text_.substr(pos_));
        state_ = State::Terminated;
      } else {
        token_.text.append(text_.substr(pos_, sep - pos_));
        pos_ = sep;
      }
      return true;
    }
    case State::Terminated: return false;
  }
  return false;
}

}  // namespace skarvel
