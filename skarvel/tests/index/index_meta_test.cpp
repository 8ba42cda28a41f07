/*
 * Checks how index metadata becomes JSON text and is read back, down to the single byte and the
 * exact error message. The tests build an IndexMeta, turn it into text with serialize_index_meta,
 * and give that text or hand-written text to load_metas_from_bytes together with a
 * SegmentMetaInventory, which tracks the segment records still held. small_schema and kSchemaText
 * are two forms of one schema and have to change together. Gen makes random metas for the last
 * test and notes each choice in a plain-text description. A Python script turns that description
 * into the expected bytes, so both sides must agree on its word order.
 */
#include "skarvel/src/index/index_meta.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel-common/display.h"
#include "skarvel-common/log.h"
#include "skarvel/tests/index/segment_ids.h"
#include "support/python_script.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using test::id_of;

Schema small_schema() {
  SchemaBuilder b;
  // The last false leaves no trace in kSchemaText: the text shows only the indexing, stored and
  // fast members of this field.
  b.add_field(FieldEntry("text", FieldType::str({TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "nostr"},
                                                 false, {}, false})));
  // In the written form the three true flags are indexed, fieldnorms and fast. One of the two
  // false flags appears as stored, the other is not written.
  b.add_field(FieldEntry("kind", FieldType::u64({true, true, true, false, false})));
  return std::move(b).build();
}

// Indented for its place one level inside the metadata object, which is why only the opening
// bracket stands at the margin. It goes into the expected text as a format argument, so its braces
// stay single while those of the surrounding format strings are doubled.
constexpr std::string_view kSchemaText = R"([
    {
      "name": "text",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "nostr"
        },
        "stored": false,
        "fast": false
      }
    },
    {
      "name": "kind",
      "type": "u64",
      "options": {
        "indexed": true,
        "fieldnorms": true,
        "fast": true,
        "stored": false
      }
    }
  ])";

TEST(IndexMetaFile, ANewIndexIsWrittenExactly) {
  IndexMeta meta = IndexMeta::for_schema(small_schema());
  // Members may be left out: docstore_compress_dedicated_thread is absent here, where it has its
  // default of true, but the next test sets it to false and sees it written. A missing payload is
  // left out too, not written as null. The text ends with a newline.
  EXPECT_EQ(serialize_index_meta(meta), fmt::format(R"({{
  "index_settings": {{
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  }},
  "segments": [],
  "schema": {},
  "opstamp": 0
}}
)",
                                                   kSchemaText));
  SegmentMetaInventory inv;
  auto back = load_metas_from_bytes(serialize_index_meta(meta), inv);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->index_settings, IndexSettings{});
  EXPECT_TRUE(back->segments.empty());
  EXPECT_EQ(back->schema, meta.schema);
  EXPECT_FALSE(back->payload);
}

TEST(IndexMetaFile, TwoSegmentsWithDeletesAndAnAwkwardPayloadAreWrittenExactly) {
  SegmentMetaInventory inv;
  IndexMeta meta = IndexMeta::for_schema(small_schema());
  meta.index_settings = {Compressor::None, false, 4096};
  // The argument of id_of becomes the first byte of the id and the last byte is ee, so 0xab is
  // written as ab000000-0000-0000-0000-0000000000ee.
  meta.segments.push_back(inv.track({id_of(0xab), 100, DeleteMeta{3, 17}}));
  meta.segments.push_back(inv.track({id_of(0x01), 7, std::nullopt}));
  // The largest 64-bit value. A reader or writer that went through a double would round it to
  // 18446744073709551616.
  meta.opstamp = 18446744073709551615ull;
  meta.payload = std::string("\"q\" \\ \b\t\n\f\r\x01\x1f\x7f h\xc3\xa9 \xf0\x9f\x98\x80", 23);
  // Within the raw string the escapes are literal backslashes, as the file must hold them. The
  // tail is an ordinary literal because 0x7f and the UTF-8 bytes have to appear there as real
  // bytes.
  const std::string want = fmt::format(R"({{
  "index_settings": {{
    "docstore_compression": "none",
    "docstore_compress_dedicated_thread": false,
    "docstore_blocksize": 4096
  }},
  "segments": [
    {{
      "segment_id": "ab000000-0000-0000-0000-0000000000ee",
      "max_doc": 100,
      "deletes": {{
        "num_deleted_docs": 3,
        "opstamp": 17
      }}
    }},
    {{
      "segment_id": "01000000-0000-0000-0000-0000000000ee",
      "max_doc": 7,
      "deletes": null
    }}
  ],
  "schema": {},
  "opstamp": 18446744073709551615,
  "payload": "\"q\" \\ \b\t\n\f\r\u0001\u001f)",
                                       kSchemaText) +
                           std::string("\x7f h\xc3\xa9 \xf0\x9f\x98\x80\"\n}\n");
  EXPECT_EQ(serialize_index_meta(meta), want);
  auto back = load_metas_from_bytes(want, inv);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  ASSERT_EQ(back->segments.size(), 2u);
  // Compares the contents through inner(), since loading registers records of its own, separate
  // from those in meta.
  EXPECT_EQ(back->segments[0].inner(), meta.segments[0].inner());
  // 100 documents less 3 deleted.
  EXPECT_EQ(back->segments[0].num_docs(), 97u);
  EXPECT_EQ(back->segments[1].delete_opstamp(), std::nullopt);
  EXPECT_EQ(back->payload, meta.payload);
  EXPECT_EQ(back->index_settings, meta.index_settings);
  // Writing what was read must give the same bytes again, so nothing in the text gets lost on the
  // way through IndexMeta.
  EXPECT_EQ(serialize_index_meta(*back), want);
}

constexpr std::string_view kFacetSchema = R"([{"name":"f","type":"facet","options":{"stored":true}}])";

TEST(IndexMetaFile, ReadsLenientlyAtEveryLevel) {
  SegmentMetaInventory inv;
  // Each oddity here has to be accepted: unknown members at the top, in the settings, in a segment
  // and in its deletes, members in another order than the writer's, a null payload, an id in
  // capitals, an id without dashes, and a segment given as an array of its values by position.
  const std::string text = fmt::format(
      R"( {{"zz": {{"deep": [1, {{"x": null}}]}}, "opstamp": 5, "payload": null,
      "schema": {}, "index_settings": {{"docstore_blocksize": 9, "more": "x"}},
      "segments": [{{"deletes": {{"opstamp": 2, "num_deleted_docs": 1, "q": 1}}, "max_doc": 3, "new": [],
                     "segment_id": "AB000000-0000-0000-0000-0000000000EE"}},
                   ["01000000000000000000000000000000", 4, null]]}}
    )",
      kFacetSchema);
  auto m = load_metas_from_bytes(text, inv);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->opstamp, 5u);
  EXPECT_FALSE(m->payload);
  // The text sets only the block size to 9, so the other two settings show their defaults.
  EXPECT_EQ(m->index_settings, (IndexSettings{Compressor::Lz4, true, 9}));
  ASSERT_EQ(m->segments.size(), 2u);
  EXPECT_EQ(m->segments[0].id(), id_of(0xab));
  // The text names the opstamp first, but members are matched by name: one deleted document,
  // opstamp 2.
  EXPECT_EQ(m->segments[0].inner().deletes, (DeleteMeta{1, 2}));
  EXPECT_EQ(m->segments[1].max_doc(), 4u);
  // The whole file as an array of its members by position.
  auto a = load_metas_from_bytes(fmt::format(R"([[], ["none"], {}, 3, "p"])", kFacetSchema), inv);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  // By position the segments come first and the index settings second, the reverse of the written
  // order. The settings are an array as well, and ["none"] gives only the first of them.
  EXPECT_EQ(a->index_settings.docstore_compression, Compressor::None);
  EXPECT_EQ(a->payload, std::optional<std::string>("p"));
  // Without an index_settings member the defaults apply. The three members given here are the ones
  // that must be present.
  auto defaults = load_metas_from_bytes(fmt::format(R"({{"segments":[],"schema":{},"opstamp":0}})", kFacetSchema), inv);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->index_settings, IndexSettings{});
}

// Collects log lines for as long as an instance lives. Both lambdas capture nothing, so the lines
// sit in a static member they can reach. Instances must not overlap, because they would share that
// vector and the first one destroyed would remove the sink for the other.
struct LogCapture {
  static inline std::vector<std::string> lines;
  LogCapture() {
    // The vector outlives each instance, so lines from an earlier one would otherwise still be in
    // it.
    lines.clear();
    // The first function picks which messages count, by level and by a target starting with
    // skarvel::, and the second stores them as target, space, message.
    log::set_sink(LogSink{[](LogLevel level, std::string_view target) {
                            return level <= LogLevel::Error && target.starts_with("skarvel::");
                          },
                          [](LogLevel, std::string_view target, std::string_view message) {
                            lines.push_back(fmt::format("{} {}", target, message));
                          }});
  }
  // Installs a default sink and does not bring back one that was set before the constructor ran.
  ~LogCapture() { log::set_sink(LogSink{}); }
};

TEST(IndexMetaFile, RefusesExactlyAsOneTable) {
  const std::string schema(kFacetSchema);
  // The text passed in lands right behind the opstamp, so it has to start with its own comma. For
  // example, passing an extra opstamp member yields an object with that member twice.
  auto top = [&](std::string_view members) {
    return fmt::format(R"({{"segments": [], "schema": {}, "opstamp": 1{}}})", schema, members);
  };
  // Whatever is passed becomes the content of the segments array. It may hold several segments
  // separated by commas, as the case with one id listed twice does.
  auto seg = [&](std::string_view segment) {
    return fmt::format(R"({{"segments": [{}], "schema": {}, "opstamp": 1}})", segment, schema);
  };
  // A bare member without braces, so that cases can combine it: the format "{{{}}}" wraps it into
  // a complete object, and naming it twice makes a duplicate.
  constexpr std::string_view kId = R"("segment_id": "01000000-0000-0000-0000-0000000000ee")";
  struct Case {
    std::string text;
    // The word ok stands for no message: it marks a text that must load.
    std::string error;  // the reader's message
  };
  // Some rows work as pairs around a limit: max_doc 4294967295 loads, while 4294967296 no longer
  // fits in 32 bits. The top-level array needs exactly 5 elements, so 4 fail even though the
  // payload may be left out in object form, and 6 fail as well. An empty object is reported by its
  // first missing field, segments. Compressor names are case-sensitive: zstd is recognised but
  // asks for its feature, ZSTD is unknown.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {" \n\t\r ", "EOF while parsing a value"},
      {top("") + " {}", "trailing characters"},
      {R"({"schema": [], "opstamp": 1})", "missing field `segments`"},
      {R"({"segments": [], "opstamp": 1})", "missing field `schema`"},
      {R"({"segments": [], "schema": []})", "missing field `opstamp`"},
      {R"({})", "missing field `segments`"},
      {top(R"(, "opstamp": 2)"), "duplicate field `opstamp`"},
      {"[]", "invalid length 0, expected struct UntrackedIndexMeta with 5 elements"},
      {"[[], {}, [], 1]", "invalid length 4, expected struct UntrackedIndexMeta with 5 elements"},
      {"[[], {}, [], 1, null, 6]", "invalid length 6, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct UntrackedIndexMeta"},
      {R"({"segments": {}, "schema": [], "opstamp": 1})", "invalid type: map, expected a sequence"},
      {R"({"segments": [], "schema": {}, "opstamp": 1})", "invalid type: map, expected struct Schema"},
      {R"({"segments": [], "schema": [], "opstamp": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"segments": [], "schema": [], "opstamp": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"segments": [], "schema": [], "opstamp": "1"})", "invalid type: string \"1\", expected u64"},
      {top(R"(, "payload": 3)"), "invalid type: integer `3`, expected a string"},
      {top(R"(, "index_settings": [])"), "ok"},
      {top(R"(, "index_settings": 1)"), "invalid type: integer `1`, expected struct IndexSettings"},
      {top(R"(, "index_settings": {"docstore_compression": "zstd"})"),
       "unsupported variant `zstd`, please enable Skarvel's `zstd-compression` feature"},
      {top(R"x(, "index_settings": {"docstore_compression": "zstd(compression_level=5)"})x"),
       "unsupported variant `zstd`, please enable Skarvel's `zstd-compression` feature"},
      {top(R"(, "index_settings": {"docstore_compression": "ZSTD"})"),
       "unknown variant `ZSTD`, expected `none` or `lz4`"},
      {top(R"(, "index_settings": {"docstore_compression": "lz"})"), "unknown variant `lz`, expected `none` or `lz4`"},
      {top(R"(, "index_settings": {"docstore_compress_dedicated_thread": 1})"),
       "invalid type: integer `1`, expected a boolean"},
      {top(R"(, "index_settings": {"docstore_blocksize": -5})"), "invalid value: integer `-5`, expected usize"},
      {seg(R"({"max_doc": 1})"), "missing field `segment_id`"},
      {seg(fmt::format("{{{}}}", kId)), "missing field `max_doc`"},
      {seg(fmt::format("{{{}, {}}}", kId, kId)), "duplicate field `segment_id`"},
      {seg(R"({"segment_id": 5, "max_doc": 1})"), "invalid type: integer `5`, expected a formatted UUID string"},
      {seg(R"({"segment_id": "nope", "max_doc": 1})"),
       "UUID parsing failed: invalid length: expected 32 or 36 characters, found 4"},
      {seg(fmt::format(R"({{{}, "max_doc": 4294967296}})", kId)),
       "invalid value: integer `4294967296`, expected u32"},
      {seg(fmt::format(R"({{{}, "max_doc": 4294967295}})", kId)), "ok"},
      {seg(fmt::format(R"({{{}, "max_doc": 1, "deletes": {{"opstamp": 1}}}})", kId)), "missing field `num_deleted_docs`"},
      {seg(fmt::format(R"({{{}, "max_doc": 1, "deletes": {{"num_deleted_docs": 1}}}})", kId)), "missing field `opstamp`"},
      {seg(fmt::format(R"({{{}, "max_doc": 1, "deletes": [1]}})", kId)),
       "invalid length 1, expected struct DeleteMeta with 2 elements"},
      {seg(fmt::format(R"({{{}, "max_doc": 1, "deletes": 1}})", kId)), "invalid type: integer `1`, expected struct DeleteMeta"},
      {seg(R"(["01000000-0000-0000-0000-0000000000ee", 1])"),
       "invalid length 2, expected struct InnerSegmentMeta with 3 elements"},
      {seg("true"), "invalid type: boolean `true`, expected struct InnerSegmentMeta"},
      // Sound refusals: num_docs would wrap, and one of two records of a segment would vanish.
      {seg(fmt::format(R"({{{}, "max_doc": 2, "deletes": {{"num_deleted_docs": 3, "opstamp": 1}}}})", kId)),
       "segment 01000000-0000-0000-0000-0000000000ee has 3 deleted documents of 2"},
      {seg(fmt::format(R"({{{}, "max_doc": 2}}, {{{}, "max_doc": 3}})", kId, kId)),
       "segment 01000000-0000-0000-0000-0000000000ee is listed twice"},
      {R"({"segments": [], "opstamp": 1, "schema": [{"name":"f","type":"facet","options":{"stored":true}},{"name":"f","type":"bool","options":{"indexed":true,"stored":true}}]})",
       "the schema names the field `f` twice"},
  };
  for (const Case& c : cases) {
    // A new inventory for each case, so that the count at the end of the loop body speaks for this
    // text alone.
    SegmentMetaInventory inv;
    auto r = load_metas_from_bytes(c.text, inv);
    if (c.error == "ok") {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that loaded.
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    // Has to hold before data_corruption() is dereferenced below, which is why it asserts instead
    // of merely expecting.
    ASSERT_EQ(r.error().kind(), SkarvelError::Kind::DataCorruption);
    EXPECT_EQ(r.error().data_corruption()->filepath, std::optional<std::string>("meta.json"));
    const std::string& comment = r.error().data_corruption()->comment;
    // The comparison ends just before the line number, so the table needs to carry messages only.
    // Positions are checked after the loop.
    EXPECT_TRUE(comment.starts_with("Meta file cannot be deserialized. Error(" + debug_quote(c.error) + ", line: "))
        << c.text << "\n" << comment;
    EXPECT_TRUE(comment.ends_with(". Content: " + debug_quote(c.text))) << comment;
    // A refused text leaves no record behind, even where a valid segment came before the faulty
    // part, as with the segment listed twice.
    EXPECT_EQ(inv.num_alive(), 0u) << c.text;
  }
  // Where reading stopped, in full.
  SegmentMetaInventory inv;
  auto r = load_metas_from_bytes("{\n  \"schema\": []\n}", inv);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().data_corruption()->comment,
            "Meta file cannot be deserialized. Error(\"missing field `segments`\", line: 3, column: 1). Content: "
            "\"{\\n  \\\"schema\\\": []\\n}\"");
  // The printed form wraps the comment with the file name and closes it with a full stop and a
  // quote.
  EXPECT_EQ(r.error().to_string(),
            "Data corrupted: 'Data corruption (in file `\"meta.json\"`): " + r.error().data_corruption()->comment + ".'");
}

TEST(IndexMetaFile, InvalidUtf8IsRefusedBeforeAnyJsonWithItsLogLine) {
  // Must exist before the load, since it sees only what is logged while it lives.
  LogCapture logs;
  SegmentMetaInventory inv;
  // The byte 0xff occurs nowhere in UTF-8. The JSON would be wrong as well, with a string where
  // the segments array belongs, so getting the UTF-8 message shows that the encoding is checked
  // first.
  auto r = load_metas_from_bytes("{\"segments\": \"\xff\"}", inv);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), SkarvelError::Kind::DataCorruption);
  EXPECT_EQ(r.error().data_corruption()->comment, "Meta file does not contain valid utf8 file.");
  EXPECT_EQ(r.error().data_corruption()->filepath, std::optional<std::string>("meta.json"));
  // Comparing the whole vector also fails on a second captured line.
  EXPECT_EQ(LogCapture::lines, std::vector<std::string>{"skarvel::index::index Meta data is not valid utf8."});
}

TEST(SegmentMetaInventory, ListsWhatIsHeldAndForgetsWhatIsDropped) {
  SegmentMetaInventory inv;
  const std::string text = serialize_index_meta(IndexMeta::for_schema(small_schema()));
  // Declared outside the block so that the text survives while the records it was made from are
  // dropped.
  std::string two;
  {
    IndexMeta m = IndexMeta::for_schema(small_schema());
    m.segments.push_back(inv.track({id_of(1), 5, std::nullopt}));
    m.segments.push_back(inv.track({id_of(2), 6, std::nullopt}));
    two = serialize_index_meta(m);
  }
  // The inventory does not keep records alive: m held the only references to these two, and they
  // went with it.
  EXPECT_EQ(inv.num_alive(), 0u);
  auto a = load_metas_from_bytes(two, inv);
  auto b = load_metas_from_bytes(two, inv);
  ASSERT_TRUE(a.ok() && b.ok());
  // Loading twice registers two separate sets.
  EXPECT_EQ(inv.all().size(), 4u);
  // Both were read from the same text and have equal content, so same_record tells records apart
  // by identity.
  EXPECT_FALSE(a->segments[0].same_record(b->segments[0]));
  SegmentMeta fresh = inv.new_segment_meta(id_of(3), 0);
  // Both with_ calls leave the record they are called on as it is and return a new one, so fresh,
  // grown and deleted are three tracked records.
  SegmentMeta grown = fresh.with_max_doc(9);
  SegmentMeta deleted = grown.with_delete_meta(2, 11);
  EXPECT_EQ(deleted.num_docs(), 7u);
  EXPECT_TRUE(deleted.has_deletes());
  // Delete metadata that counts zero documents does not count as having deletes. The temporary
  // record is gone by the end of this statement.
  EXPECT_FALSE(grown.with_delete_meta(0, 12).has_deletes());
  // Two records from each load plus fresh, grown and deleted: 2 + 2 + 3 = 7.
  EXPECT_EQ(inv.all().size(), 7u);
  { auto drop = std::move(a); }
  // The block above moved the first loaded meta into a local that died there, taking its two
  // records along: 7 - 2 = 5.
  EXPECT_EQ(inv.num_alive(), 5u);
  // Each record is dropped at once, so a hundred of them must not show up in the list.
  for (int i = 0; i < 100; ++i) (void)inv.new_segment_meta(id_of(4), 0);
  EXPECT_EQ(inv.all().size(), 5u);
}

// Googletest runs suites whose name ends in DeathTest before the others, and each EXPECT_DEATH
// runs its statement in a child process, so the inventory here is unaffected.
TEST(SegmentMetaDeathTest, MisuseOfTheCopyingConstructorsStops) {
  SegmentMetaInventory inv;
  SegmentMeta m = inv.new_segment_meta(id_of(1), 3);
  // Four deletes on a record of three documents, one past the limit.
  EXPECT_DEATH((void)m.with_delete_meta(4, 1), "There cannot be more deleted docs than there are docs.");
  // A document count can be set only once, on a record that still has 0.
  EXPECT_DEATH((void)m.with_max_doc(5), "max_doc is 3, not 0");
  // Zero deletes of zero documents pass the first check, and max_doc is still 0, yet the delete
  // metadata being there is enough to refuse a new document count.
  EXPECT_DEATH((void)inv.new_segment_meta(id_of(1), 0).with_delete_meta(0, 1).with_max_doc(2), "already has deletes");
}

// ---- against an independent writer of the format

std::string hex_of(std::string_view s) {
  // The description is separated by spaces, so empty text needs a visible word. The dot also keeps
  // it apart from the dash, which stands for an absent value.
  if (s.empty()) return ".";
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up at two digits, so é becomes c3a9. As hex,
  // spaces and newlines in a text cannot break up the description.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Builds random values and, in the same step, adds the matching words to the description d. Values
// and words must come from the same draws in the same order, or the script would describe another
// meta than the one serialized.
struct Gen {
  std::mt19937_64 rng;
  bool coin() { return rng() % 2 == 0; }
  std::string text() {
    // Multi-byte characters are whole pieces, so any sequence of pieces is valid UTF-8. The rest
    // are mostly characters that JSON escapes or that sit close to that limit.
    static const char* const kPieces[] = {"a", "Z", "\"", "\\", "\n", "\t", "\b", "\f", "\r", "\x01", "\x1f", "\x7f",
                                          "/", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", ".", "0"};
    std::string s;
    // Zero to seven pieces, so empty text turns up too.
    for (size_t n = rng() % 8; n > 0; --n) s += kPieces[rng() % std::size(kPieces)];
    return s;
  }
  std::optional<TextFieldIndexing> indexing(std::string& d) {
    if (coin()) {
      d += " -";
      return std::nullopt;
    }
    // Braces guarantee evaluation from left to right, so one seed gives the same draws with each
    // compiler. Parentheses would leave the order of coin() and text() open.
    TextFieldIndexing i{static_cast<RecordOption>(rng() % 3), coin(), text()};
    d += fmt::format(" {}:{}:{}", static_cast<int>(i.record), int(i.fieldnorms), hex_of(i.tokenizer));
    return i;
  }
  // Three forms are told apart: 0 and 1 for a plain switch, and t: followed by hex for a tokenizer
  // name. An empty name becomes t:. and so differs from having none.
  FastFieldTextOptions fast(std::string& d) {
    if (coin()) {
      bool on = coin();
      d += on ? " 1" : " 0";
      return {on, std::nullopt};
    }
    std::string t = text();
    d += " t:" + hex_of(t);
    return {false, t};
  }
  // Draws n flags and writes them in index order, which lets callers assign f[0], f[1] and so on
  // to options in the order the script reads them.
  std::vector<bool> flags(std::string& d, int n) {
    std::vector<bool> f;
    for (int i = 0; i < n; ++i) {
      f.push_back(coin());
      d += f.back() ? " 1" : " 0";
    }
    return f;
  }
  FieldType type(std::string& d) {
    static const char* const kNames[] = {"text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};
    // One number selects both the name and the switch branch, so the order of kNames and the case
    // labels must match.
    const size_t t = rng() % 10;
    d += std::string(" ") + kNames[t];
    switch (t) {
      case 0: {
        TextOptions o;
        // Text options are described as indexing, stored, fast, coerce, while the JSON object
        // branch below starts with stored. Moving a draw changes the word order and thus what the
        // script has to read.
        o.indexing = indexing(d);
        auto f = flags(d, 1);
        o.stored = f[0];
        o.fast = fast(d);
        o.coerce = flags(d, 1)[0];
        return FieldType::str(o);
      }
      case 1:
      case 2:
      case 3:
      case 4: {
        auto f = flags(d, 5);
        NumericOptions o{f[0], f[1], f[2], f[3], f[4]};
        return t == 1 ? FieldType::u64(o) : t == 2 ? FieldType::i64(o) : t == 3 ? FieldType::f64(o) : FieldType::boolean(o);
      }
      case 5: {
        auto f = flags(d, 4);
        // Relies on the precisions being numbered 0 to 3, since the number itself goes into the
        // description.
        auto p = static_cast<DatePrecision>(rng() % 4);
        d += fmt::format(" {}", static_cast<int>(p));
        return FieldType::date({f[0], f[1], f[2], f[3], p});
      }
      case 6: return FieldType::facet({flags(d, 1)[0]});
      case 7: {
        auto f = flags(d, 4);
        return FieldType::bytes({f[0], f[1], f[2], f[3]});
      }
      case 8: {
        JsonObjectOptions o;
        o.stored = flags(d, 1)[0];
        o.indexing = indexing(d);
        o.fast = fast(d);
        o.expand_dots_enabled = flags(d, 1)[0];
        return FieldType::json_object(o);
      }
      default: {
        auto f = flags(d, 4);
        return FieldType::ip_addr({f[0], f[1], f[2], f[3]});
      }
    }
  }
};

TEST(IndexMetaFile, MatchesAnIndependentWriterAndReadsBackWhatItWrote) {
  const uint64_t seed = kavro::test::test_seed();
  // Prints the seed with any failure, so that the run can be repeated.
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  Gen g{std::mt19937_64(seed)};
  SegmentMetaInventory inv;
  std::vector<IndexMeta> metas;
  std::string description;
  // No increment is needed: each pass ends by adding one meta. The number of steps is asked for
  // once, at the start.
  for (size_t n = kavro::test::model_steps(300); metas.size() < n;) {
    IndexMeta m;
    std::string& d = description;
    m.index_settings.docstore_compression = g.coin() ? Compressor::None : Compressor::Lz4;
    m.index_settings.docstore_compress_dedicated_thread = g.coin();
    m.index_settings.docstore_blocksize = g.coin() ? 16384 : g.rng();
    m.opstamp = g.coin() ? g.rng() % 100 : g.rng();
    if (g.coin()) m.payload = g.text();
    d += fmt::format("{} {} {} {} {}", int(m.index_settings.docstore_compression == Compressor::Lz4),
                     int(m.index_settings.docstore_compress_dedicated_thread), m.index_settings.docstore_blocksize,
                     m.opstamp, m.payload ? hex_of(*m.payload) : "-");
    const size_t segs = g.rng() % 4;
    d += fmt::format(" {}", segs);
    for (size_t i = 0; i < segs; ++i) {
      // Unlike the other values, this id does not come from g, so the seed alone does not fix it.
      // The script learns it from the description.
      SegmentId id = SegmentId::generate_random();
      const uint32_t max_doc = static_cast<uint32_t>(g.rng());
      std::optional<DeleteMeta> del;
      // The sum is made in 64 bits: at max_doc 4294967295 a 32-bit sum would wrap to 0 and the
      // remainder would divide by zero. Deletes thus range from 0 to max_doc, which the reader
      // accepts; for max_doc 0 the remainder by 1 gives 0.
      if (g.coin()) del = DeleteMeta{static_cast<uint32_t>(g.rng() % (uint64_t{max_doc} + 1)), g.rng()};
      m.segments.push_back(inv.track({id, max_doc, del}));
      d += fmt::format(" {} {} {}", id.uuid_string(), max_doc,
                       del ? fmt::format("{}:{}", del->num_deleted_docs, del->opstamp) : "-");
    }
    SchemaBuilder b;
    std::string fields;
    size_t count = 0;
    for (size_t i = g.rng() % 5; i > 0; --i) {
      // The number at the end runs from 1 to 4 and differs for each field, so names within one
      // schema are neither empty nor equal.
      std::string name = g.text() + std::to_string(i);
      std::string fd = " " + hex_of(name);
      FieldType t = g.type(fd);
      if (b.contains(name)) continue;
      b.add_field(FieldEntry(name, t));
      // Fields gather in a string of their own because their count has to stand before them on the
      // line.
      fields += fd;
      ++count;
    }
    m.schema = std::move(b).build();
    // One line per meta, which holds since texts are in hex and contain no raw newline.
    d += fmt::format(" {}{}\n", count, fields);
    metas.push_back(std::move(m));
  }
  kavro::ScratchDir dir;
  const std::string path = (dir.path() / "metas.txt").string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script opens it.
  std::ofstream(path, std::ios::binary) << description;
  const auto run = kavro::test::run_python_script("json", "../skarvel/tests/index/meta_reference.py", "'" + path + "'");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    // Guards the access to metas[i] should the script print more lines than there are metas.
    ASSERT_LT(i, metas.size());
    std::string want;
    // Two hex digits make one byte, so 7b0a turns into an opening brace and a newline. Hex lets a
    // text of many lines travel as a single line of output.
    for (size_t k = 0; k + 1 < line.size(); k += 2) want += static_cast<char>(std::stoi(line.substr(k, 2), nullptr, 16));
    const std::string got = serialize_index_meta(metas[i]);
    ASSERT_EQ(got, want) << "case " << i;
    auto back = deserialize_index_meta(got);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // Writing again and getting the same bytes also covers the segments and the opstamp, which are
    // not compared one by one below.
    EXPECT_EQ(serialize_index_meta(*back), got);
    EXPECT_EQ(back->schema, metas[i].schema);
    EXPECT_EQ(back->payload, metas[i].payload);
    EXPECT_EQ(back->index_settings, metas[i].index_settings);
    ++i;
  }
  // Catches a script that stopped early, which the loop alone would take for success.
  EXPECT_EQ(i, metas.size());
}

}  // namespace
}  // namespace skarvel
