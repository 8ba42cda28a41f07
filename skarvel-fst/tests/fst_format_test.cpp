// The FST's bytes as written and read: the empty, single-key and empty-key
// FSTs to the byte, output pushing, node kinds and the input index, the
// open checks, the builder's order errors, and the stream and union cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "skarvel-fst/raw/build.h"
#include "skarvel-fst/raw/fst.h"
#include "skarvel-fst/raw/node.h"
#include "skarvel-fst/raw/ops.h"
#include "skarvel-fst/tests/fst_test_support.h"

namespace skarvel::fst::test {
namespace {

// Sixteen bytes: the version, here 2, as a little-endian u64, then the type as another, here 0.
// The first node therefore starts at offset 16, and the addresses in these tests count from the
// start of the file.
std::vector<uint8_t> header() { return {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites eight bytes in place with no bounds check, so at + 8 must not pass the end. The tests
// use it on the version at 0, the type at 8 and the root address at size - 8.
void set_u64(std::vector<uint8_t>& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The footer is 16 bytes, the key count and then the root address. The vector is taken by value,
// so the caller's copy stays without a footer.
std::vector<uint8_t> with_footer(std::vector<uint8_t> nodes, uint64_t keys, uint64_t root) {
  put_u64(nodes, keys);
  put_u64(nodes, root);
  return nodes;
}

// The helpers that return a value use EXPECT, since ASSERT needs a void function. A failed read is
// recorded and a default Node handed back, so the caller's next checks still run.
Node node_at(const Fst& fst, uint64_t addr) {
  auto n = fst.node(addr);
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : Node{};
}

Transition transition(const Node& n, uint32_t i) {
  auto t = n.transition(i);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : Transition{};
}

// A lookup error also comes back as nullopt, but the EXPECT here has already failed the test, so
// an error cannot pass for a missing key.
std::optional<uint64_t> get(const Fst& fst, std::string_view key) {
  auto r = fst.get(key);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : std::nullopt;
}

TEST(FstGolden, AnEmptyBuilderWritesThe35ByteEmptyFst) {
  std::vector<uint8_t> want = header();
  want.insert(want.end(), {0x00, 0x00, 0x00});  // TransMany: sizes, count 0, state
  // A node's address is that of its last byte: three bytes from 16 end at 18. The whole is 16 + 3
  // + 16 = 35 bytes.
  want = with_footer(want, 0, 18);
  EXPECT_EQ(build({}), want);
  const Fst fst = open(want);
  EXPECT_EQ(fst.len(), 0u);
  EXPECT_FALSE(get(fst, ""));
  EXPECT_FALSE(get(fst, "a"));
  EXPECT_TRUE(stream(fst).empty());
}

TEST(FstGolden, TheKeyAbcIsATransOneAndTwoTransNextNodesIn37Bytes) {
  std::vector<uint8_t> want = header();
  want.insert(want.end(), {0x00, 0x10, 0x8A, 0xDA, 0xC5});
  // Nodes are written from the end of the key to its start: 'c' at 18, then 'b' at 19 and 'a' at
  // 20, which is the root. Nodes 19 and 20 take one byte each because their target is the node
  // just below.
  want = with_footer(want, 1, 20);
  const std::vector<uint8_t> bytes = build({{"abc", 0}});
  EXPECT_EQ(bytes, want);
  const Fst fst = open(bytes);
  EXPECT_EQ(get(fst, "abc"), 0u);
  EXPECT_FALSE(get(fst, "ab"));    // ends on node 18, not final
  EXPECT_FALSE(get(fst, "abcd"));  // runs past the leaf
  EXPECT_FALSE(get(fst, ""));
  EXPECT_EQ(node_at(fst, 20).kind(), NodeKind::kNext);
  EXPECT_EQ(transition(node_at(fst, 20), 0).target, 19u);
  EXPECT_EQ(transition(node_at(fst, 19), 0).target, 18u);
  EXPECT_EQ(node_at(fst, 18).kind(), NodeKind::kOne);
  EXPECT_EQ(transition(node_at(fst, 18), 0).target, kEmptyAddress);
  // The empty final node is final with output 0; single-transition nodes never are.
  for (const uint64_t addr : {uint64_t{0}, uint64_t{18}, uint64_t{19}, uint64_t{20}}) {
    auto f = fst.final_output(addr);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->is_final, addr == 0) << addr;
    EXPECT_EQ(f->output, 0u) << addr;
  }
  // The value of the empty key has no transition to sit on, so it becomes the final output of the
  // root, beside the transition for "x".
  const Fst final_root = open(build({{"", 7}, {"x", 1}}));
  auto f = final_root.final_output(final_root.root_address());
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->is_final);
  EXPECT_EQ(f->output, 7u);
}

TEST(FstGolden, TheEmptyKeyAloneIs32BytesWithRootZero) {
  // The root is the empty final node at address 0, which takes no bytes, so the file is header and
  // footer alone: 16 + 16 = 32. The key count of 1 is kept in the footer.
  const std::vector<uint8_t> want = with_footer(header(), 1, 0);
  const std::vector<uint8_t> bytes = build({{"", 0}});
  EXPECT_EQ(bytes, want);
  const Fst fst = open(bytes);
  EXPECT_EQ(fst.root_address(), 0u);
  EXPECT_EQ(get(fst, ""), 0u);
  EXPECT_FALSE(get(fst, "a"));
  EXPECT_EQ(stream(fst), (Pairs{{"", 0}}));
}

TEST(FstGolden, AnIdenticalSuffixNodeIsWrittenOnce) {
  // "ab" and "cb" end in the same node on 'b', written once at 16..18; the
  // root is a TransMany of two transitions of delta 1 to it.
  std::vector<uint8_t> want = header();
  // The root fills 19 to 24 and is read downwards from 24: state, sizes, inputs, deltas. Inputs
  // thus lie in reverse, 'c' below 'a'. A delta counts back from the root's first byte, 19 - 1 =
  // 18, the shared node.
  want.insert(want.end(), {0x00, 0x10, 0x9A, 0x01, 0x01, 'c', 'a', 0x10, 0x02});
  want = with_footer(want, 2, 24);
  EXPECT_EQ(build({{"ab", 0}, {"cb", 0}}), want);
}

TEST(FstGolden, APushedOutputStaysOnTheSharedTransitionAndTheRestMovesOn) {
  {
    // Both keys cross 'a', so it keeps the smaller value, 5. Key "a" then ends with 0 left, and
    // "ab" puts 7 - 5 = 2 on 'b'; a lookup adds them up again, 5 + 2 = 7.
    const Fst fst = open(build({{"a", 5}, {"ab", 7}}));
    const Node root = node_at(fst, fst.root_address());
    const Transition a = transition(root, 0);
    EXPECT_EQ(a.output, 5u);
    const Node after_a = node_at(fst, a.target);
    EXPECT_TRUE(after_a.is_final());
    EXPECT_EQ(after_a.final_output(), 0u);
    ASSERT_EQ(after_a.len(), 1u);
    EXPECT_EQ(transition(after_a, 0).output, 2u);
    EXPECT_EQ(get(fst, "a"), 5u);
    EXPECT_EQ(get(fst, "ab"), 7u);
  }
  {
    // Here the later key has the smaller value, so 'a' drops from 3 to 1 and the difference of 2
    // moves on to 'b', which was already inserted. The sums stay 1 + 2 = 3 and 1 + 0 = 1.
    const Fst fst = open(build({{"ab", 3}, {"ac", 1}}));
    const Transition a = transition(node_at(fst, fst.root_address()), 0);
    EXPECT_EQ(a.output, 1u);
    const Node after_a = node_at(fst, a.target);
    ASSERT_EQ(after_a.len(), 2u);
    EXPECT_EQ(transition(after_a, 0).input, 'b');
    EXPECT_EQ(transition(after_a, 0).output, 2u);
    EXPECT_EQ(transition(after_a, 1).input, 'c');
    EXPECT_EQ(transition(after_a, 1).output, 0u);
    EXPECT_EQ(get(fst, "ab"), 3u);
    EXPECT_EQ(get(fst, "ac"), 1u);
  }
  {
    // With no shared prefix nothing is pushed: each output stays on its own transition, and all
    // three lead to the empty final node.
    const Fst fst = open(build({{"a", 0}, {"b", 1}, {"c", 2}}));
    const Node root = node_at(fst, fst.root_address());
    EXPECT_EQ(root.kind(), NodeKind::kMany);
    ASSERT_EQ(root.len(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(transition(root, i).target, kEmptyAddress);
      EXPECT_EQ(transition(root, i).output, i);
    }
  }
}

// A root of `fan_out` one-byte keys 0, 1, ...: its size tells whether it has the index.
struct FanOut {
  uint32_t keys;
  bool indexed;
};

TEST(FstGolden, ANodeOfMoreThan32TransitionsCarriesTheInputIndex) {
  for (const FanOut c : {FanOut{32, false}, FanOut{33, true}, FanOut{64, true}, FanOut{256, true}}) {
    KeyMap keys;
    // Bytes run down from 0xFF, so 32 keys cover 0xE0 to 0xFF and 0xDF is the first one missing.
    // The values stop at 255, which keeps each output to one byte in the size below.
    for (uint32_t i = 0; i < c.keys; ++i) keys[std::string(1, static_cast<char>(255 - i))] = i;
    const std::vector<uint8_t> bytes = build(keys);
    const Fst fst = open(bytes);
    const uint64_t root = fst.root_address();
    const bool count_byte = c.keys >= 64;
    // state, [count], sizes, index?, inputs, deltas (1 byte: all 0), outputs (1 byte)
    const uint64_t size = 1 + (count_byte ? 1 : 0) + 1 + (c.indexed ? 256 : 0) + 3 * c.keys;
    // For 32 keys the size is 1 + 1 + 96 = 98 and the root 113. For 33 it is 1 + 1 + 256 + 99 =
    // 357 and the root 372.
    EXPECT_EQ(root, 16 + size - 1) << c.keys;
    if (count_byte) {
      // A count of 256 does not fit in a byte and is written as 1. That cannot be mistaken for one
      // transition, as so small a count gets no count byte.
      EXPECT_EQ(bytes[root - 1], c.keys == 256 ? 1 : c.keys) << c.keys;
    }
    EXPECT_EQ(node_at(fst, root).len(), c.keys);
    for (const auto& [k, v] : keys) EXPECT_EQ(get(fst, k), v) << c.keys;
    // With 256 keys every byte has a transition, so there is no missing one to look up.
    if (c.keys < 256) {
      EXPECT_FALSE(get(fst, std::string(1, static_cast<char>(255 - c.keys)))) << c.keys;
    }
    // The first 0xFF is found and leads to the empty final node, which has no transition for the
    // second.
    EXPECT_FALSE(get(fst, std::string(2, '\xff'))) << c.keys;
    EXPECT_EQ(stream(fst), pairs(keys)) << c.keys;
  }
}

TEST(FstGolden, VersionOneOpensAndItsNodesNeverHaveTheIndex) {
  KeyMap keys;
  for (int i = 0; i < 40; ++i) keys[std::string(1, static_cast<char>('A' + i))] = i;
  std::vector<uint8_t> bytes = build(keys);
  // Strip the root's index (just below its sizes byte) and call it version 1.
  const Fst v2 = open(bytes);
  const uint64_t root = v2.root_address();
  // Forty transitions are enough for the index but under 64, so no count byte lies between the
  // state at root and the sizes.
  const uint64_t sizes_at = root - 1;
  // Cutting out 256 bytes harms no address inside the node, since all transitions go to the empty
  // final node and their deltas are 0. Only the root address in the footer has to move down with
  // it.
  bytes.erase(bytes.begin() + static_cast<long>(sizes_at - 256), bytes.begin() + static_cast<long>(sizes_at));
  set_u64(bytes, 0, 1);
  set_u64(bytes, bytes.size() - 8, root - 256);
  const Fst v1 = open(bytes);
  EXPECT_EQ(v1.version(), 1u);
  for (const auto& [k, v] : keys) EXPECT_EQ(get(v1, k), v);
  EXPECT_FALSE(get(v1, "z"));
  EXPECT_EQ(stream(v1), pairs(keys));
}

struct OpenCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* message_starts;
};

TEST(FstOpen, RefusesShortBytesUnknownVersionsAndAnEmptyRootInALongerFile) {
  std::vector<uint8_t> version3 = build({{"abc", 0}});
  set_u64(version3, 0, 3);
  std::vector<uint8_t> version0 = build({{"abc", 0}});
  set_u64(version0, 0, 0);
  std::vector<uint8_t> root0 = build({{"abc", 0}});
  set_u64(root0, root0.size() - 8, 0);
  // The FST of the empty key alone is the shortest at 32 bytes, so one byte less falls just under
  // the limit.
  std::vector<uint8_t> short31 = build({{"", 0}});
  short31.pop_back();
  const char* kFormat =
      "Error opening FST: An unknown error occurred. This usually means you're trying\n"
      "to read data that isn't actually an encoded FST.";
  const std::vector<OpenCase> cases = {
      {"31 bytes", short31, kFormat},
      {"nothing", {}, kFormat},
      {"root 0 in 37 bytes", root0, kFormat},
      {"version 3", version3, "Error opening FST: expected API version 2, got API version 3.\n"},
      {"version 0", version0, "Error opening FST: expected API version 2, got API version 0.\n"},
  };
  for (const OpenCase& c : cases) {
    auto f = open_fst(OwnedBytes(c.bytes));
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_TRUE(f.error().is_io(IoErrorKind::InvalidData)) << c.name;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The version messages may go on after the newline given in the case.
    EXPECT_EQ(f.error().message().rfind(c.message_starts, 0), 0u) << c.name << ": " << f.error().message();
  }
  // The type is read, not checked.
  std::vector<uint8_t> typed = build({{"abc", 0}});
  set_u64(typed, 8, 7);
  const Fst fst = open(typed);
  EXPECT_EQ(fst.type(), 7u);
  EXPECT_EQ(get(fst, "abc"), 0u);
}

TEST(FstBuilderOrder, RefusesRepeatedAndSmallerKeysAndStaysUsable) {
  FstBuilder b;
  ASSERT_TRUE(b.insert("b", 1).ok());
  auto smaller = b.insert("a", 2);
  ASSERT_FALSE(smaller.ok());
  EXPECT_TRUE(smaller.error().is_io(IoErrorKind::InvalidInput));
  EXPECT_EQ(smaller.error().message(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\ninserted in lexicographic order.");
  // The refused "a" did not become the previous key: "b" is still compared with "b" and reported
  // as a duplicate.
  auto again = b.insert("b", 3);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Error inserting duplicate key: b.");
  // Keys that are not UTF-8 show as their byte values; a prefix is smaller.
  auto bytes_key = b.insert(std::string("\x68\xff", 2), 4);
  ASSERT_TRUE(bytes_key.ok());
  auto prefix = b.insert("h", 5);
  ASSERT_FALSE(prefix.ok());
  EXPECT_EQ(prefix.error().message(),
            "Error inserting out-of-order key: h. (Previous key was [104, 255].) Keys must be\n"
            "inserted in lexicographic order.");
  ASSERT_TRUE(b.insert("i", 6).ok());
  // Six inserts were tried and three refused; only the accepted keys count, and only they appear
  // in the stream.
  EXPECT_EQ(b.len(), 3u);
  auto bytes = b.finish();
  ASSERT_TRUE(bytes.ok());
  const Fst fst = open(*bytes);
  EXPECT_EQ(stream(fst), (Pairs{{"b", 1}, {std::string("\x68\xff", 2), 4}, {"i", 6}}));
}

TEST(FstBuilderOrder, TheEmptyKeyTwiceIsADuplicate) {
  FstBuilder b;
  ASSERT_TRUE(b.insert("", 9).ok());
  // The value is the same 9 as before, yet the key is refused: a repeat is judged by the key
  // alone.
  auto again = b.insert("", 9);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Error inserting duplicate key: .");
  ASSERT_TRUE(b.insert("x", 1).ok());
  auto bytes = b.finish();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(stream(open(*bytes)), (Pairs{{"", 9}, {"x", 1}}));
}

// Collects what a builder writes into a sink, in parts.
class CollectingSink : public ByteSink {
 public:
  Result<void> write(std::span<const uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    ++writes_;
    return {};
  }
  Result<void> flush() override {
    ++flushes_;
    return {};
  }
  std::vector<uint8_t> bytes_;
  int writes_ = 0;
  int flushes_ = 0;
};

// Only write is overridden; flush is left to ByteSink.
class FailingSink : public ByteSink {
 public:
  Result<void> write(std::span<const uint8_t>) override { return SkarvelError::io(IoErrorKind::Other, "disk full"); }
};

TEST(FstBuilderSink, ASinkGetsTheSameBytesAsMemoryAndItsErrorsPassUp) {
  KeyMap keys;
  for (int i = 0; i < 20000; ++i) keys["term" + std::to_string(i * 7919)] = i;
  CollectingSink sink;
  {
    FstBuilder b(sink);
    // The builder takes keys in byte order only, which the map's iteration gives. The order of i
    // would not do: "term15838" sorts before "term7919".
    for (const auto& [k, v] : keys) ASSERT_TRUE(b.insert(k, v).ok());
    EXPECT_EQ(b.bytes_written() > 64 * 1024, true);
    auto done = b.finish();
    ASSERT_TRUE(done.ok());
    // The bytes have gone to the sink, so finish succeeds with an empty vector. Without a sink it
    // returns the whole FST, as in the tests above.
    EXPECT_TRUE(done->empty());
  }
  EXPECT_GT(sink.writes_, 1);
  EXPECT_EQ(sink.flushes_, 1);
  EXPECT_EQ(sink.bytes_, build(keys));

  FailingSink failing;
  FstBuilder b(failing);
  // The insert succeeds although the sink refuses every write; the sink's error comes out of
  // finish.
  ASSERT_TRUE(b.insert("a", 1).ok());
  auto done = b.finish();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), "disk full");
}

struct BoundCase {
  FstBound lower;
  FstBound upper;
  std::vector<std::string> keys;
};

TEST(FstStreams, BoundsIncludeExcludeAndSkipAsTheyShould) {
  const Fst fst = open(build({{"a", 0}, {"ab", 1}, {"b", 2}}));
  using B = FstBound;
  // A bound need not be a key: from "aa" the stream starts at "ab", the next greater key. An upper
  // bound of "0" sorts before "a" and leaves nothing, as does a lower bound past "b".
  const std::vector<BoundCase> cases = {
      {B::included("a"), B::unbounded(), {"a", "ab", "b"}},
      {B::excluded("a"), B::unbounded(), {"ab", "b"}},
      {B::included("aa"), B::unbounded(), {"ab", "b"}},
      {B::unbounded(), B::excluded("b"), {"a", "ab"}},
      {B::unbounded(), B::included("ab"), {"a", "ab"}},
      {B::included("c"), B::unbounded(), {}},
      {B::excluded("b"), B::unbounded(), {}},
      {B::unbounded(), B::excluded("a"), {}},
      {B::unbounded(), B::included("0"), {}},
      {B::included("ab"), B::included("ab"), {"ab"}},
      {B::excluded(""), B::unbounded(), {"a", "ab", "b"}},
  };
  for (const BoundCase& c : cases) {
    std::vector<std::string> got;
    for (const auto& [k, v] : stream(fst, c.lower, c.upper)) got.push_back(k);
    EXPECT_EQ(got, c.keys) << "lower " << c.lower.key << ", upper " << c.upper.key;
  }
}

TEST(FstStreams, TheEmptyKeyComesFirstUnlessABoundExcludesIt) {
  const Fst fst = open(build({{"", 4}, {"a", 5}}));
  using B = FstBound;
  EXPECT_EQ(stream(fst), (Pairs{{"", 4}, {"a", 5}}));
  EXPECT_EQ(stream(fst, B::included(""), B::unbounded()), (Pairs{{"", 4}, {"a", 5}}));
  EXPECT_EQ(stream(fst, B::excluded(""), B::unbounded()), (Pairs{{"a", 5}}));
  EXPECT_EQ(stream(fst, B::unbounded(), B::included("")), (Pairs{{"", 4}}));
  EXPECT_TRUE(stream(fst, B::unbounded(), B::excluded("")).empty());
}

TEST(FstStreams, AnEndedStreamStaysEnded) {
  const Fst fst = open(build({{"a", 1}}));
  auto s = FstStream::all(fst);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(drain(*s), (Pairs{{"a", 1}}));
  // The end is a successful result holding false, not an error, and asking again must neither fail
  // nor start over.
  for (int i = 0; i < 3; ++i) {
    auto more = s->next();
    ASSERT_TRUE(more.ok());
    EXPECT_FALSE(*more);
  }
}

using Listed = std::vector<std::pair<std::string, std::vector<StreamValue>>>;

// A position in fsts is the index reported in each StreamValue. Key and values are copied out
// before the next call moves the union on, and an error ends the loop just as the end does.
Listed list_union(const std::vector<const Fst*>& fsts) {
  std::vector<FstStream> streams;
  for (const Fst* f : fsts) streams.push_back(std::move(FstStream::all(*f)).value());
  auto u = FstUnion::create(std::move(streams));
  EXPECT_TRUE(u.ok());
  Listed out;
  while (true) {
    auto more = u->next();
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !*more) return out;
    out.emplace_back(std::string(u->key()), std::vector<StreamValue>(u->values().begin(), u->values().end()));
  }
}

TEST(FstUnionOrder, AKeysPairsComeByValueNotByStream) {
  const Fst s0 = open(build({{"a", 1}, {"c", 5}}));
  const Fst s1 = open(build({{"a", 0}, {"b", 2}}));
  // Each pair is stream index, then value. For "a", stream 1 comes first because its value 0 is
  // below stream 0's value 1.
  const Listed want = {
      {"a", {{1, 0}, {0, 1}}},
      {"b", {{1, 2}}},
      {"c", {{0, 5}}},
  };
  EXPECT_EQ(list_union({&s0, &s1}), want);
  const Fst empty = open(build({}));
  EXPECT_TRUE(list_union({&empty, &empty}).empty());
  EXPECT_TRUE(list_union({}).empty());
}

}  // namespace
}  // namespace skarvel::fst::test
