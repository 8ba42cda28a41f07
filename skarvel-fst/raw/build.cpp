/*
 * Turns sorted keys into node bytes while keeping only the last key's path open. insert() finds
 * how far the new key follows that path, has compile_from() freeze what lies beyond, and opens
 * entries for the rest with add_suffix(). Freezing goes from the deepest entry upward, because a
 * transition needs the address of its target. compile() reuses an equal node's address from the
 * registry or appends the node to buf_, which drain() may hand to the sink between nodes.
 */
#include "skarvel-fst/raw/build.h"

#include <utility>

#include "skarvel-fst/raw/error.h"

namespace skarvel::fst {
namespace {

// A sink takes the bytes in parts of about this size.
constexpr size_t kDrainSize = 64 * 1024;

void push_u64(std::vector<uint8_t>& out, uint64_t v) { append_le(out, v, 8); }

}  // namespace

FstBuilder::FstBuilder() { write_header(); }

FstBuilder::FstBuilder(ByteSink& sink) : sink_(&sink) { write_header(); }

void FstBuilder::write_header() {
  push_u64(buf_, kVersion);
  push_u64(buf_, 0);  // type
  stack_.reserve(64);
  stack_.push_back(Entry{});
}

Result<void> FstBuilder::insert(std::string_view key, uint64_t value) {
  // A flag rather than an empty last_key_, since the empty string is itself a valid first key.
  if (has_last_key_) {
    const int order = key.compare(last_key_);
    if (order == 0) return duplicate_key(key);
    if (order < 0) return out_of_order_key(last_key_, key);
  }
  last_key_.assign(key);
  has_last_key_ = true;
  if (key.empty()) {
    // Only ever the first key.
    num_keys_ = 1;
    stack_[0].node.is_final = true;
    stack_[0].node.final_output = value;
    return {};
  }
  uint64_t out = value;
  const size_t prefix = find_common_prefix_and_set_output(key, out);
  ++num_keys_;
  // Outputs must be settled before this, as frozen nodes can't change, and the pending transition
  // at `prefix` must be closed before add_suffix() sets a new one.
  SKARVEL_TRY(compile_from(prefix));
  // The suffix has at least one byte: a key wholly contained in the last key's path would sort at
  // or below it and was refused above.
  add_suffix(key.substr(prefix), out);
  return {};
}

// With "ab" at 10, adding "ac" at 4 lowers the output on `a` to 4 and moves the other 6 onto `b`;
// `out` is then 0 and the prefix length 1. The path's last entry has no pending transition, which
// stops the loop before the stack's end.
size_t FstBuilder::find_common_prefix_and_set_output(std::string_view key, uint64_t& out) {
  size_t i = 0;
  while (i < key.size()) {
    Entry& e = stack_[i];
    if (!e.has_last || e.last_input != static_cast<uint8_t>(key[i])) break;
    const uint64_t p = e.last_output;
    const uint64_t common = std::min(p, out);
    e.last_output = common;
    out -= common;
    ++i;
    if (p > common) {
      // What this transition no longer carries moves onto everything that leaves the next node.
      const uint64_t add = p - common;
      Entry& next = stack_[i];
      if (next.node.is_final) next.node.final_output += add;
      for (BuilderTransition& t : next.node.trans) t.output += add;
      if (next.has_last) next.last_output += add;
    }
  }
  return i;
}

void FstBuilder::add_suffix(std::string_view suffix, uint64_t out) {
  Entry& top = stack_.back();
  SKARVEL_CHECK(!top.has_last, "assertion failed: self.stack[last].last.is_none()");
  top.has_last = true;
  top.last_input = static_cast<uint8_t>(suffix[0]);
  top.last_output = out;
  for (size_t i = 1; i < suffix.size(); ++i) {
    stack_.push_back(Entry{BuilderNode{}, true, static_cast<uint8_t>(suffix[i]), 0});
  }
  Entry last;
  last.node.is_final = true;
  stack_.push_back(std::move(last));
}

Result<void> FstBuilder::compile_from(size_t depth) {
  // Marks the first entry popped, the end of the last key, which has no transition to close.
  uint64_t addr = kNoAddress;
  while (stack_.size() > depth + 1) {
    Entry e = std::move(stack_.back());
    stack_.pop_back();
    if (addr == kNoAddress) {
      SKARVEL_CHECK(!e.has_last, "assertion failed: unfinished.last.is_none()");
    } else {
      SKARVEL_CHECK(e.has_last, "FstBuilder: a frozen entry has its pending transition");
      e.node.trans.push_back(BuilderTransition{e.last_input, e.last_output, addr});
    }
    SKARVEL_ASSIGN_OR_RETURN(addr, compile(e.node));
    SKARVEL_CHECK(addr != kNoAddress, "FstBuilder: a compiled node has an address");
  }
  Entry& top = stack_.back();
  if (top.has_last) {
    top.node.trans.push_back(BuilderTransition{top.last_input, top.last_output, addr});
    top.has_last = false;
  }
  return {};
}

Result<uint64_t> FstBuilder::compile(const BuilderNode& node) {
  if (node.is_final && node.trans.empty() && node.final_output == 0) return kEmptyAddress;
  const Registry::Lookup lookup = registry_.find(node);
  if (lookup.found) return lookup.address;
  write_node(node, bytes_written(), last_address_, buf_);
  // A node's address is that of its last byte. Adding flushed_ to the buffer size keeps addresses
  // right after a drain.
  last_address_ = bytes_written() - 1;
  registry_.set_address(lookup.cell, last_address_);
  SKARVEL_TRY(drain(false));
  return last_address_;
}

Result<void> FstBuilder::drain(bool all) {
  if (sink_ == nullptr || buf_.empty() || (!all && buf_.size() < kDrainSize)) return {};
  SKARVEL_TRY(sink_->write(buf_));
  flushed_ += buf_.size();
  buf_.clear();
  return {};
}

Result<std::vector<uint8_t>> FstBuilder::finish() {
  SKARVEL_TRY(compile_from(0));
  SKARVEL_CHECK(stack_.size() == 1, "assertion failed: `(left == right)`: the stack holds only the root");
  Entry root = std::move(stack_.back());
  stack_.clear();
  SKARVEL_CHECK(!root.has_last, "assertion failed: self.stack[0].last.is_none()");
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t root_address, compile(root.node));
  // open_fst() reads the footer in this order: key count, then root address.
  push_u64(buf_, num_keys_);
  push_u64(buf_, root_address);
  if (sink_ == nullptr) return std::move(buf_);
  SKARVEL_TRY(drain(true));
  SKARVEL_TRY(sink_->flush());
  return std::vector<uint8_t>{};
}

}  // namespace skarvel::fst
