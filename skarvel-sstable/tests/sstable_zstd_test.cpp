// Compressed blocks against the zstd command-line tool: our payloads decode
// with `zstd -d` to the block's content, frames the tool made at other
// levels and without a recorded size read back in a table, and frames of
// 65 MiB, declared or streamed, are refused. Contents are compared, never
// compressed bytes, which change with zstd's version.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "skarvel-sstable/block_reader.h"
#include "skarvel-sstable/delta.h"
#include "skarvel-sstable/tests/sstable_test_support.h"
#include "support/process.h"

namespace skarvel::sstable::test {
namespace {

// The tool's path, or empty (the test then skips, and fails under CI=true).
std::string zstd_tool() {
  for (const char* p : {"/usr/bin/zstd", "/usr/local/bin/zstd", "/bin/zstd"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

#define REQUIRE_ZSTD_TOOL(tool)                                                            \
  const std::string tool = zstd_tool();                                                    \
  if (tool.empty()) {                                                                      \
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")  \
      FAIL() << "the zstd command-line tool is missing (setup.sh installs it)";            \
    GTEST_SKIP() << "the zstd command-line tool is missing";                               \
  }

// Runs the tool over `input` given as a file (a frame that records its size)
// or on standard input (a frame without one); its standard output.
std::string run_zstd(const std::string& tool, std::vector<std::string> args, const std::string& input,
                     bool from_stdin = false) {
  kavro::test::TempDir dir;
  kavro::test::Command c;
  c.argv = {tool, "-q", "-c"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  if (from_stdin) {
    c.stdin_text = input;
  } else {
    c.argv.push_back(dir.write("in", input));
  }
  const kavro::test::Outcome out = kavro::test::run(c);
  EXPECT_EQ(out.status, 0) << out.err;
  return out.out;
}

// n keys of 25 bytes that compress well; 150 make one block of 3,600 bytes.
std::vector<std::string> words(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back("k" + std::to_string(100 + i) + "-" + std::string(20, 'x'));
  return keys;
}

Bytes keys_part(const std::vector<std::string>& keys) {
  Bytes content;
  std::string previous;
  for (const std::string& k : keys) {
    append_key(previous, k, content);
    previous = k;
  }
  return content;
}

Bytes compressed_block(const std::string& frame) {
  Bytes b;
  put_u32(b, static_cast<uint32_t>(frame.size() + 1));
  b.push_back(1);
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

TEST(SSTableZstd, OurCompressedPayloadsDecodeWithTheToolToTheBlockContent) {
  REQUIRE_ZSTD_TOOL(tool);
  const std::vector<std::string> keys = words(150);
  const Bytes t = build(keys);
  ASSERT_EQ(t[4], 1) << "the block was stored raw";
  const uint32_t len = u32_at(t, 0);
  const std::string payload(t.begin() + 5, t.begin() + 4 + len);
  const std::string decoded = run_zstd(tool, {"-d"}, payload);
  const Bytes want = keys_part(keys);
  EXPECT_EQ(decoded, std::string(want.begin(), want.end()));
  EXPECT_LT(payload.size(), want.size());
}

TEST(SSTableZstd, FramesTheToolMadeAtOtherLevelsAndWithoutASizeReadBack) {
  REQUIRE_ZSTD_TOOL(tool);
  const std::vector<std::string> keys = words(150);
  const Bytes content = keys_part(keys);
  const std::string raw(content.begin(), content.end());
  struct Case {
    std::vector<std::string> args;
    bool from_stdin;
  };
  for (const Case& c : {Case{{"-19"}, false}, Case{{"-1"}, false}, Case{{"-3"}, true}, Case{{"--fast=5"}, true}}) {
    SCOPED_TRACE(c.args[0] + (c.from_stdin ? " from standard input" : ""));
    const Bytes t = single_index_table(compressed_block(run_zstd(tool, c.args, raw, c.from_stdin)), keys.size());
    const Dictionary d = open_ok(t);
    const auto got = drain(d.stream());
    ASSERT_EQ(got.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[i].first, keys[i]);
    auto ord = d.term_ord(keys[123]);
    ASSERT_TRUE(ord.ok());
    EXPECT_EQ(*ord, 123u);
  }
}

TEST(SSTableZstd, AFrameOf65MiBIsRefusedWhetherDeclaredOrStreamed) {
  REQUIRE_ZSTD_TOOL(tool);
  const std::string zeros(size_t{65} << 20, '\0');
  for (const bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "streamed" : "declared");
    const std::string frame = run_zstd(tool, {"-3"}, zeros, from_stdin);
    std::vector<uint8_t> out;
    const Result<void> r = decompress_frame(Bytes(frame.begin(), frame.end()), out);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidData)) << r.error().to_string();
    EXPECT_LE(out.capacity(), kMaxBlockPayload);
    // The same frame as a block of a table: the stream reports it.
    const Dictionary d = open_ok(single_index_table(compressed_block(frame), 1));
    auto s = d.stream();
    ASSERT_TRUE(s.ok());
    auto more = s->advance();
    ASSERT_FALSE(more.ok());
    EXPECT_TRUE(more.error().is_io(IoErrorKind::InvalidData));
  }
  // 64 MiB exactly, streamed, is still a block.
  const std::string frame = run_zstd(tool, {"-3"}, std::string(kMaxBlockPayload, 'z'), true);
  std::vector<uint8_t> out;
  ASSERT_TRUE(decompress_frame(Bytes(frame.begin(), frame.end()), out).ok());
  EXPECT_EQ(out.size(), kMaxBlockPayload);
}

}  // namespace
}  // namespace skarvel::sstable::test
