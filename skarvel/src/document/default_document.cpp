/*
 * Encodes a document's field values into one growing byte buffer and decodes them back on demand.
 * A write appends the value's bytes and yields the type and offset that name them; a container's
 * bytes are the list of its children's names, so children go in before their parent. Reading
 * follows those names through views and iterators that borrow from the buffer or from an owned
 * tree, so either source has to outlive them unchanged. The owned tree's copy, teardown and walk
 * all keep their own heap stacks, so nesting depth does not use up the call stack.
 */
#include "skarvel/src/document/default_document.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "skarvel-common/json.h"
#include "skarvel-common/vint.h"

namespace skarvel {
namespace {

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

std::span<const uint8_t> as_span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string_view as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The byte order is fixed by the shifts, not by the host: 513 is appended as 1, 2 and six zeros,
// and read_le64() undoes it.
void append_le64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_value_addr(std::vector<uint8_t>& out, ValueAddr a) {
  out.push_back(static_cast<uint8_t>(a.type));
  VInt::serialize_into_vec(a.addr, out);
}


// The n bytes at `at` of node data, which the program wrote itself.
std::span<const uint8_t> node_bytes(std::span<const uint8_t> data, size_t at, size_t n, const char* what) {
  // The second test subtracts instead of adding `at` and `n`, which could wrap for a huge `n`.
  // With 10 bytes of data, `at` 8 and `n` 8, only 2 bytes are left, so the program stops.
  if (at > data.size() || data.size() - at < n) invariant_failed(what);
  return data.subspan(at, n);
}

// A VInt length then that many bytes, at `at` (Str, Facet, Bytes, Object, Array).
std::span<const uint8_t> length_prefixed(std::span<const uint8_t> data, uint32_t at) {
  if (at > data.size()) invariant_failed("document value address past the node data");
  const auto [len, used] = read_u32_vint(data.subspan(at));
  // The address is widened before the addition, so one near the 32-bit limit does not wrap back to
  // the start of the data.
  return node_bytes(data, size_t{at} + used, len, "document value length past the node data");
}

uint64_t read_le64(std::span<const uint8_t> data, uint32_t at) {
  const auto b = node_bytes(data, at, 8, "document value of 8 bytes past the node data");
  uint64_t v = 0;
  // Each byte is widened before it is shifted; as a plain int, a shift of 32 or more would be
  // undefined.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// Being noreturn, it lets read_pre_tokenized() use each result right after its check.
[[noreturn]] void pre_tokenized_corrupt(std::string_view cause) {
  invariant_failed(fmt::format("Failed to parse string data as PreTokenizedString.: {}", cause));
}

PreTokenizedString read_pre_tokenized(std::span<const uint8_t> data, uint32_t at) {
  if (at > data.size()) invariant_failed("document value address past the node data");
  ByteReader r(data.subspan(at));
  // Unlike length_prefixed(), this takes the length as 64 bits, matching what write_leaf() stores
  // for this type.
  const auto len = VInt::deserialize(r);
  if (!len.ok()) pre_tokenized_corrupt(len.error().message());
  const auto json = r.read_bytes(*len);
  if (!json.ok()) pre_tokenized_corrupt(json.error().message());
  auto parsed = PreTokenizedString::from_json(as_text(*json));
  if (!parsed.ok()) pre_tokenized_corrupt(parsed.error().message());
  return std::move(parsed).value();
}

}  // namespace

// The bits are copied, not converted, so a negative zero or a NaN payload survives the trip
// through the integer field; ValueView::as_f64() copies them back.
LeafValue LeafValue::f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return with_num(ValueTypeId::F64, bits);
}

LeafValue LeafValue::ip_addr(const Ipv6Octets& ip) {
  LeafValue v(ValueTypeId::IpAddr);
  v.ip_ = ip;
  return v;
}

// Only the pointer is kept, so passing a temporary is valid only if the value is written within
// the same full expression.
LeafValue LeafValue::pre_tokenized(const PreTokenizedString& s) {
  LeafValue v(ValueTypeId::PreTokStr);
  v.pre_ = &s;
  return v;
}

// ---- writing ----

Result<uint32_t> Document::next_addr() const {
  // What must fit in 32 bits is the offset where the next value starts. It is taken before
  // anything is appended, because the current size of the buffer is that offset.
  if (node_data_.size() > kMaxU32)
    return SkarvelError::invalid_argument(
        fmt::format("a document's values take {} bytes, past the 4 GiB its addresses reach", node_data_.size()));
  return static_cast<uint32_t>(node_data_.size());
}

// The type goes into the returned address alone, not into the bytes. Empty input still takes up a
// length of 0 and gets a real address. `bytes` must not point into this document's own node data,
// since appending may reallocate it.
Result<ValueAddr> Document::write_with_length(ValueTypeId type, std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxU32)
    return SkarvelError::invalid_argument(
        fmt::format("a document value of {} bytes is too long: at most {} bytes fit", bytes.size(), kMaxU32));
  SKARVEL_ASSIGN_OR_RETURN(const uint32_t at, next_addr());
  VInt::serialize_into_vec(bytes.size(), node_data_);
  node_data_.insert(node_data_.end(), bytes.begin(), bytes.end());
  return ValueAddr{type, at};
}

// Every check comes before the first append, so a refused leaf leaves the node data as it was.
Result<ValueAddr> Document::write_leaf(const LeafValue& v) {
  switch (v.type_) {
    case ValueTypeId::Null:
      return ValueAddr{ValueTypeId::Null, 0};
    case ValueTypeId::Bool:
      // The address field carries the value itself, so Null and Bool add no bytes and need no room
      // in the node data.
      return ValueAddr{ValueTypeId::Bool, v.num_ != 0 ? 1u : 0u};
    case ValueTypeId::Str:
    case ValueTypeId::Facet:
    case ValueTypeId::Bytes:
      return write_with_length(v.type_, as_span(v.bytes_));
    case ValueTypeId::U64:
    case ValueTypeId::I64:
    case ValueTypeId::F64:
    case ValueTypeId::Date: {
      SKARVEL_ASSIGN_OR_RETURN(const uint32_t at, next_addr());
      append_le64(node_data_, v.num_);
      return ValueAddr{v.type_, at};
    }
    case ValueTypeId::IpAddr: {
      SKARVEL_ASSIGN_OR_RETURN(const uint32_t at, next_addr());
      node_data_.insert(node_data_.end(), v.ip_.begin(), v.ip_.end());
      return ValueAddr{v.type_, at};
    }
    case ValueTypeId::PreTokStr: {
      SKARVEL_ASSIGN_OR_RETURN(const uint32_t at, next_addr());
      const std::string json = v.pre_->to_json();
      // Every read parses the JSON again, and JSON that is not UTF-8 does
      // not parse: refused here rather than stopping the reader.
      if (!is_valid_utf8(json))
        return SkarvelError::invalid_argument("a pre-tokenized text whose text or tokens are not UTF-8");
      VInt::serialize_into_vec(json.size(), node_data_);
      node_data_.insert(node_data_.end(), json.begin(), json.end());
      return ValueAddr{v.type_, at};
    }
    case ValueTypeId::Object:
    case ValueTypeId::Array:
      break;
  }
  // The LeafValue factories make no container and write_value() routes containers elsewhere, so
  // arriving here is a programming error.
  invariant_failed("a leaf value of a container type");
}

// For the array [1, [2]] of U64 values in an empty document, 1 goes to address 0, 2 to address 8,
// the inner array's list to 16 and the outer list last. The address returned is the root's.
Result<ValueAddr> Document::write_value(const OwnedValue& v) {
  if (v.type_ != ValueTypeId::Array && v.type_ != ValueTypeId::Object) {
    LeafValue leaf(v.type_);
    leaf.bytes_ = v.bytes_;
    leaf.num_ = v.num_;
    leaf.ip_ = v.ip_;
    // The leaf borrows the text, bytes and pre-tokenized value from `v`, which outlives the call
    // to write_leaf().
    leaf.pre_ = v.pre_ ? &*v.pre_ : nullptr;
    return write_leaf(leaf);
  }
  // Post-order with a heap stack: a container is written once all its
  // children are, each object key just before its value, as a recursive
  // walk would write them.
  struct Frame {
    const OwnedValue* value;
    size_t next = 0;
    std::vector<uint8_t> entries;  // the ValueAddrs written so far
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&v, 0, {}});
  for (;;) {
    Frame& top = stack.back();
    const OwnedValue& node = *top.value;
    const bool is_array = node.type_ == ValueTypeId::Array;
    const size_t count = is_array ? node.items_.size() : node.members_.size();
    // An empty container meets this at once and is written with length 0. A finished one hands its
    // address to the frame below, or is the result when no frame is left.
    if (top.next == count) {
      SKARVEL_ASSIGN_OR_RETURN(const ValueAddr done, write_with_length(node.type_, top.entries));
      stack.pop_back();
      if (stack.empty()) return done;
      append_value_addr(stack.back().entries, done);
      continue;
    }
    // The index moves on before the child is pushed, so the frame resumes at the following child
    // once this one is done.
    const size_t i = top.next++;
    if (!is_array) {
      // The key's address goes into the list ahead of the value's, the order next_object_entry()
      // reads them in. Keys are written out each time, repeated ones included.
      SKARVEL_ASSIGN_OR_RETURN(const ValueAddr k, write_with_length(ValueTypeId::Str, as_span(node.members_[i].first)));
      append_value_addr(top.entries, k);
    }
    const OwnedValue& child = is_array ? node.items_[i] : node.members_[i].second;
    if (child.type_ == ValueTypeId::Array || child.type_ == ValueTypeId::Object) {
      stack.push_back(Frame{&child, 0, {}});  // `top` is not used past here
    } else {
      // The child is a leaf here, so this call goes one level deep and no further.
      SKARVEL_ASSIGN_OR_RETURN(const ValueAddr a, write_value(child));
      append_value_addr(top.entries, a);
    }
  }
}

void Document::append_entry(Field field, ValueAddr addr) {
  // Checked before the cast to 16 bits, which would turn field 65536 into field 0.
  SKARVEL_CHECK(field <= 0xFFFF, "support only up to u16::MAX field ids");
  entries_.push_back(FieldValue{static_cast<uint16_t>(field), static_cast<uint8_t>(addr.type), addr.addr});
}

Result<void> Document::add_leaf(Field field, const LeafValue& value) {
  // Tested here as well as in append_entry(), so that the stop comes before any bytes are written.
  SKARVEL_CHECK(field <= 0xFFFF, "support only up to u16::MAX field ids");
  SKARVEL_ASSIGN_OR_RETURN(const ValueAddr a, write_leaf(value));
  append_entry(field, a);
  return {};
}

Result<void> Document::add_value(Field field, const OwnedValue& value) {
  SKARVEL_CHECK(field <= 0xFFFF, "support only up to u16::MAX field ids");
  // The entry is appended only once the whole tree is written. If a child is refused part way, the
  // bytes of earlier children stay in the node data, but no entry names them.
  SKARVEL_ASSIGN_OR_RETURN(const ValueAddr a, write_value(value));
  append_entry(field, a);
  return {};
}

std::pair<Field, ValueAddr> Document::field_value(size_t i) const {
  SKARVEL_CHECK(i < entries_.size(), "Document::field_value: i < num_values()");
  // The entry is copied out because FieldValue is packed and its address member may be misaligned
  // for a reference.
  const FieldValue e = entries_[i];
  return {Field{e.field}, ValueAddr{static_cast<ValueTypeId>(e.type), e.addr}};
}

// ---- reading ----

ValueView Document::read_value(ValueAddr a) const {
  // The view borrows from the node data, so adding a value to the document, which may reallocate
  // the buffer, can invalidate it. Container views also keep a pointer to this Document and so do
  // not survive its being moved.
  const std::span<const uint8_t> data(node_data_);
  ValueView v;
  v.type_ = a.type;
  switch (a.type) {
    case ValueTypeId::Str:
    case ValueTypeId::Facet:
    case ValueTypeId::Bytes:
      v.bytes_ = as_text(length_prefixed(data, a.addr));
      break;
    case ValueTypeId::Object:
    case ValueTypeId::Array:
      v.bytes_ = as_text(length_prefixed(data, a.addr));
      // The entries hold addresses only; the iterators need the document to resolve them.
      v.doc_ = this;
      break;
    case ValueTypeId::U64:
    case ValueTypeId::I64:
    case ValueTypeId::F64:
    case ValueTypeId::Date:
      v.num_ = read_le64(data, a.addr);
      break;
    case ValueTypeId::IpAddr: {
      const auto b = node_bytes(data, a.addr, 16, "document IpAddr value past the node data");
      std::memcpy(v.ip_.data(), b.data(), 16);
      break;
    }
    case ValueTypeId::Bool:
      v.num_ = a.addr != 0 ? 1 : 0;
      break;
    case ValueTypeId::PreTokStr:
      v.pre_ = read_pre_tokenized(data, a.addr);
      break;
    case ValueTypeId::Null:
      break;
    // An entry given to the constructor can bring such an id, as field_value() casts the type byte
    // without a range check. Ids inside node data have already been checked by read_value_addr().
    default:  // an id outside the table reads as Null
      v.type_ = ValueTypeId::Null;
      break;
  }
  return v;
}

Result<ValueAddr> Document::read_value_addr(ByteReader& cursor) {
  SKARVEL_ASSIGN_OR_RETURN(const uint8_t type, cursor.read_u8());
  if (type > kMaxValueTypeId) return SkarvelError::invalid_data(fmt::format("Invalid value type id: {}", type));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t addr, VInt::deserialize(cursor));
  // Checked before the cast, which would turn 4294967296 into address 0.
  if (addr > kMaxU32) return SkarvelError::invalid_data(fmt::format("value address {} passes 32 bits", addr));
  return ValueAddr{static_cast<ValueTypeId>(type), static_cast<uint32_t>(addr)};
}

// The cursor moves along the entry list while a second reader jumps to the key's text elsewhere in
// the node data. The value's address is decoded but not followed; ObjectIter::next() does that.
std::optional<std::pair<std::string_view, ValueAddr>> Document::next_object_entry(ByteReader& cursor) const {
  if (cursor.empty()) return std::nullopt;
  const auto key = read_value_addr(cursor);
  // Inside an object a faulty key ends the iteration, so its address is tested here instead of
  // through length_prefixed(), which would stop the program.
  if (!key.ok() || key->type != ValueTypeId::Str || key->addr > node_data_.size()) return std::nullopt;
  ByteReader at(std::span<const uint8_t>(node_data_).subspan(key->addr));
  const auto len = VInt::deserialize(at);
  if (!len.ok() || *len > kMaxU32) return std::nullopt;
  const auto text = at.read_bytes(*len);
  if (!text.ok()) return std::nullopt;
  const auto value = read_value_addr(cursor);
  if (!value.ok()) return std::nullopt;
  return std::pair{as_text(*text), *value};
}

// ---- views ----

void ValueView::must_be(ValueTypeId t) const {
  // Several types share num_, so the match has to be exact: as_i64() on a U64 or a Date stops the
  // program although the bits could be read.
  if (type_ != t) [[unlikely]]
    invariant_failed(fmt::format("a document value of type {} read as type {}", static_cast<int>(type_),
                                 static_cast<int>(t)));
}

std::string_view ValueView::as_str() const {
  must_be(ValueTypeId::Str);
  return bytes_;
}
std::string_view ValueView::as_facet() const {
  must_be(ValueTypeId::Facet);
  return bytes_;
}
std::span<const uint8_t> ValueView::as_bytes() const {
  must_be(ValueTypeId::Bytes);
  return as_span(bytes_);
}
uint64_t ValueView::as_u64() const {
  must_be(ValueTypeId::U64);
  return num_;
}
int64_t ValueView::as_i64() const {
  must_be(ValueTypeId::I64);
  // Undoes the cast in LeafValue::i64(): -1 is stored as the largest 64-bit value and comes back
  // as -1.
  return static_cast<int64_t>(num_);
}
double ValueView::as_f64() const {
  must_be(ValueTypeId::F64);
  double d;
  std::memcpy(&d, &num_, sizeof d);
  return d;
}
int64_t ValueView::as_date() const {
  must_be(ValueTypeId::Date);
  return static_cast<int64_t>(num_);
}
const Ipv6Octets& ValueView::as_ip_addr() const {
  must_be(ValueTypeId::IpAddr);
  return ip_;
}
bool ValueView::as_bool() const {
  must_be(ValueTypeId::Bool);
  return num_ != 0;
}
const PreTokenizedString& ValueView::as_pre_tokenized() const {
  must_be(ValueTypeId::PreTokStr);
  return *pre_;
}

// Each call starts a new iterator at the first entry. The iterator points at the document or the
// owned tree, not at this view, so the view may go away first; ValueWalk::next() relies on this.
ObjectIter ValueView::as_object() const {
  must_be(ValueTypeId::Object);
  ObjectIter it;
  if (owned_ != nullptr) {
    it.owned_ = &owned_->members_;
  } else {
    it.doc_ = doc_;
    it.cursor_ = ByteReader(as_span(bytes_));
  }
  return it;
}

ArrayIter ValueView::as_array() const {
  must_be(ValueTypeId::Array);
  ArrayIter it;
  if (owned_ != nullptr) {
    it.owned_ = &owned_->items_;
  } else {
    it.doc_ = doc_;
    it.cursor_ = ByteReader(as_span(bytes_));
  }
  return it;
}

std::optional<std::pair<std::string_view, ValueView>> ObjectIter::next() {
  if (owned_ != nullptr) {
    if (index_ >= owned_->size()) return std::nullopt;
    const auto& [key, value] = (*owned_)[index_++];
    return std::pair<std::string_view, ValueView>{key, value.as_value()};
  }
  // The end of the list and a malformed entry look the same to the caller: both give no value.
  const auto entry = doc_->next_object_entry(cursor_);
  if (!entry) return std::nullopt;
  return std::pair<std::string_view, ValueView>{entry->first, doc_->read_value(entry->second)};
}

std::optional<ValueView> ArrayIter::next() {
  if (owned_ != nullptr) {
    if (index_ >= owned_->size()) return std::nullopt;
    return (*owned_)[index_++].as_value();
  }
  // Tested first because read_value_addr() reports an empty cursor as an error, while here it is
  // the normal end.
  if (cursor_.empty()) return std::nullopt;
  const auto addr = Document::read_value_addr(cursor_);
  if (!addr.ok()) return std::nullopt;
  return doc_->read_value(*addr);
}

// Copies what the leaf borrows, so the result no longer depends on the source text, bytes or
// pre-tokenized value.
OwnedValue OwnedValue::leaf(const LeafValue& v) {
  SKARVEL_CHECK(v.type_ != ValueTypeId::Object && v.type_ != ValueTypeId::Array, "a leaf value of a container type");
  OwnedValue o;
  o.type_ = v.type_;
  o.bytes_ = std::string(v.bytes_);
  o.num_ = v.num_;
  o.ip_ = v.ip_;
  if (v.pre_ != nullptr) o.pre_ = *v.pre_;
  return o;
}

OwnedValue OwnedValue::array(std::vector<OwnedValue> items) {
  OwnedValue o;
  o.type_ = ValueTypeId::Array;
  o.items_ = std::move(items);
  return o;
}

OwnedValue OwnedValue::object(std::vector<std::pair<std::string, OwnedValue>> members) {
  OwnedValue o;
  o.type_ = ValueTypeId::Object;
  o.members_ = std::move(members);
  return o;
}

// A container is returned first and opened only on the following call, which gives the caller the
// chance to call skip_children(). For [1, [2], 3] the depths are 0, 1, 1, 2, 1; skipping after the
// inner array goes straight to 3.
std::optional<ValueWalk::Step> ValueWalk::next() {
  if (pending_container_ && descend_) {
    Level level;
    if (pending_container_->type() == ValueTypeId::Object) level.object = pending_container_->as_object();
    else level.array = pending_container_->as_array();
    levels_.push_back(std::move(level));
  }
  pending_container_.reset();
  std::optional<Step> step;
  if (root_) {
    step = Step{std::move(*root_), std::nullopt, 0};
    root_.reset();
  }
  // Exhausted levels are popped until one yields a value. Once none is left, this call and later
  // ones return nothing.
  while (!step && !levels_.empty()) {
    Level& level = levels_.back();
    if (level.object) {
      if (auto entry = level.object->next()) step = Step{std::move(entry->second), entry->first, levels_.size()};
    } else if (auto item = level.array->next()) {
      step = Step{std::move(*item), std::nullopt, levels_.size()};
    }
    // A level goes at its first empty result, so an iterator that met a malformed entry is not
    // asked again.
    if (!step) levels_.pop_back();
  }
  if (step && (step->value.type() == ValueTypeId::Object || step->value.type() == ValueTypeId::Array)) {
    pending_container_ = step->value;
    // Set anew for each container, so a skip affects just the one last returned, and a skip after
    // a leaf has no effect.
    descend_ = true;
  }
  return step;
}

OwnedValue OwnedValue::shallow_copy() const {
  OwnedValue o;
  o.type_ = type_;
  o.bytes_ = bytes_;
  o.num_ = num_;
  o.ip_ = ip_;
  o.pre_ = pre_;
  return o;
}

// Delegating makes the object fully constructed before the body runs, so if an allocation below
// throws, the destructor frees the part already copied.
OwnedValue::OwnedValue(const OwnedValue& other) : OwnedValue(other.shallow_copy()) {
  // Each pair is a node copied without its children and its source; the
  // children are reserved before they are added, so the pointers to them
  // stay valid.
  std::vector<std::pair<OwnedValue*, const OwnedValue*>> pending{{this, &other}};
  while (!pending.empty()) {
    // Taken by value and popped first, because the pushes below may reallocate `pending`.
    const auto [to, from] = pending.back();
    pending.pop_back();
    to->items_.reserve(from->items_.size());
    for (const OwnedValue& item : from->items_) {
      to->items_.push_back(item.shallow_copy());
      if (item.has_children()) pending.emplace_back(&to->items_.back(), &item);
    }
    to->members_.reserve(from->members_.size());
    for (const auto& [key, value] : from->members_) {
      to->members_.emplace_back(key, value.shallow_copy());
      if (value.has_children()) pending.emplace_back(&to->members_.back().second, &value);
    }
  }
}

OwnedValue& OwnedValue::operator=(const OwnedValue& other) {
  // The copy is complete before anything here is released, so a failed allocation leaves this
  // value as it was, and `other` may be a node below this one.
  if (this != &other) *this = OwnedValue(other);
  return *this;
}

OwnedValue& OwnedValue::operator=(OwnedValue&& other) noexcept {
  if (this == &other) return *this;
  // Without this, the vector assignments below would destroy the old children recursively. The
  // self-assignment test has to come first, or this would drop the very children being moved.
  release_children();
  type_ = other.type_;
  bytes_ = std::move(other.bytes_);
  num_ = other.num_;
  ip_ = other.ip_;
  pre_ = std::move(other.pre_);
  items_ = std::move(other.items_);
  members_ = std::move(other.members_);
  return *this;
}

OwnedValue::~OwnedValue() { release_children(); }

void OwnedValue::release_children() noexcept {
  // Nodes dropped by the loop below are childless by then, so their destructors return here and
  // the recursion ends.
  if (!has_children()) return;
  std::vector<OwnedValue> doomed;
  const auto take_children = [&doomed](OwnedValue& node) {
    for (OwnedValue& item : node.items_) doomed.push_back(std::move(item));
    for (auto& member : node.members_) doomed.push_back(std::move(member.second));
    node.items_.clear();
    node.members_.clear();
  };
  take_children(*this);
  while (!doomed.empty()) {
    // Moved out before its children are taken, since appending them to `doomed` may reallocate it.
    OwnedValue node = std::move(doomed.back());
    doomed.pop_back();
    take_children(node);
  }  // each node dies here childless
}

ValueView OwnedValue::as_value() const {
  ValueView v;
  v.type_ = type_;
  v.bytes_ = bytes_;
  v.num_ = num_;
  v.ip_ = ip_;
  v.pre_ = pre_;
  // A container's view points at this node, so the node must neither move nor change while the
  // view or its iterators are in use. Strings are borrowed too; a pre-tokenized value is copied.
  if (type_ == ValueTypeId::Object || type_ == ValueTypeId::Array) v.owned_ = this;
  return v;
}

}  // namespace skarvel
