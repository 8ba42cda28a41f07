#include "skarvel/src/directory/managed_directory.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "skarvel-common/display.h"
#include "skarvel-common/json.h"
#include "skarvel-common/log.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/directory/footer.h"

namespace skarvel {

namespace {

constexpr std::string_view kManagedTarget = "skarvel::directory::managed_directory";

bool is_utf8(std::string_view s) { return utf8_lossy(s) == s; }

IoError as_io_error(const SkarvelError& e) {
  if (const IoError* io = e.io_error()) return *io;
  return IoError(IoErrorKind::Other, e.to_string());
}

// The list as ".managed.json" holds it: a compact array, sorted, and a line feed.
std::string serialize(const std::unordered_set<std::string>& paths) {
  std::vector<std::string_view> sorted(paths.begin(), paths.end());
  std::sort(sorted.begin(), sorted.end());
  JsonValue list = JsonValue::array();
  for (std::string_view p : sorted) list.push(JsonValue::string(std::string(p)));
  return write_json_compact(list) + "\n";
}

// A refusal of `v` where the value ends, as the list's readers have always
// placed it (a record reader would place a map or sequence at its start).
JsonError invalid_type_at_end(const JsonValue& v, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", v.unexpected(), expected), v.end()};
}

std::variant<std::unordered_set<std::string>, JsonError> parse_list(std::string_view text) {
  JsonError error;
  const std::optional<JsonValue> v = parse_json(text, error);
  if (!v) return error;
  if (v->kind() != JsonValue::Kind::Array) return invalid_type_at_end(*v, "a sequence");
  std::unordered_set<std::string> out;
  for (const JsonValue& item : v->items()) {
    if (item.kind() != JsonValue::Kind::String) return invalid_type_at_end(item, "a string");
    out.insert(item.as_string());
  }
  return out;
}

}  // namespace

struct ManagedDirectory::MetaInformation {
  mutable SharedMutex mu;
  std::unordered_set<std::string> managed_paths SKARVEL_GUARDED_BY(mu);
};

bool is_managed_path(std::string_view path) { return !(is_utf8(path) && !path.empty() && path[0] == '.'); }

Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<MetaInformation>();
  Result<std::vector<uint8_t>> read = directory->atomic_read(kManagedFile);
  if (read.ok()) {
    const std::string text = utf8_lossy({reinterpret_cast<const char*>(read->data()), read->size()});
    auto parsed = parse_list(text);
    if (auto* e = std::get_if<JsonError>(&parsed))
      return SkarvelError(DataCorruption::in_file(
          std::string(kManagedFile), fmt::format("Managed file cannot be deserialized: {}. ", e->structural())));
    WriterMutexLock lock(meta->mu);
    meta->managed_paths = std::move(std::get<0>(parsed));
  } else {
    const OpenReadError* e = read.error().open_read_error();
    if (e == nullptr) return std::move(read).error();
    switch (e->kind) {
      case OpenReadError::Kind::FileDoesNotExist: break;  // a new index
      case OpenReadError::Kind::IoError: return std::move(read).error();
      case OpenReadError::Kind::IncompatibleIndex: return SkarvelError(*e->incompatibility);
    }
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

std::unique_ptr<Directory> ManagedDirectory::clone_box() const {
  return std::unique_ptr<Directory>(new ManagedDirectory(directory_->clone_box(), meta_));
}

std::string ManagedDirectory::debug() const {
  std::string paths;
  for (const std::string& p : managed_paths()) {
    if (!paths.empty()) paths += ", ";
    paths += debug_quote(p);
  }
  return fmt::format(
      "ManagedDirectory {{ directory: {}, meta_informations: RwLock {{ data: MetaInformation {{ managed_paths: {{{}}} "
      "}} }} }}",
      directory_->debug(), paths);
}

std::vector<std::string> ManagedDirectory::managed_paths() const {
  ReaderMutexLock lock(meta_->mu);
  std::vector<std::string> out(meta_->managed_paths.begin(), meta_->managed_paths.end());
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::shared_ptr<const FileHandle>> ManagedDirectory::get_file_handle(std::string_view path) const {
  SKARVEL_ASSIGN_OR_RETURN(const FileSlice body, open_read(path));
  return body.as_handle();
}

Result<FileSlice> ManagedDirectory::open_read(std::string_view path) const {
  SKARVEL_ASSIGN_OR_RETURN(const FileSlice file, directory_->open_read(path));
  Result<std::pair<Footer, FileSlice>> split = Footer::split_from_file(file);
  if (!split.ok()) return SkarvelError(OpenReadError::io_error(as_io_error(split.error()), std::string(path)));
  if (std::optional<Incompatibility> inc = split->first.check_format_version())
    return SkarvelError(OpenReadError::incompatible(std::move(*inc)));
  return std::move(split->second);
}

std::optional<DeleteError> ManagedDirectory::delete_file(std::string_view path) const {
  return directory_->delete_file(path);
}

Result<bool> ManagedDirectory::exists(std::string_view path) const { return directory_->exists(path); }

Result<BufferedFileWriter> ManagedDirectory::open_write(std::string_view path) const {
  if (Result<void> r = register_managed_file(path); !r.ok())
    return SkarvelError(OpenWriteError::io_error(as_io_error(r.error()), std::string(path)));
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter inner, directory_->open_write(path));
  // Its buffer is empty yet, so taking the sink out writes nothing.
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<FileSink> sink, inner.into_inner());
  return BufferedFileWriter(std::make_unique<FooterWriter>(std::move(sink)));
}

Result<std::vector<uint8_t>> ManagedDirectory::atomic_read(std::string_view path) const {
  return directory_->atomic_read(path);
}

Result<void> ManagedDirectory::atomic_write(std::string_view path, std::span<const uint8_t> bytes) const {
  SKARVEL_TRY(register_managed_file(path));
  return directory_->atomic_write(path, bytes);
}

Result<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

Result<std::unique_ptr<LockGuard>> ManagedDirectory::acquire_lock(const LockSpec& spec) const {
  return directory_->acquire_lock(spec);
}

WatchRegistration ManagedDirectory::watch(MetaChangeCallback callback) const {
  return directory_->watch(std::move(callback));
}

Result<void> ManagedDirectory::register_managed_file(std::string_view path) const {
  const std::string one(path);
  return register_managed_files(std::span(&one, 1));
}

Result<void> ManagedDirectory::register_managed_files(std::span<const std::string> paths) const {
  for (const std::string& p : paths) {
    // Refused before it enters the set: a path the list cannot hold would
    // make every later save fail.
    if (is_managed_path(p) && !is_utf8(p))
      return IoError(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters");
  }
  WriterMutexLock lock(meta_->mu);
  std::vector<std::string_view> added;
  for (const std::string& p : paths)
    if (is_managed_path(p) && meta_->managed_paths.insert(p).second) added.push_back(p);
  if (added.empty()) return {};
  const std::string text = serialize(meta_->managed_paths);
  Result<void> saved =
      directory_->atomic_write(kManagedFile, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Every save that adds paths is made durable before the files it names
  // exist: otherwise a power loss could keep a file that no list names and
  // no collection would ever remove.
  if (saved.ok()) saved = directory_->sync_directory();
  // A path stays in the set only once a durable list names it: a retry of
  // it must save the list again, not find it registered and make the file.
  if (!saved.ok())
    for (std::string_view p : added) meta_->managed_paths.erase(std::string(p));
  return saved;
}

Result<CollectionReport> ManagedDirectory::collect_garbage(const FilesToKeep& files_to_keep) const {
  SKARVEL_LOG(Info, kManagedTarget, "Garbage collect");
  std::vector<std::string> candidates;
  {
    // Registrations wait while the living set and the candidates are
    // computed, so both come from one set of managed paths.
    ReaderMutexLock read_lock(meta_->mu);
    Result<std::unique_ptr<LockGuard>> meta_guard = directory_->acquire_lock(meta_lock());
    if (!meta_guard.ok()) {
      SKARVEL_LOG(Error, kManagedTarget, "Failed to acquire lock for GC");
      return std::move(meta_guard).error();
    }
    const std::unordered_set<std::string> living = files_to_keep();
    for (const std::string& p : meta_->managed_paths)
      if (living.count(p) == 0) candidates.push_back(p);
    std::sort(candidates.begin(), candidates.end());
    meta_guard->reset();  // the meta lock goes before the read lock
  }
  CollectionReport report;
  for (const std::string& p : candidates) {
    std::optional<DeleteError> e = directory_->delete_file(p);
    if (!e) {
      SKARVEL_LOG(Info, kManagedTarget, "Deleted {}", debug_quote(p));
      report.deleted.push_back(p);
    } else if (e->kind == DeleteError::Kind::FileDoesNotExist) {
      report.deleted.push_back(p);
    } else {
      SKARVEL_LOG(Error, kManagedTarget, "Failed to delete {}", debug_quote(p));
      report.not_deleted.push_back(p);
    }
  }
  if (report.deleted.empty()) return report;
  WriterMutexLock lock(meta_->mu);
  for (const std::string& p : report.deleted) meta_->managed_paths.erase(p);
  // The unlinks are made durable before the list stops naming the files.
  SKARVEL_TRY(directory_->sync_directory());
  const std::string text = serialize(meta_->managed_paths);
  SKARVEL_TRY(directory_->atomic_write(kManagedFile, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  return report;
}

}  // namespace skarvel
