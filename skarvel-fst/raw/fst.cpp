/*
 * Opens an encoded FST, looks up single keys and streams a range of keys in order. open_fst()
 * checks the header and footer and keeps the version, which each node load needs. A key's value is
 * the sum of the outputs along its path plus the final output of its last node; get() adds them up
 * on the way down. FstStream keeps that sum per node on a stack, with the path's bytes in buf_:
 * seek_min() sets both up for the lower bound and next() moves on from there.
 */
#include "skarvel-fst/raw/fst.h"

#include <utility>

#include "skarvel-common/byte_reader.h"
#include "skarvel-fst/raw/error.h"

namespace skarvel::fst {

Result<Fst> open_fst(OwnedBytes bytes) {
  const std::span<const uint8_t> data = bytes.as_slice();
  // Comes first, so that the header reads and the footer slice below stay inside the data.
  if (data.size() < kHeaderSize + kFooterSize) return format_error();
  ByteReader head(data);
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t version, head.read_u64_le());
  if (version == 0 || version > kVersion) return version_mismatch(kVersion, version);
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t type, head.read_u64_le());
  ByteReader foot(data.last(kFooterSize));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t num_keys, foot.read_u64_le());
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t root, foot.read_u64_le());
  // The builder gives the root this address when the empty key with value 0 is the sole content,
  // and then writes no node, so nothing may stand between header and footer.
  if (root == kEmptyAddress && data.size() != kHeaderSize + kFooterSize) return format_error();
  Fst fst;
  fst.data_ = std::move(bytes);
  fst.version_ = version;
  fst.type_ = type;
  fst.root_ = root;
  fst.num_keys_ = num_keys;
  return fst;
}

Result<std::optional<uint64_t>> Fst::get(std::string_view key) const {
  const std::span<const uint8_t> data = data_.as_slice();
  Node n;
  SKARVEL_TRY(n.load(data, version_, root_));
  uint64_t out = 0;
  for (const char c : key) {
    const auto b = static_cast<uint8_t>(c);
    const uint32_t i = n.find(b);
    if (i >= n.len()) return std::optional<uint64_t>{};
    Transition t;
    // The failed fast path carries no error of its own; transition() is asked again to get one.
    if (!n.try_transition(i, t)) return n.transition(i).error();
    out += t.output;
    SKARVEL_TRY(n.load(data, version_, t.target));
  }
  // The path exists but no key ends here: the key is only a prefix of longer ones.
  if (!n.is_final()) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{out + n.final_output()};
}

Result<Fst::FinalOutput> Fst::final_output(uint64_t address) const {
  SKARVEL_ASSIGN_OR_RETURN(const Node n, node(address));
  return FinalOutput{n.is_final(), n.final_output()};
}

Result<FstStream> FstStream::seek_min(const Fst& fst, FstBound lower, FstBound upper) {
  using Kind = FstBound::Kind;
  FstStream s;
  s.fst_ = &fst;
  s.upper_ = std::move(upper);
  s.buf_.reserve(128);
  SKARVEL_ASSIGN_OR_RETURN(Node root, fst.node(fst.root_address()));
  const bool lower_takes_empty =
      lower.kind == Kind::kUnbounded || (lower.kind == Kind::kIncluded && lower.key.empty());
  const bool upper_takes_empty = !(s.upper_.kind == Kind::kExcluded && s.upper_.key.empty());
  // The empty key is kept aside because step() reports a key only after taking a transition.
  if (lower_takes_empty && upper_takes_empty && root.is_final()) s.empty_output_ = root.final_output();
  if (lower.kind == Kind::kUnbounded || lower.key.empty()) {
    s.stack_.push_back(State{root, 0, 0});
    return s;
  }
  Node n = root;
  uint64_t out = 0;
  for (const char c : lower.key) {
    const auto b = static_cast<uint8_t>(c);
    const uint32_t i = n.find(b);
    if (i >= n.len()) {
      // Every key from here on is above the bound.
      s.stack_.push_back(State{n, n.first_above(b), out});
      return s;
    }
    SKARVEL_ASSIGN_OR_RETURN(const Transition t, n.transition(i));
    // `i + 1` makes the stream go on with the next sibling once the subtree below is done. `out`
    // is the sum up to `n`, without this transition's output.
    s.stack_.push_back(State{n, i + 1, out});
    s.buf_.push_back(c);
    out += t.output;
    SKARVEL_ASSIGN_OR_RETURN(n, fst.node(t.target));
  }
  if (lower.kind == Kind::kIncluded) {
    // Take the bound's last transition again, so that its key itself comes first.
    --s.stack_.back().next;
    s.buf_.pop_back();
  } else {
    // Starting at the bound's own node passes over the bound but still yields the longer keys that
    // begin with it.
    s.stack_.push_back(State{n, 0, out});
  }
  return s;
}

// Works on unfinished paths too, since a prefix sorts below its extensions: for an included "ab",
// "a" passes and "abc" exceeds. Keys come in increasing order, so the first path that exceeds ends
// the stream.
bool FstStream::exceeds_upper() const {
  switch (upper_.kind) {
    case FstBound::Kind::kUnbounded: return false;
    case FstBound::Kind::kIncluded: return std::string_view(buf_) > upper_.key;
    case FstBound::Kind::kExcluded: return std::string_view(buf_) >= upper_.key;
  }
  return false;
}

Result<bool> FstStream::next() {
  if (empty_output_) {
    value_ = *empty_output_;
    empty_output_.reset();
    current_ = std::string_view();
    return true;
  }
  Result<bool> r = step();
  // With the stack emptied, a call after an error returns false instead of resuming on a
  // half-updated path.
  if (!r.ok()) stack_.clear();
  return r;
}

Result<bool> FstStream::step() {
  // Every target lies below its node and every node of a well-formed FST
  // leads to a key, so the next key is at most one transition a byte away.
  // Damaged bytes can hold paths that lead to none, exponentially many.
  const uint64_t most = fst_->bytes().len();
  uint64_t taken = 0;
  const std::span<const uint8_t> data = fst_->bytes().as_slice();
  while (!stack_.empty()) {
    State& top = stack_.back();
    if (top.next >= top.node.len()) {
      stack_.pop_back();
      // buf_ holds one byte per entry above the root, so popping the root removes none.
      if (!stack_.empty()) buf_.pop_back();
      continue;
    }
    if (++taken > most) return damaged_node(top.node.address(), "paths that lead to no key");
    Transition t;
    if (!top.node.try_transition(top.next, t)) return top.node.transition(top.next).error();
    // Advanced before the push below, which may move the stack's storage.
    ++top.next;
    const uint64_t out = top.output + t.output;
    buf_.push_back(static_cast<char>(t.input));
    State& next = stack_.emplace_back();  // `top` is gone from here on
    next.output = out;
    SKARVEL_TRY(next.node.load(data, fst_->version(), t.target));
    if (exceeds_upper()) {
      stack_.clear();
      return false;
    }
    // The node stays on the stack, so the next call goes on to the longer keys below it: "a" comes
    // before "ab".
    if (next.node.is_final()) {
      current_ = buf_;
      value_ = out + next.node.final_output();
      return true;
    }
  }
  return false;
}

}  // namespace skarvel::fst
