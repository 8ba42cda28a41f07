// An FST: a sorted set of byte-string keys, each with a u64 value, as a
// minimal acyclic finite-state transducer in one byte array (written by
// FstBuilder). Opening checks only the header and footer; every node read
// after that is checked, so damaged bytes give IoError InvalidData from get
// and from streams, never a read outside the array.
//
// An Fst is immutable and shared between threads; lookups and streams keep
// their state to themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"
#include "skarvel-fst/raw/node.h"

namespace skarvel::fst {

class Fst {
 public:
  uint64_t len() const { return num_keys_; }  // the number of keys the footer gives
  uint64_t root_address() const { return root_; }
  uint64_t version() const { return version_; }
  uint64_t type() const { return type_; }
  const OwnedBytes& bytes() const { return data_; }

  // The value of `key`, or none when it is absent.
  Result<std::optional<uint64_t>> get(std::string_view key) const;

  struct FinalOutput {
    bool is_final = false;
    uint64_t output = 0;
  };
  // Whether the node at `address` is final, and its final output.
  Result<FinalOutput> final_output(uint64_t address) const;

  // The node at `address`.
  Result<Node> node(uint64_t address) const { return Node::decode(data_.as_slice(), version_, address); }

 private:
  friend Result<Fst> open_fst(OwnedBytes bytes);
  OwnedBytes data_;
  uint64_t version_ = 0;
  uint64_t type_ = 0;
  uint64_t root_ = 0;
  uint64_t num_keys_ = 0;
};

// Opens the FST in `bytes`: IoError InvalidData when they are too short,
// of an unknown version, or hold root address 0 at a length other than 32.
Result<Fst> open_fst(OwnedBytes bytes);

// One end of a stream's key range.
struct FstBound {
  enum class Kind : uint8_t { kUnbounded, kIncluded, kExcluded };
  Kind kind = Kind::kUnbounded;
  std::string key;

  static FstBound unbounded() { return {}; }
  static FstBound included(std::string_view key) { return {Kind::kIncluded, std::string(key)}; }
  static FstBound excluded(std::string_view key) { return {Kind::kExcluded, std::string(key)}; }
};

// The keys of an FST within a range, in increasing byte order, each with its value.
class FstStream {
 public:
  // A stream positioned at the first key of [lower, upper]. The FST must
  // outlive it.
  static Result<FstStream> seek_min(const Fst& fst, FstBound lower, FstBound upper);
  // All the keys.
  static Result<FstStream> all(const Fst& fst) { return seek_min(fst, FstBound{}, FstBound{}); }

  // Moves to the next key: true when there is one (key() and value() hold
  // it), false at the end and every time after. Damaged node bytes end the
  // stream with their error.
  Result<bool> next();
  // The current key, valid until the next call.
  std::string_view key() const { return current_; }
  uint64_t value() const { return value_; }

 private:
  struct State {
    Node node;
    uint32_t next = 0;  // the transition to take next
    uint64_t output = 0;  // accumulated on the path to the node
  };
  bool exceeds_upper() const;
  Result<bool> step();

  const Fst* fst_ = nullptr;
  FstBound upper_;
  std::string buf_;  // the bytes of the current path
  std::vector<State> stack_;
  std::optional<uint64_t> empty_output_;  // the empty key's value, when it comes first
  std::string_view current_;
  uint64_t value_ = 0;
};

}  // namespace skarvel::fst
