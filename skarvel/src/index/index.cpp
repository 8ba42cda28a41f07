/*
 * Builds Index handles from a directory, either by reading an existing meta file or by writing the
 * first one, and gives access to segments and their files. The opening paths wrap the directory as
 * a managed one, load the metas into a fresh inventory and end in IndexAccess::make, which puts
 * both into the shared state. The public builder checks its path and then passes a copy of its
 * settings to EngineIndexBuilder, which works on any directory. Searches for segments and payload
 * go back to the meta file on each call instead of using a cached copy.
 */
#include "skarvel/src/index/index.h"

#include <optional>
#include <utility>

#include "skarvel/src/directory/faulty_directory.h"
#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/src/tokenizer/text_analyzer.h"

namespace skarvel {

namespace {

constexpr std::string_view kSearchThreadPrefix = "skarvel-search-";

// With `faults`, wrapped in a directory that takes its steps through them.
Result<std::unique_ptr<Directory>> open_mmap_directory(std::string_view path,
                                                       std::shared_ptr<FaultPlan> faults = nullptr) {
  SKARVEL_ASSIGN_OR_RETURN(MmapDirectory dir, MmapDirectory::open(path));
  auto mmap = std::make_unique<MmapDirectory>(std::move(dir));
  // Without a plan the plain directory is returned, so normal use does not pass through the
  // wrapper.
  if (faults == nullptr) return std::unique_ptr<Directory>(std::move(mmap));
  return std::unique_ptr<Directory>(std::make_unique<FaultyDirectory>(std::move(mmap), std::move(faults)));
}

}  // namespace

// ---- Index

Index IndexAccess::make(ManagedDirectory directory, const IndexMeta& meta, SegmentMetaInventory inventory,
                        TokenizerManager tokenizers, TokenizerManager fast_field_tokenizers) {
  Index index;
  // Copies of the handle point to this one Shared, so they see the same directory, tokenizer
  // registries and segment inventory. Of the meta, the schema and settings are kept; its segments,
  // opstamp and payload are not.
  index.shared_ = std::make_shared<const Index::Shared>(
      Index::Shared{std::move(directory), meta.schema, meta.index_settings, std::move(tokenizers),
                    std::move(fast_field_tokenizers), std::move(inventory)});
  // The executor sits outside Shared, so replacing it on one handle leaves copies made earlier
  // with the executor they had.
  index.executor_ = std::make_shared<const Executor>(Executor::single_thread());
  return index;
}

Result<bool> index_exists(const Directory& directory) { return directory.exists(kMetaFileName); }

Result<Index> Index::open_at(std::string_view path) { return open_at(path, nullptr); }

Result<Index> Index::open_at(std::string_view path, std::shared_ptr<FaultPlan> faults) {
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, open_mmap_directory(path, std::move(faults)));
  return open_index(std::move(dir));
}

Result<Index> open_index(std::unique_ptr<Directory> directory) {
  SKARVEL_ASSIGN_OR_RETURN(ManagedDirectory managed, ManagedDirectory::wrap(std::move(directory)));
  // load_metas registers the segments in this inventory, and the same inventory must go into the
  // handle. With another one, the handle's inventory would not know the segments that were just
  // loaded.
  SegmentMetaInventory inventory;
  SKARVEL_ASSIGN_OR_RETURN(const IndexMeta meta, load_metas(managed, inventory));
  // The loaded meta goes here: its segments stay tracked only while
  // somebody else holds them.
  return index_from_parts(std::move(managed), meta, std::move(inventory));
}

Index index_from_parts(ManagedDirectory directory, const IndexMeta& meta, SegmentMetaInventory inventory) {
  return IndexAccess::make(std::move(directory), meta, std::move(inventory), TokenizerManager::with_defaults(),
                           TokenizerManager::with_defaults());
}

const Schema& Index::schema() const { return shared_->schema; }

Result<IndexMeta> load_metas(const Index& index) { return load_metas(index_directory(index), index_inventory(index)); }

Result<std::vector<SegmentMeta>> searchable_segment_metas(const Index& index) {
  // Not const, so that the segments can be moved out of it on return.
  SKARVEL_ASSIGN_OR_RETURN(IndexMeta meta, load_metas(index));
  return std::move(meta.segments);
}

Result<std::vector<SegmentId>> searchable_segment_ids(const Index& index) {
  SKARVEL_ASSIGN_OR_RETURN(const std::vector<SegmentMeta> metas, searchable_segment_metas(index));
  std::vector<SegmentId> ids;
  ids.reserve(metas.size());
  for (const SegmentMeta& m : metas) ids.push_back(m.id());
  return ids;
}

Result<std::optional<std::string>> Index::load_payload() const {
  // Reads the meta file again, so the result is the payload of the last saved commit, not the one
  // from when the handle was opened.
  SKARVEL_ASSIGN_OR_RETURN(IndexMeta meta, load_metas(*this));
  return std::move(meta.payload);
}

Segment index_segment(const Index& index, SegmentMeta meta) { return Segment(index, std::move(meta)); }

Segment new_segment(const Index& index) {
  // The max_doc of 0 is a placeholder that with_max_doc later replaces; it accepts a meta whose
  // max_doc is still 0.
  return index_segment(index, index_inventory(index).new_segment_meta(SegmentId::generate_random(), 0));
}

Result<void> Index::set_search_threads(size_t num_threads) {
  // The new executor is made first, so an error here leaves the handle with its old one.
  SKARVEL_ASSIGN_OR_RETURN(Executor executor, Executor::multi_thread(num_threads, kSearchThreadPrefix));
  IndexAccess::set_executor(*this, std::move(executor));
  return {};
}

void Index::register_tokenizer(std::string_view name, std::unique_ptr<Tokenizer> tokenizer) const {
  SKARVEL_CHECK(tokenizer != nullptr, "register_tokenizer of a null tokenizer");
  // The registry belongs to the shared state, which is why this const method can change what other
  // copies of the handle find under the name.
  shared_->tokenizers.register_analyzer(name, TextAnalyzer(std::move(tokenizer)));
}

IndexReaderBuilder Index::reader_builder() const { return IndexReaderBuilder(*this); }

// ---- Segment

Result<FileSlice> Segment::open_read(SegmentComponent component) const {
  return index_directory(index_).open_read(relative_path(component));
}

Result<BufferedFileWriter> Segment::open_write(SegmentComponent component) const {
  return index_directory(index_).open_write(relative_path(component));
}

// ---- IndexBuilder

struct IndexBuilder::State {
  // Empty until schema() is called. Creating an index, and opening an existing one through the
  // builder, both fail without it.
  std::optional<Schema> schema;
  IndexSettings settings;
  TokenizerManager tokenizers = TokenizerManager::with_defaults();
  TokenizerManager fast_field_tokenizers = TokenizerManager::with_defaults();
};

IndexBuilder::IndexBuilder() : state_(std::make_unique<State>()) {}
// Defined here because the destructor of the unique_ptr needs the complete State, which the public
// header does not have.
IndexBuilder::~IndexBuilder() = default;
// The copy gets a State of its own, so calling a setter on one builder does not replace the
// settings of the other.
IndexBuilder::IndexBuilder(const IndexBuilder& other) : state_(std::make_unique<State>(*other.state_)) {}
IndexBuilder& IndexBuilder::operator=(const IndexBuilder& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}

IndexBuilder& IndexBuilder::schema(Schema schema) {
  state_->schema = std::move(schema);
  return *this;
}

Result<Index> IndexBuilder::create_at(std::string_view path) const { return create_at(path, nullptr); }

Result<Index> IndexBuilder::create_at(std::string_view path, std::shared_ptr<FaultPlan> faults) const {
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, open_mmap_directory(path, std::move(faults)));
  // This check has to come before create, which does not look for an existing meta file itself and
  // would replace it with one that lists no segments.
  SKARVEL_ASSIGN_OR_RETURN(const bool exists, index_exists(*dir));
  if (exists) return SkarvelError::index_already_exists();
  // Copies this builder's State into an engine builder, whose create takes an opened directory.
  return EngineIndexBuilder(*this).create(std::move(dir));
}

Result<Index> IndexBuilder::open_or_create_at(std::string_view path) const {
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, open_mmap_directory(path));
  return EngineIndexBuilder(*this).open_or_create(std::move(dir));
}

EngineIndexBuilder& EngineIndexBuilder::settings(const IndexSettings& settings) {
  state_->settings = settings;
  return *this;
}

EngineIndexBuilder& EngineIndexBuilder::tokenizers(TokenizerManager tokenizers) {
  state_->tokenizers = std::move(tokenizers);
  return *this;
}

EngineIndexBuilder& EngineIndexBuilder::fast_field_tokenizers(TokenizerManager tokenizers) {
  state_->fast_field_tokenizers = std::move(tokenizers);
  return *this;
}

const TokenizerManager& EngineIndexBuilder::tokenizers() const { return state_->tokenizers; }
const TokenizerManager& EngineIndexBuilder::fast_field_tokenizers() const { return state_->fast_field_tokenizers; }

Result<Index> EngineIndexBuilder::create(std::unique_ptr<Directory> directory) const {
  SKARVEL_ASSIGN_OR_RETURN(ManagedDirectory managed, ManagedDirectory::wrap(std::move(directory)));
  // Checked before the save, so a builder without a schema writes no meta file.
  if (!state_->schema) return SkarvelError::index_builder_missing_argument("schema");
  // save_metas syncs the directory after the new file, which makes it durable.
  SKARVEL_TRY(save_new_metas(*state_->schema, state_->settings, managed));
  // Rebuilds in memory what was just saved instead of reading it back. A new index has no
  // segments, so an empty inventory matches it.
  IndexMeta meta = IndexMeta::for_schema(*state_->schema);
  meta.index_settings = state_->settings;
  return IndexAccess::make(std::move(managed), meta, SegmentMetaInventory(), state_->tokenizers,
                           state_->fast_field_tokenizers);
}

Result<Index> EngineIndexBuilder::open_or_create(std::unique_ptr<Directory> directory) const {
  // Asked of the plain directory while this function still owns it; either branch below then moves
  // it away.
  SKARVEL_ASSIGN_OR_RETURN(const bool exists, index_exists(*directory));
  if (!exists) return create(std::move(directory));
  // The schema is needed even for an existing index, because it is compared with the stored one
  // below.
  if (!state_->schema) return SkarvelError::index_builder_missing_argument("schema");
  SKARVEL_ASSIGN_OR_RETURN(ManagedDirectory managed, ManagedDirectory::wrap(std::move(directory)));
  SegmentMetaInventory inventory;
  SKARVEL_ASSIGN_OR_RETURN(const IndexMeta meta, load_metas(managed, inventory));
  if (!(meta.schema == *state_->schema))
    return SkarvelError::schema_error("An index exists but the schema does not match.");
  // The index settings come from the stored meta, so the settings in the builder have no effect on
  // an existing index. The tokenizer registries are the builder's, since the meta file does not
  // hold them.
  return IndexAccess::make(std::move(managed), meta, std::move(inventory), state_->tokenizers,
                           state_->fast_field_tokenizers);
}

}  // namespace skarvel
