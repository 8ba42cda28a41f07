// The in-memory document that travels from the code that builds it to the
// indexing workers: its field values are encoded into one byte buffer (the
// node data) and named by a ValueAddr, a type id and a 32-bit address, so a
// document is two allocations however many values it holds and reading a
// value borrows from the buffer.
//
// Node data at an address, by type id:
//   0 Null, 9 Bool       nothing (the address holds 0 or 1 itself)
//   1 Str, 6 Facet,      VInt length (32 bits), then the bytes
//   7 Bytes
//   2 U64, 3 I64,        8 bytes little-endian (F64 its IEEE-754 bits, Date
//   4 F64, 5 Date        signed nanoseconds)
//   8 IpAddr             16 bytes: the IPv6 form as a big-endian number
//   10 PreTokStr         VInt length (64 bits), then its JSON text
//   11 Object            VInt length n, then n bytes of (key, value) ValueAddrs
//   12 Array             VInt length n, then n bytes of ValueAddrs
// A ValueAddr inside node data is its type byte then the address as a VInt.
//
// Node data is written by this process, so a reading fault is memory
// corruption or a programming error: the leaf readers stop the program,
// while object and array iteration ends at the first malformed item.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/error.h"
#include "skarvel/src/document/pre_tokenized_string.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel {

enum class ValueTypeId : uint8_t {
  Null = 0,
  Str = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  Date = 5,
  Facet = 6,
  Bytes = 7,
  IpAddr = 8,
  Bool = 9,
  PreTokStr = 10,
  Object = 11,
  Array = 12,
};
inline constexpr uint8_t kMaxValueTypeId = 12;

struct ValueAddr {
  ValueTypeId type = ValueTypeId::Null;
  uint32_t addr = 0;
  bool operator==(const ValueAddr&) const = default;
};

// An IP address in its 16-octet IPv6 form, most significant octet first.
using Ipv6Octets = std::array<uint8_t, 16>;

// A leaf value to write. Texts and bytes are borrowed until it is written.
class LeafValue {
 public:
  static LeafValue null() { return LeafValue(ValueTypeId::Null); }
  static LeafValue str(std::string_view s) { return with_bytes(ValueTypeId::Str, s); }
  static LeafValue u64(uint64_t v) { return with_num(ValueTypeId::U64, v); }
  static LeafValue i64(int64_t v) { return with_num(ValueTypeId::I64, static_cast<uint64_t>(v)); }
  static LeafValue f64(double v);
  // Signed nanoseconds since the epoch.
  static LeafValue date(int64_t nanos) { return with_num(ValueTypeId::Date, static_cast<uint64_t>(nanos)); }
  // The facet's encoded path: segments joined by the byte 0.
  static LeafValue facet(std::string_view encoded) { return with_bytes(ValueTypeId::Facet, encoded); }
  static LeafValue bytes(std::span<const uint8_t> b) {
    return with_bytes(ValueTypeId::Bytes, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  static LeafValue ip_addr(const Ipv6Octets& ip);
  static LeafValue boolean(bool b) { return with_num(ValueTypeId::Bool, b ? 1 : 0); }
  // Borrows `s` until written.
  static LeafValue pre_tokenized(const PreTokenizedString& s);

  ValueTypeId type() const { return type_; }

 private:
  friend class Document;
  friend class OwnedValue;
  explicit LeafValue(ValueTypeId t) : type_(t) {}
  static LeafValue with_bytes(ValueTypeId t, std::string_view b) {
    LeafValue v(t);
    v.bytes_ = b;
    return v;
  }
  static LeafValue with_num(ValueTypeId t, uint64_t n) {
    LeafValue v(t);
    v.num_ = n;
    return v;
  }
  ValueTypeId type_;
  std::string_view bytes_;
  uint64_t num_ = 0;
  Ipv6Octets ip_{};
  const PreTokenizedString* pre_ = nullptr;
};

class Document;
class OwnedValue;
class ValueView;

// The entries of an object value, in order. next() ends at the end of the
// entries or at the first one that does not decode.
class ObjectIter {
 public:
  std::optional<std::pair<std::string_view, ValueView>> next();

 private:
  friend class ValueView;
  const Document* doc_ = nullptr;
  ByteReader cursor_;
  const std::vector<std::pair<std::string, OwnedValue>>* owned_ = nullptr;
  size_t index_ = 0;
};

// The items of an array value, in order; ends like ObjectIter.
class ArrayIter {
 public:
  std::optional<ValueView> next();

 private:
  friend class ValueView;
  const Document* doc_ = nullptr;
  ByteReader cursor_;
  const std::vector<OwnedValue>* owned_ = nullptr;
  size_t index_ = 0;
};

// A value read back, from a Document (texts and bytes borrowed from its node
// data) or from an OwnedValue. Each accessor REQUIRES its type; the program
// stops otherwise.
class ValueView {
 public:
  ValueTypeId type() const { return type_; }
  bool is_null() const { return type_ == ValueTypeId::Null; }
  std::string_view as_str() const;
  std::string_view as_facet() const;
  std::span<const uint8_t> as_bytes() const;
  uint64_t as_u64() const;
  int64_t as_i64() const;
  double as_f64() const;
  int64_t as_date() const;
  const Ipv6Octets& as_ip_addr() const;
  bool as_bool() const;
  const PreTokenizedString& as_pre_tokenized() const;
  ObjectIter as_object() const;
  ArrayIter as_array() const;

 private:
  friend class Document;
  friend class OwnedValue;
  friend class ObjectIter;
  friend class ArrayIter;
  void must_be(ValueTypeId t) const;
  ValueTypeId type_ = ValueTypeId::Null;
  std::string_view bytes_;  // Str, Facet, Bytes; a document's object or array entries
  uint64_t num_ = 0;
  Ipv6Octets ip_{};
  std::optional<PreTokenizedString> pre_;
  const Document* doc_ = nullptr;
  const OwnedValue* owned_ = nullptr;  // an owned object or array
};

// An owned value tree with the same kinds; arrays hold values, objects
// (key, value) pairs. Copying and destroying walk the tree with a heap
// stack, not the call stack, so a tree of any depth is safe to build, copy
// and drop (how deep a document may be is the writer's check).
class OwnedValue {
 public:
  static OwnedValue leaf(const LeafValue& v);
  static OwnedValue array(std::vector<OwnedValue> items);
  static OwnedValue object(std::vector<std::pair<std::string, OwnedValue>> members);

  OwnedValue() = default;
  OwnedValue(const OwnedValue& other);
  OwnedValue(OwnedValue&&) noexcept = default;
  OwnedValue& operator=(const OwnedValue& other);
  OwnedValue& operator=(OwnedValue&& other) noexcept;
  ~OwnedValue();

  ValueTypeId type() const { return type_; }
  ValueView as_value() const;

 private:
  friend class Document;
  friend class ValueView;
  friend class ObjectIter;
  friend class ArrayIter;
  // This value's own fields, its children left empty.
  OwnedValue shallow_copy() const;
  bool has_children() const { return !items_.empty() || !members_.empty(); }
  // Moves the children of every node below this one into a heap list and
  // drops them there one by one.
  void release_children() noexcept;

  ValueTypeId type_ = ValueTypeId::Null;
  std::string bytes_;
  uint64_t num_ = 0;
  Ipv6Octets ip_{};
  std::optional<PreTokenizedString> pre_;
  std::vector<OwnedValue> items_;
  std::vector<std::pair<std::string, OwnedValue>> members_;
};

// Walks a value tree depth first in document order, with a heap stack in
// place of recursion: the root first, then each container's items after
// it (object entries with their keys). Arrays and objects that do not
// decode end early, as their iterators do.
class ValueWalk {
 public:
  struct Step {
    ValueView value;
    // The entry's key when the value is an object's.
    std::optional<std::string_view> key;
    // The containers around the value: 0 for the root.
    size_t depth = 0;
  };
  explicit ValueWalk(ValueView root) : root_(std::move(root)) {}
  // The next value; a container's items follow it unless skip_children()
  // is called before the next call.
  std::optional<Step> next();
  void skip_children() { descend_ = false; }

 private:
  struct Level {
    std::optional<ObjectIter> object;
    std::optional<ArrayIter> array;
  };
  std::optional<ValueView> root_;
  std::optional<ValueView> pending_container_;  // the last step's, when a container
  bool descend_ = false;
  std::vector<Level> levels_;
};

class Document {
 public:
  // One entry of the field list: 7 bytes, field id, type id and address.
#pragma pack(push, 1)
  struct FieldValue {
    uint16_t field;
    uint8_t type;
    uint32_t addr;
  };
#pragma pack(pop)
  static_assert(sizeof(FieldValue) == 7);

  Document() = default;
  // A document of given entries and node data, as another process part
  // handed them over. The entries must name addresses of the node data.
  Document(std::vector<FieldValue> entries, std::vector<uint8_t> node_data)
      : entries_(std::move(entries)), node_data_(std::move(node_data)) {}

  // Appends a value for `field`. A field id above 65535 stops the program
  // ("support only up to u16::MAX field ids"). InvalidArgument when a text
  // or bytes value is 4 GiB or longer, or the node data would pass 4 GiB, which
  // its 32-bit lengths and addresses cannot hold, and for a pre-tokenized
  // text whose text or tokens are not UTF-8 (its JSON would not read back).
  Result<void> add_leaf(Field field, const LeafValue& value);
  // The same for a value tree: objects and arrays are written below their
  // children. The tree is walked with a heap stack, so any depth is written.
  Result<void> add_value(Field field, const OwnedValue& value);

  // Writes a leaf's encoding at the end of the node data; its address is
  // where the encoding starts (Null and Bool hold their value inline).
  Result<ValueAddr> write_leaf(const LeafValue& value);
  Result<ValueAddr> write_value(const OwnedValue& value);

  size_t num_values() const { return entries_.size(); }
  // The i-th entry: its field and address. REQUIRES: i < num_values().
  std::pair<Field, ValueAddr> field_value(size_t i) const;
  const std::vector<FieldValue>& entries() const { return entries_; }
  const std::vector<uint8_t>& node_data() const { return node_data_; }

  // The value at `addr`. A PreTokStr is parsed into an owned value. Stops
  // the program on node data that does not decode.
  ValueView read_value(ValueAddr addr) const;
  // One ValueAddr from `cursor`: InvalidData "Invalid value type id: 13" for
  // a type byte above 12, "Reach end of buffer while reading VInt" when the
  // address runs out, UnexpectedEof on an empty cursor.
  static Result<ValueAddr> read_value_addr(ByteReader& cursor);
  // The next (key, value address) of an object's entry bytes; none at their
  // end or at an entry that does not decode (a key that is not a Str
  // included).
  std::optional<std::pair<std::string_view, ValueAddr>> next_object_entry(ByteReader& cursor) const;

 private:
  Result<uint32_t> next_addr() const;
  Result<ValueAddr> write_with_length(ValueTypeId type, std::span<const uint8_t> bytes);
  void append_entry(Field field, ValueAddr addr);
  std::vector<FieldValue> entries_;
  std::vector<uint8_t> node_data_;
};

}  // namespace skarvel
