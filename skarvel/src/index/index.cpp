#include "skarvel/src/index/index.h"

#include <optional>
#include <utility>

#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/src/tokenizer/text_analyzer.h"

namespace skarvel {

namespace {

constexpr std::string_view kSearchThreadPrefix = "skarvel-search-";

Result<std::unique_ptr<Directory>> open_mmap_directory(std::string_view path) {
  SKARVEL_ASSIGN_OR_RETURN(MmapDirectory dir, MmapDirectory::open(path));
  return std::unique_ptr<Directory>(std::make_unique<MmapDirectory>(std::move(dir)));
}

}  // namespace

// ---- Index

Result<bool> Index::exists(const Directory& directory) { return directory.exists(kMetaFileName); }

Result<Index> Index::open_at(std::string_view path) {
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, open_mmap_directory(path));
  return open(std::move(dir));
}

Result<Index> Index::open(std::unique_ptr<Directory> directory) {
  SKARVEL_ASSIGN_OR_RETURN(ManagedDirectory managed, ManagedDirectory::wrap(std::move(directory)));
  SegmentMetaInventory inventory;
  SKARVEL_ASSIGN_OR_RETURN(const IndexMeta meta, skarvel::load_metas(managed, inventory));
  // The loaded meta goes here: its segments stay tracked only while
  // somebody else holds them.
  return from_parts(std::move(managed), meta, std::move(inventory));
}

Index Index::from_parts(ManagedDirectory directory, const IndexMeta& meta, SegmentMetaInventory inventory) {
  Index index;
  index.directory_ = std::make_shared<const ManagedDirectory>(std::move(directory));
  index.schema_ = meta.schema;
  index.settings_ = std::make_shared<const IndexSettings>(meta.index_settings);
  index.tokenizers_ = std::make_shared<const TokenizerManager>(TokenizerManager::with_defaults());
  index.fast_field_tokenizers_ = std::make_shared<const TokenizerManager>(TokenizerManager::with_defaults());
  index.inventory_ = std::make_shared<const SegmentMetaInventory>(std::move(inventory));
  index.executor_ = std::make_shared<const Executor>(Executor::single_thread());
  return index;
}

Result<IndexMeta> Index::load_metas() const { return skarvel::load_metas(*directory_, *inventory_); }

Result<std::vector<SegmentMeta>> Index::searchable_segment_metas() const {
  SKARVEL_ASSIGN_OR_RETURN(IndexMeta meta, load_metas());
  return std::move(meta.segments);
}

Result<std::vector<SegmentId>> Index::searchable_segment_ids() const {
  SKARVEL_ASSIGN_OR_RETURN(const std::vector<SegmentMeta> metas, searchable_segment_metas());
  std::vector<SegmentId> ids;
  ids.reserve(metas.size());
  for (const SegmentMeta& m : metas) ids.push_back(m.id());
  return ids;
}

Result<std::optional<std::string>> Index::load_payload() const {
  SKARVEL_ASSIGN_OR_RETURN(IndexMeta meta, load_metas());
  return std::move(meta.payload);
}

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Segment Index::new_segment() const {
  return segment(inventory_->new_segment_meta(SegmentId::generate_random(), 0));
}

Result<void> Index::set_search_threads(size_t num_threads) {
  SKARVEL_ASSIGN_OR_RETURN(Executor executor, Executor::multi_thread(num_threads, kSearchThreadPrefix));
  set_executor(std::move(executor));
  return {};
}

void Index::set_executor(Executor executor) { executor_ = std::make_shared<const Executor>(std::move(executor)); }

void Index::register_tokenizer(std::string_view name, std::unique_ptr<Tokenizer> tokenizer) const {
  SKARVEL_CHECK(tokenizer != nullptr, "register_tokenizer of a null tokenizer");
  tokenizers_->register_analyzer(name, TextAnalyzer(std::move(tokenizer)));
}

IndexReaderBuilder Index::reader_builder() const { return IndexReaderBuilder(*this); }

// ---- Segment

Result<FileSlice> Segment::open_read(SegmentComponent component) const {
  return index_.directory().open_read(relative_path(component));
}

Result<BufferedFileWriter> Segment::open_write(SegmentComponent component) const {
  return index_.directory().open_write(relative_path(component));
}

// ---- IndexBuilder

struct IndexBuilder::State {
  std::optional<Schema> schema;
  IndexSettings settings;
  TokenizerManager tokenizers = TokenizerManager::with_defaults();
  TokenizerManager fast_field_tokenizers = TokenizerManager::with_defaults();
};

IndexBuilder::IndexBuilder() : state_(std::make_unique<State>()) {}
IndexBuilder::~IndexBuilder() = default;
IndexBuilder::IndexBuilder(const IndexBuilder& other) : state_(std::make_unique<State>(*other.state_)) {}
IndexBuilder& IndexBuilder::operator=(const IndexBuilder& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}

IndexBuilder& IndexBuilder::schema(Schema schema) {
  state_->schema = std::move(schema);
  return *this;
}

IndexBuilder& IndexBuilder::settings(const IndexSettings& settings) {
  state_->settings = settings;
  return *this;
}

IndexBuilder& IndexBuilder::tokenizers(TokenizerManager tokenizers) {
  state_->tokenizers = std::move(tokenizers);
  return *this;
}

IndexBuilder& IndexBuilder::fast_field_tokenizers(TokenizerManager tokenizers) {
  state_->fast_field_tokenizers = std::move(tokenizers);
  return *this;
}

const TokenizerManager& IndexBuilder::tokenizers() const { return state_->tokenizers; }
const TokenizerManager& IndexBuilder::fast_field_tokenizers() const { return state_->fast_field_tokenizers; }

Result<Index> IndexBuilder::create_at(std::string_view path) const {
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, open_mmap_directory(path));
  SKARVEL_ASSIGN_OR_RETURN(const bool exists, Index::exists(*dir));
  if (exists) return SkarvelError::index_already_exists();
  return create(std::move(dir));
}

Result<Index> IndexBuilder::create(std::unique_ptr<Directory> directory) const {
  SKARVEL_ASSIGN_OR_RETURN(ManagedDirectory managed, ManagedDirectory::wrap(std::move(directory)));
  if (!state_->schema) return SkarvelError::index_builder_missing_argument("schema");
  // save_metas syncs the directory after the new file, which makes it durable.
  SKARVEL_TRY(save_new_metas(*state_->schema, state_->settings, managed));
  IndexMeta meta = IndexMeta::for_schema(*state_->schema);
  meta.index_settings = state_->settings;
  Index index = Index::from_parts(std::move(managed), meta, SegmentMetaInventory());
  index.tokenizers_ = std::make_shared<const TokenizerManager>(state_->tokenizers);
  index.fast_field_tokenizers_ = std::make_shared<const TokenizerManager>(state_->fast_field_tokenizers);
  return index;
}

Result<Index> IndexBuilder::open_or_create_at(std::string_view path) const {
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, open_mmap_directory(path));
  return open_or_create(std::move(dir));
}

Result<Index> IndexBuilder::open_or_create(std::unique_ptr<Directory> directory) const {
  SKARVEL_ASSIGN_OR_RETURN(const bool exists, Index::exists(*directory));
  if (!exists) return create(std::move(directory));
  if (!state_->schema) return SkarvelError::index_builder_missing_argument("schema");
  SKARVEL_ASSIGN_OR_RETURN(Index index, Index::open(std::move(directory)));
  if (!(index.schema() == *state_->schema))
    return SkarvelError::schema_error("An index exists but the schema does not match.");
  index.tokenizers_ = std::make_shared<const TokenizerManager>(state_->tokenizers);
  index.fast_field_tokenizers_ = std::make_shared<const TokenizerManager>(state_->fast_field_tokenizers);
  return index;
}

}  // namespace skarvel
