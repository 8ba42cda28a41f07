// The node byte format of an FST: packed integers, the common-input table,
// reading one node backwards from its state byte, and writing one.
//
// A node's address is the offset of its last byte (the state byte); the node
// is read downwards from there. Address 0 is the empty final node, which is
// never stored; 1 means "no address" inside the builder only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarvel-common/error.h"

namespace skarvel::fst {

inline constexpr uint64_t kEmptyAddress = 0;
inline constexpr uint64_t kNoAddress = 1;
inline constexpr uint64_t kVersion = 2;
inline constexpr uint64_t kHeaderSize = 16;
inline constexpr uint64_t kFooterSize = 16;

// Appends the low `bytes` bytes of `value`, least significant first.
void append_le(std::vector<uint8_t>& out, uint64_t value, int bytes);

// The number of bytes that hold n, at least 1.
uint8_t pack_size(uint64_t n);

// The common-input index (1 to 63) of a byte, or 0 when the byte is stored
// in a byte of its own.
uint8_t common_index(uint8_t byte);
// The byte of a common-input index 1 to 63.
uint8_t common_input(uint8_t index);

struct Transition {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t target = 0;
};

enum class NodeKind : uint8_t { kEmptyFinal, kNext, kOne, kMany };

// One node decoded from the bytes of an FST, checked to lie wholly inside
// the node area. It points into the bytes, which must outlive it. Damaged
// bytes (a width above 8, a node or target outside the nodes) give IoError
// InvalidData.
class Node {
 public:
  Node() = default;

  // Decodes the node at `addr` of `data` (a whole FST) written by format `version`.
  static Result<Node> decode(std::span<const uint8_t> data, uint64_t version, uint64_t addr);
  // The same, into this node (which a failure leaves unusable).
  Result<void> load(std::span<const uint8_t> data, uint64_t version, uint64_t addr);

  uint64_t address() const { return addr_; }
  NodeKind kind() const { return kind_; }
  bool is_final() const { return final_; }
  uint64_t final_output() const { return final_output_; }
  uint32_t len() const { return ntrans_; }

  // The number of the transition on `b`, or len() when there is none.
  uint32_t find(uint8_t b) const;
  // The number of the first transition whose input is above `b`, or len().
  uint32_t first_above(uint8_t b) const;
  // REQUIRES: i < len().
  uint8_t input(uint32_t i) const;
  // Transition i (below len()), its target checked to be a node address.
  Result<Transition> transition(uint32_t i) const;
  // The same without the error: false for a damaged target.
  bool try_transition(uint32_t i, Transition& out) const;

 private:
  // The packed integer at address `pos` inside the node.
  uint64_t packed(uint64_t pos, uint8_t width) const;

  std::span<const uint8_t> bytes_;  // the node's bytes, checked out through the byte reader
  uint64_t top_ = 0;                // a TransMany node's lowest input byte
  uint64_t addr_ = 0;
  uint64_t start_ = 0;  // the node's lowest address
  uint64_t final_output_ = 0;
  uint32_t ntrans_ = 0;
  NodeKind kind_ = NodeKind::kEmptyFinal;
  bool final_ = true;
  uint8_t tsize_ = 0;
  uint8_t osize_ = 0;
  uint8_t one_input_ = 0;
  bool indexed_ = false;
  uint8_t count_bytes_ = 0;  // 1 when a TransMany node stores its count byte
};

// A node as the builder holds it before it is written.
struct BuilderTransition {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t target = 0;
  bool operator==(const BuilderTransition&) const = default;
};

struct BuilderNode {
  bool is_final = false;
  uint64_t final_output = 0;
  std::vector<BuilderTransition> trans;
  bool operator==(const BuilderNode&) const = default;
};

// Appends the bytes of `node` to `out`, the node beginning at address
// `start`. `last_address` is the address of the node written just before,
// which a single transition of output 0 reaches without a stored target.
void write_node(const BuilderNode& node, uint64_t start, uint64_t last_address, std::vector<uint8_t>& out);

}  // namespace skarvel::fst
