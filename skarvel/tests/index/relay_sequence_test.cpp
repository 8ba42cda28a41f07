// The relay's way into its index, through the public API alone: open the
// index its directory holds, or, when there is none or its schema differs,
// create one there anew; register the relay's analyzer "nostr"; search on
// eight threads.
#include <skarvel/index.h>
#include <skarvel/schema.h>
#include <skarvel/tokenizer.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "../executor/thread_names.h"
#include "shout_tokenizer.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace skarvel;
using kavro::test::read_bytes;

Schema relay_schema(bool with_names) {
  SchemaBuilder b;
  b.add_field(FieldEntry("seq", FieldType::u64({true, true, true, false, false})));
  b.add_field(FieldEntry("pubkey", FieldType::bytes({true, true, false, false})));
  const TextOptions text{TextFieldIndexing{RecordOption::WithFreqs, true, "nostr"}, false, {}, false};
  b.add_field(FieldEntry("text", FieldType::str(text)));
  if (with_names) b.add_field(FieldEntry("names", FieldType::str(text)));
  return std::move(b).build();
}

struct Opened {
  Index index;
  bool created;
  std::optional<std::string> payload;
};

// The relay's sequence, with its own file-system steps (the engine's API
// takes the directory as it is).
Result<Opened> open_search_index(const fs::path& dir, const Schema& schema) {
  if (fs::exists(dir / "meta.json")) {
    Result<Index> index = Index::open_at(dir.string());
    if (!index.ok()) return std::move(index).error();
    Result<std::optional<std::string>> payload = index->load_payload();
    if (!payload.ok()) return std::move(payload).error();
    if (index->schema() == schema) return Opened{std::move(index).value(), false, std::move(payload).value()};
    fs::remove_all(dir);
  }
  fs::create_directories(dir);
  Result<Index> index = IndexBuilder().schema(schema).create_at(dir.string());
  if (!index.ok()) return std::move(index).error();
  return Opened{std::move(index).value(), true, std::nullopt};
}

Result<Opened> relay_open(const fs::path& dir, const Schema& schema) {
  Result<Opened> opened = open_search_index(dir, schema);
  if (!opened.ok()) return opened;
  opened->index.register_tokenizer("nostr", std::make_unique<test::ShoutTokenizer>());
  Result<void> threads = opened->index.set_search_threads(8);
  if (!threads.ok()) return std::move(threads).error();
  return opened;
}

TEST(RelaySequence, CreatesThenReopensThenRebuildsForAnotherSchemaOnEightSearchThreads) {
  kavro::ScratchDir scratch;
  const fs::path dir = scratch.path() / "data" / "search";

  std::string first_meta;
  {
    Result<Opened> first = relay_open(dir, relay_schema(true));
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_TRUE(first->created);
    EXPECT_EQ(test::threads_named("skarvel-search"), 8u);
    first_meta = read_bytes(dir / "meta.json");
    EXPECT_NE(first_meta.find("\"tokenizer\": \"nostr\""), std::string::npos) << first_meta;
  }
  EXPECT_EQ(test::threads_named("skarvel-search"), 0u) << "the pool goes with the last handle";

  {
    Result<Opened> again = relay_open(dir, relay_schema(true));
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_FALSE(again->created);
    EXPECT_FALSE(again->payload.has_value());
    EXPECT_TRUE(again->index.schema() == relay_schema(true));
    EXPECT_EQ(read_bytes(dir / "meta.json"), first_meta);
    EXPECT_EQ(test::threads_named("skarvel-search"), 8u);
  }

  Result<Opened> other = relay_open(dir, relay_schema(false));
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  EXPECT_TRUE(other->created);
  EXPECT_TRUE(other->index.schema() == relay_schema(false));
  EXPECT_EQ(read_bytes(dir / "meta.json").find("\"names\""), std::string::npos);
}

TEST(RelaySequence, ADirectoryThatIsAFileIsAnErrorOfItsKind) {
  kavro::ScratchDir scratch;
  const fs::path file = scratch.path() / "search";
  { std::ofstream(file) << "not a directory"; }
  Result<Index> index = IndexBuilder().schema(relay_schema(true)).create_at(file.string());
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().kind(), SkarvelError::Kind::OpenDirectoryError);
  EXPECT_FALSE(index.error().to_string().empty());
}

}  // namespace
