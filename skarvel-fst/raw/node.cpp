/*
 * Turns a builder node into bytes and reads it back. write_node picks one of three layouts and
 * appends it from the lowest address up, ending with the state byte; load starts from that byte,
 * works out layout and size, and checks the extent before keeping a span of the node. find, input
 * and try_transition then do arithmetic on the fields load set. Any change to a width, an order or
 * an offset in write_node must therefore be mirrored in load and in those accessors.
 */
#include "skarvel-fst/raw/node.h"

#include <array>
#include <cstring>

#include "skarvel-common/byte_reader.h"
#include "skarvel-fst/raw/error.h"

namespace skarvel::fst {
namespace {

// Input bytes by how often they occur in keys; the first 63 are stored
// inside the state byte of a single-transition node.
constexpr char kByFrequency[] = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHGWUV,YKJZXQ;)(~[]$!'*@";
// The index shares the state byte with two kind bits, which leaves values 0 to 63, and 0 is
// reserved. The order of the characters is part of the format: moving one changes the meaning of
// nodes already written.
constexpr size_t kCommonCount = 63;

struct CommonTables {
  std::array<uint8_t, 256> index_of{};  // byte -> index, 0 when not common
  std::array<uint8_t, 64> byte_of{};    // index -> byte
};

constexpr CommonTables make_common_tables() {
  CommonTables t;
  for (size_t rank = 0; rank < kCommonCount; ++rank) {
    const auto b = static_cast<uint8_t>(kByFrequency[rank]);
    // Ranks shift up by one to keep 0 free: 't' gets index 1 and 'e' index 2, so a TransNext on
    // 't' is the single byte 0xC1.
    t.index_of[b] = static_cast<uint8_t>(rank + 1);
    t.byte_of[rank + 1] = b;
  }
  return t;
}

constexpr CommonTables kCommon = make_common_tables();
static_assert(sizeof(kByFrequency) - 1 == 84);

constexpr uint8_t kStateNext = 0xC0;
constexpr uint8_t kStateOne = 0x80;
// Has this meaning only while the 0x80 bit is clear, so a final node with one transition has to be
// written as a TransMany.
constexpr uint8_t kStateFinal = 0x40;
constexpr uint32_t kIndexThreshold = 32;  // more transitions than this get the 256-byte index
constexpr uint64_t kIndexSize = 256;

void push_packed(std::vector<uint8_t>& out, uint64_t value, uint8_t width) {
  SKARVEL_CHECK(pack_size(value) <= width && width <= 8,
                     "assertion failed: pack_size(n as u64) <= nbytes && nbytes <= 8");
  append_le(out, value, width);
}

// A stored target lies below the node, so its delta is at least 1 and 0 is free for the empty
// final node. Start 40 and target 30 give 10.
uint64_t delta_of(uint64_t start, uint64_t target) { return target == kEmptyAddress ? 0 : start - target; }

}  // namespace

void append_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// 0 and 255 take 1 byte, 256 takes 2. Stopping at 8 keeps the shift below 64 bits, where it would
// be undefined.
uint8_t pack_size(uint64_t n) {
  uint8_t size = 1;
  while (size < 8 && (n >> (8 * size)) != 0) ++size;
  return size;
}

uint8_t common_index(uint8_t byte) { return kCommon.index_of[byte]; }
uint8_t common_input(uint8_t index) { return kCommon.byte_of[index & 63]; }

namespace {

// Cold and out of line: lookups inline the rest of a node read.
[[gnu::cold, gnu::noinline]] SkarvelError damaged(uint64_t addr, const char* what) { return damaged_node(addr, what); }

}  // namespace

// Takes an FST address, not an offset, so bytes_ and start_ must be set first. Width 0 gives 0,
// which is how omitted outputs read.
uint64_t Node::packed(uint64_t pos, uint8_t width) const {
  // Every position a node reads lies in the bytes decode checked out for it.
  const uint8_t* p = bytes_.data() + (pos - start_);
  uint64_t v = 0;
  for (uint8_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

Result<Node> Node::decode(std::span<const uint8_t> data, uint64_t version, uint64_t addr) {
  Node n;
  SKARVEL_TRY(n.load(data, version, addr));
  return n;
}

Result<void> Node::load(std::span<const uint8_t> data, uint64_t version, uint64_t addr) {
  Node& out = *this;
  // Drops what an earlier load left; a default Node already is the empty final node, so address 0
  // needs nothing more.
  out = Node{};
  out.addr_ = addr;
  if (addr == kEmptyAddress) return {};
  const uint64_t len = data.size();
  // The length test comes first because len - kFooterSize would wrap on short data. In 40 bytes,
  // addresses 16 to 23 pass.
  if (len < kHeaderSize + kFooterSize || addr < kHeaderSize || addr >= len - kFooterSize) {
    return damaged(addr, "an address outside the nodes");
  }
  // Bytes from the first node byte up to and including the state byte.
  const uint64_t room = addr - kHeaderSize + 1;
  // The node area up to the state byte, from the reader; every index into it
  // below is checked against `room` first.
  ByteReader reader(data.first(addr + 1));
  SKARVEL_TRY(reader.skip(kHeaderSize));
  const std::span<const uint8_t> area = reader.rest();
  // below(k): the byte k below the state byte. REQUIRES: k < room.
  auto below = [&area](uint64_t k) { return area[area.size() - 1 - k]; };
  const uint8_t state = below(0);
  uint64_t size = 0;
  bool is_next = false;
  out.final_ = false;
  if ((state & kStateNext) == kStateNext || (state & kStateNext) == kStateOne) {
    const bool next = (state & kStateNext) == kStateNext;
    const uint8_t index = state & 63;
    const uint64_t input_bytes = index != 0 ? 0 : 1;
    // Covers only the bytes needed to learn the size; the whole node is checked once that is
    // known.
    if (1 + input_bytes + (next ? 0 : 1) > room) return damaged(addr, "a node running past the start of the nodes");
    out.one_input_ = index != 0 ? common_input(index) : below(1);
    out.ntrans_ = 1;
    if (next) {
      out.kind_ = NodeKind::kNext;
      is_next = true;
      size = 1 + input_bytes;
    } else {
      out.kind_ = NodeKind::kOne;
      const uint8_t sizes = below(1 + input_bytes);
      out.tsize_ = sizes >> 4;
      out.osize_ = sizes & 15;
      if (out.tsize_ > 8 || out.osize_ > 8) return damaged(addr, "a packed width above 8 bytes");
      size = 2 + input_bytes + out.tsize_ + out.osize_;
    }
  } else {
    out.kind_ = NodeKind::kMany;
    out.final_ = (state & kStateFinal) != 0;
    const uint8_t inline_count = state & 63;
    out.count_bytes_ = inline_count == 0 ? 1 : 0;
    if (2u + out.count_bytes_ > room) return damaged(addr, "a node running past the start of the nodes");
    if (inline_count != 0) {
      out.ntrans_ = inline_count;
    } else {
      const uint8_t count = below(1);
      // A count of 1 fits in the state byte, so the value 1 here is free to stand for 256, which a
      // byte cannot hold.
      out.ntrans_ = count == 1 ? 256 : count;
    }
    const uint8_t sizes = below(1 + out.count_bytes_);
    out.tsize_ = sizes >> 4;
    out.osize_ = sizes & 15;
    if (out.tsize_ > 8 || out.osize_ > 8) return damaged(addr, "a packed width above 8 bytes");
    // Depends on the version too: a version 1 node of 40 transitions has no index, and counting
    // one would misplace its start.
    out.indexed_ = version >= 2 && out.ntrans_ > kIndexThreshold;
    const uint64_t final_slot = out.final_ && out.osize_ > 0 ? out.osize_ : 0;
    // At most 256 transitions of 17 bytes, so this cannot overflow. Two transitions with 1-byte
    // deltas and no outputs take 2 + 2 * 2 = 6 bytes: address 24 starts at 19.
    size = 2 + out.count_bytes_ + (out.indexed_ ? kIndexSize : 0) +
           uint64_t{out.ntrans_} * (1 + out.tsize_ + out.osize_) + final_slot;
  }
  if (size > room) return damaged(addr, "a node running past the start of the nodes");
  out.start_ = addr - size + 1;
  // A TransNext's target is the byte below it, which must be a node's.
  if (is_next && out.start_ <= kHeaderSize) {
    return damaged(addr, "a transition target outside the nodes");
  }
  // bytes_[0] is now the byte at start_, as packed needs for the final output below.
  out.bytes_ = area.last(size);
  if ((state & kStateOne) == 0) {  // TransMany
    // The inputs, transition n-1 lowest, then the index, just below the sizes byte.
    out.top_ = addr - 1 - out.count_bytes_ - (out.indexed_ ? kIndexSize : 0) - out.ntrans_;
    if (out.final_ && out.osize_ > 0) out.final_output_ = out.packed(out.start_, out.osize_);
  }
  return {};
}

uint32_t Node::find(uint8_t b) const {
  switch (kind_) {
    case NodeKind::kEmptyFinal: return 0;
    case NodeKind::kNext:
    case NodeKind::kOne: return one_input_ == b ? 0 : 1;
    case NodeKind::kMany: break;
  }
  const uint8_t* inputs = bytes_.data() + (top_ - start_);
  if (indexed_) {
    // The index follows the inputs directly. An absent byte holds 255, which fails the test below
    // unless there are 256 transitions, when 255 is a real number.
    const uint8_t t = inputs[ntrans_ + b];
    return t < ntrans_ ? t : ntrans_;
  }
  const void* hit = std::memchr(inputs, b, ntrans_);
  if (hit == nullptr) return ntrans_;
  const auto p = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - inputs);
  // Inputs are stored last transition first: of 5, a hit at offset 1 is transition 3.
  return ntrans_ - 1 - p;
}

// Relies on inputs rising with i; write_node keeps the order it is given and does not sort.
uint32_t Node::first_above(uint8_t b) const {
  for (uint32_t i = 0; i < ntrans_; ++i) {
    if (input(i) > b) return i;
  }
  return ntrans_;
}

uint8_t Node::input(uint32_t i) const {
  return kind_ == NodeKind::kMany ? bytes_[top_ - start_ + ntrans_ - 1 - i] : one_input_;
}

Result<Transition> Node::transition(uint32_t i) const {
  Transition t;
  if (!try_transition(i, t)) return damaged(addr_, "a transition target outside the nodes");
  return t;
}

bool Node::try_transition(uint32_t i, Transition& out) const {
  uint64_t delta = 0;
  switch (kind_) {
    case NodeKind::kEmptyFinal: return false;
    case NodeKind::kNext:
      // No target is stored: the next node's state byte is the one just below, and load has ruled
      // out the header.
      out = Transition{one_input_, 0, start_ - 1};
      return true;
    case NodeKind::kOne:
      out.input = one_input_;
      out.output = packed(start_, osize_);
      delta = packed(start_ + osize_, tsize_);
      break;
    case NodeKind::kMany: {
      const uint64_t n = ntrans_;
      out.input = input(i);
      // Deltas end just below the inputs and outputs just below the deltas, transition 0 highest.
      // With top_ 100, 3 transitions, tsize_ 2 and osize_ 1, transition 1 has its delta at 96 and
      // its output at 92.
      delta = packed(top_ - (i + 1) * tsize_, tsize_);
      out.output = packed(top_ - n * tsize_ - (i + 1) * osize_, osize_);
      break;
    }
  }
  if (delta == 0) {
    out.target = kEmptyAddress;
    return true;
  }
  // Compared before subtracting, so the target cannot wrap; the largest delta allowed lands on
  // address 16.
  if (delta > start_ - kHeaderSize) return false;
  out.target = start_ - delta;
  return true;
}

void write_node(const BuilderNode& node, uint64_t start, uint64_t last_address, std::vector<uint8_t>& out) {
  const size_t n = node.trans.size();
  SKARVEL_CHECK(n <= 256, "assertion failed: node.trans.len() <= 256");
  if (n == 1 && !node.is_final) {
    const BuilderTransition& t = node.trans[0];
    const uint8_t index = common_index(t.input);
    // This layout holds neither output nor delta, and the reader goes to start - 1, so
    // last_address must be exactly that.
    if (t.target == last_address && t.output == 0) {
      if (index == 0) out.push_back(t.input);
      out.push_back(kStateNext | index);
      return;
    }
    const uint8_t osize = t.output == 0 ? 0 : pack_size(t.output);
    const uint64_t delta = delta_of(start, t.target);
    const uint8_t tsize = pack_size(delta);
    if (osize != 0) push_packed(out, t.output, osize);
    push_packed(out, delta, tsize);
    out.push_back(static_cast<uint8_t>(tsize << 4 | osize));
    if (index == 0) out.push_back(t.input);
    out.push_back(kStateOne | index);
    return;
  }
  bool any_output = node.is_final && node.final_output != 0;
  // One width serves all outputs so that readers can find them by multiplication: 1 and 300 both
  // take 2 bytes. pack_size never gives 0, so any_output decides whether outputs are dropped
  // altogether.
  uint8_t osize = node.is_final ? pack_size(node.final_output) : 1;
  uint8_t tsize = 0;
  for (const BuilderTransition& t : node.trans) {
    any_output = any_output || t.output != 0;
    osize = std::max(osize, pack_size(t.output));
    tsize = std::max(tsize, pack_size(delta_of(start, t.target)));
  }
  if (!any_output) osize = 0;
  if (osize != 0) {
    // Written even when 0, because load reserves this slot in a final node whenever osize is not
    // 0.
    if (node.is_final) push_packed(out, node.final_output, osize);
    for (size_t i = n; i-- > 0;) push_packed(out, node.trans[i].output, osize);
  }
  for (size_t i = n; i-- > 0;) push_packed(out, delta_of(start, node.trans[i].target), tsize);
  for (size_t i = n; i-- > 0;) out.push_back(node.trans[i].input);
  if (n > kIndexThreshold) {
    std::array<uint8_t, kIndexSize> index;
    index.fill(255);
    for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<uint8_t>(i);
    out.insert(out.end(), index.begin(), index.end());
  }
  out.push_back(static_cast<uint8_t>(tsize << 4 | osize));
  const bool count_inline = n >= 1 && n <= 63;
  // Reached for 0 and for 64 to 256; a plain cast would turn 256 into 0, the count of a node
  // without transitions.
  if (!count_inline) out.push_back(static_cast<uint8_t>(n == 256 ? 1 : n));
  out.push_back(static_cast<uint8_t>((node.is_final ? kStateFinal : 0) | (count_inline ? n : 0)));
}

}  // namespace skarvel::fst
