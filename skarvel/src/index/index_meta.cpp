/*
 * Keeps the segment metas of an index as shared, immutable records that an inventory tracks while
 * somebody holds them, and turns the whole index meta into JSON and back. A change to a segment
 * meta makes a new record and leaves the old one to its holders. Reading goes from bytes through a
 * UTF-8 check, the JSON parser and the read_ functions to an UntrackedIndexMeta, and track() then
 * registers its segments. Saving goes the other way and ends in an atomic write between two
 * directory syncs. The inventory's mutex guards its list and its count.
 */
#include "skarvel/src/index/index_meta.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "skarvel-common/display.h"
#include "skarvel-common/json.h"
#include "skarvel-common/log.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/directory/directory.h"

namespace skarvel {

struct SegmentMetaInventory::State {
  Mutex mu;
  // Weak, so the inventory does not keep a segment's record alive. Expired entries stay in the
  // list until tracked() sweeps them.
  std::vector<std::weak_ptr<const SegmentMeta::Rec>> metas SKARVEL_GUARDED_BY(mu);
  // The number of tracked records not yet destroyed. It can be lower than the size of the list,
  // which may hold expired entries.
  size_t alive SKARVEL_GUARDED_BY(mu) = 0;
  // Notified when a record is added or destroyed.
  CondVar changed;
};

// The immutable data behind one or more SegmentMeta handles. Each record made here goes through
// tracked() once, which adds the 1 that the destructor takes away; a record that skipped it would
// make the count wrap below zero.
struct SegmentMeta::Rec {
  InnerSegmentMeta inner;
  // A shared owner, so the mutex and the count still exist when a record outlives the inventory
  // object it came from.
  std::shared_ptr<SegmentMetaInventory::State> inventory;

  Rec(InnerSegmentMeta i, std::shared_ptr<SegmentMetaInventory::State> inv)
      : inner(std::move(i)), inventory(std::move(inv)) {}
  ~Rec() {
    // Takes the inventory's mutex, so the last handle to a record must not be dropped while that
    // mutex is held: the thread would wait for itself. The lock ends with this body, before the
    // inventory member is released.
    MutexLock lock(inventory->mu);
    --inventory->alive;
    inventory->changed.notify_all();
  }
};

const InnerSegmentMeta& SegmentMeta::inner() const { return rec_->inner; }

std::optional<Opstamp> SegmentMeta::delete_opstamp() const {
  if (!rec_->inner.deletes) return std::nullopt;
  return rec_->inner.deletes->opstamp;
}

std::string SegmentMeta::relative_path(SegmentComponent component) const {
  // Without deletes the opstamp in the name is 0. It matters for the delete file, whose name
  // changes with each new delete record.
  return segment_component_path(id(), component, delete_opstamp().value_or(0));
}

std::vector<std::string> SegmentMeta::list_files() const {
  std::vector<std::string> out;
  // Names each component without asking whether its file exists, so a segment without deletes
  // still lists a delete file, with opstamp 0.
  for (SegmentComponent c : kSegmentComponents) out.push_back(relative_path(c));
  return out;
}

SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) const {
  if (rec_->inner.max_doc != 0)
    invariant_failed(fmt::format("with_max_doc of a segment meta whose max_doc is {}, not {}", rec_->inner.max_doc, 0));
  SKARVEL_CHECK(!rec_->inner.deletes, "with_max_doc of a segment meta that already has deletes");
  // Works on a copy, because other handles may share the record and must go on seeing the old
  // values.
  InnerSegmentMeta inner = rec_->inner;
  inner.max_doc = max_doc;
  return SegmentMeta(std::make_shared<const Rec>(std::move(inner), rec_->inventory)).tracked();
}

SegmentMeta SegmentMeta::with_delete_meta(uint32_t num_deleted_docs, Opstamp opstamp) const {
  SKARVEL_CHECK(num_deleted_docs <= rec_->inner.max_doc, "There cannot be more deleted docs than there are docs.");
  InnerSegmentMeta inner = rec_->inner;
  // Replaces any earlier delete record, so num_deleted_docs is the segment's total and not the
  // number added by the latest pass.
  inner.deletes = DeleteMeta{num_deleted_docs, opstamp};
  return SegmentMeta(std::make_shared<const Rec>(std::move(inner), rec_->inventory)).tracked();
}

// Registers a record that was just made and hands the handle back. It is callable on a temporary
// only, which fits its use directly on a new SegmentMeta.
SegmentMeta SegmentMeta::tracked() && {
  SegmentMetaInventory::State& s = *rec_->inventory;
  MutexLock lock(s.mu);
  // Dead references go now and then, never the last holder of a live meta.
  if (s.metas.size() > 2 * s.alive + 16)
    s.metas.erase(std::remove_if(s.metas.begin(), s.metas.end(), [](const auto& w) { return w.expired(); }),
                  s.metas.end());
  s.metas.push_back(rec_);
  ++s.alive;
  s.changed.notify_all();
  return std::move(*this);
}

SegmentMetaInventory::SegmentMetaInventory() : state_(std::make_shared<State>()) {}

// Const because the inventory object itself stays as it is; the change happens in the State it
// points to, which copies of the inventory share.
SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta inner) const {
  return SegmentMeta(std::make_shared<const SegmentMeta::Rec>(std::move(inner), state_)).tracked();
}

SegmentMeta SegmentMetaInventory::new_segment_meta(const SegmentId& id, uint32_t max_doc) const {
  return track(InnerSegmentMeta{id, max_doc, std::nullopt});
}

std::vector<SegmentMeta> SegmentMetaInventory::all() const {
  std::vector<std::shared_ptr<const SegmentMeta::Rec>> live;
  {
    MutexLock lock(state_->mu);
    live.reserve(state_->metas.size());
    // lock() gives null for a record whose last holder is gone. Otherwise the pointer moves into
    // `live`, so that no owner is dropped while the mutex is held.
    for (const auto& w : state_->metas)
      if (auto p = w.lock()) live.push_back(std::move(p));
  }
  // Built outside the mutex: a meta whose last holder is this list drops here.
  std::vector<SegmentMeta> out;
  out.reserve(live.size());
  for (auto& p : live) out.push_back(SegmentMeta(std::move(p)));
  return out;
}

size_t SegmentMetaInventory::num_alive() const {
  MutexLock lock(state_->mu);
  return state_->alive;
}

IndexMeta IndexMeta::for_schema(Schema schema) {
  IndexMeta m;
  m.schema = std::move(schema);
  return m;
}

IndexMeta UntrackedIndexMeta::track(const SegmentMetaInventory& inventory) const {
  IndexMeta m;
  m.index_settings = index_settings;
  // Each call makes a new record, even for a segment the inventory already tracks. Loading the
  // same meta file twice therefore gives two records for one segment id.
  for (const InnerSegmentMeta& s : segments) m.segments.push_back(inventory.track(s));
  m.schema = schema;
  m.opstamp = opstamp;
  m.payload = payload;
  return m;
}

// ---- the written form

namespace {

// Takes pointers to the segments so that the tracked and the untracked meta share one written
// form. They are borrowed from the caller's meta, which must outlive the call.
std::string serialize(const IndexSettings& settings, const std::vector<const InnerSegmentMeta*>& segments,
                      const Schema& schema, Opstamp opstamp, const std::optional<std::string>& payload) {
  JsonValue s = JsonValue::object();
  s.set("docstore_compression", JsonValue::string(settings.docstore_compression == Compressor::None ? "none" : "lz4"));
  // Written only when false. When it is missing, read_settings leaves the field at its initial
  // value.
  if (!settings.docstore_compress_dedicated_thread) s.set("docstore_compress_dedicated_thread", JsonValue::boolean(false));
  s.set("docstore_blocksize", JsonValue::uint(settings.docstore_blocksize));
  JsonValue segs = JsonValue::array();
  for (const InnerSegmentMeta* seg : segments) {
    JsonValue o = JsonValue::object();
    o.set("segment_id", JsonValue::string(seg->segment_id.hyphenated()));
    o.set("max_doc", JsonValue::uint(seg->max_doc));
    if (seg->deletes) {
      JsonValue d = JsonValue::object();
      d.set("num_deleted_docs", JsonValue::uint(seg->deletes->num_deleted_docs));
      d.set("opstamp", JsonValue::uint(seg->deletes->opstamp));
      o.set("deletes", std::move(d));
    } else {
      // Written as an explicit null, which read_deletes takes as no deletes.
      o.set("deletes", JsonValue::null());
    }
    segs.push(std::move(o));
  }
  JsonValue top = JsonValue::object();
  top.set("index_settings", std::move(s)).set("segments", std::move(segs)).set("schema", schema.to_json());
  top.set("opstamp", JsonValue::uint(opstamp));
  // Left out when there is none, so an empty payload stays distinct from no payload.
  if (payload) top.set("payload", JsonValue::string(*payload));
  return write_json_pretty(top) + "\n";
}

}  // namespace

std::string serialize_index_meta(const IndexMeta& meta) {
  std::vector<const InnerSegmentMeta*> segs;
  // inner() returns a reference into the shared record, which the meta's handle keeps alive while
  // the pointers are in use.
  for (const SegmentMeta& s : meta.segments) segs.push_back(&s.inner());
  return serialize(meta.index_settings, segs, meta.schema, meta.opstamp, meta.payload);
}

std::string serialize_index_meta(const UntrackedIndexMeta& meta) {
  std::vector<const InnerSegmentMeta*> segs;
  for (const InnerSegmentMeta& s : meta.segments) segs.push_back(&s);
  return serialize(meta.index_settings, segs, meta.schema, meta.opstamp, meta.payload);
}

// ---- the read form

namespace {

bool read_u32(const JsonValue& v, uint32_t& out, JsonError& e) {
  uint64_t u;
  // The limit is checked while reading, so the cast below loses nothing: 4294967296 is an error
  // and does not become 0.
  if (!json_read_uint(v, std::numeric_limits<uint32_t>::max(), "u32", u, e)) return false;
  out = static_cast<uint32_t>(u);
  return true;
}

bool read_u64(const JsonValue& v, uint64_t& out, JsonError& e) {
  return json_read_uint(v, std::numeric_limits<uint64_t>::max(), "u64", out, e);
}

bool read_settings(const JsonValue& v, IndexSettings& out, JsonError& e) {
  // The numbers passed to get() and require() in these functions are positions in this list of
  // names, so reordering the list means changing the numbers too.
  auto r = JsonRecord::open(v, {"docstore_compression", "docstore_compress_dedicated_thread", "docstore_blocksize"},
                            "struct IndexSettings", e);
  if (!r) return false;
  // Settings missing from the record keep the values `out` came with.
  if (const JsonValue* c = r->get(0)) {
    std::string name;
    if (!json_read_string(*c, name, e)) return false;
    if (name == "none") {
      out.docstore_compression = Compressor::None;
    } else if (name == "lz4") {
      out.docstore_compression = Compressor::Lz4;
    } else if (name.size() >= 4 && name.compare(0, 4, "zstd") == 0) {
      e = JsonError{"unsupported variant `zstd`, please enable Skarvel's `zstd-compression` feature", c->end()};
      return false;
    } else {
      e = JsonError{fmt::format("unknown variant `{}`, expected {}", name, json_expected_one_of({"none", "lz4"})), c->end()};
      return false;
    }
  }
  if (const JsonValue* t = r->get(1); t && !json_read_bool(*t, out.docstore_compress_dedicated_thread, e)) return false;
  if (const JsonValue* b = r->get(2)) {
    uint64_t n;
    if (!json_read_uint(*b, std::numeric_limits<size_t>::max(), "usize", n, e)) return false;
    out.docstore_blocksize = static_cast<size_t>(n);
  }
  return true;
}

bool read_deletes(const JsonValue& v, std::optional<DeleteMeta>& out, JsonError& e) {
  // Leaves `out` empty, which means no deletes.
  if (v.is_null()) return true;
  auto r = JsonRecord::open(v, {"num_deleted_docs", "opstamp"}, "struct DeleteMeta", e);
  if (!r) return false;
  DeleteMeta d;
  const JsonValue* n = r->require(0, e);
  if (n == nullptr || !read_u32(*n, d.num_deleted_docs, e)) return false;
  const JsonValue* o = r->require(1, e);
  if (o == nullptr || !read_u64(*o, d.opstamp, e)) return false;
  // Set once both members have been read, so a failure does not leave half a delete record in
  // `out`.
  out = d;
  return true;
}

bool read_segment(const JsonValue& v, InnerSegmentMeta& out, JsonError& e) {
  auto r = JsonRecord::open(v, {"segment_id", "max_doc", "deletes"}, "struct InnerSegmentMeta", e);
  if (!r) return false;
  const JsonValue* id = r->require(0, e);
  if (id == nullptr) return false;
  if (id->kind() != JsonValue::Kind::String) return json_invalid_type(*id, "a formatted UUID string", e);
  std::string why;
  // The parser's reason lands in `why` and becomes part of the error.
  auto parsed = SegmentId::parse(id->as_string(), why);
  if (!parsed) {
    e = JsonError{fmt::format("UUID parsing failed: {}", why), id->end()};
    return false;
  }
  out.segment_id = *parsed;
  const JsonValue* max_doc = r->require(1, e);
  if (max_doc == nullptr || !read_u32(*max_doc, out.max_doc, e)) return false;
  // The array form gives every member; null stands for no deletes.
  const JsonValue* deletes = r->is_array() ? r->require(2, e) : r->get(2);
  if (r->is_array() && deletes == nullptr) return false;
  // A missing member in the object form gives a null pointer here and counts as no deletes, like
  // an explicit null.
  if (deletes != nullptr && !read_deletes(*deletes, out.deletes, e)) return false;
  if (out.deletes && out.deletes->num_deleted_docs > out.max_doc) {
    // num_docs would wrap.
    e = JsonError{fmt::format("segment {} has {} deleted documents of {}", out.segment_id.hyphenated(),
                              out.deletes->num_deleted_docs, out.max_doc),
                  v.end()};
    return false;
  }
  return true;
}

// Reads the members in a fixed order and stops at the first failure, so a file with several faults
// reports one. `out` may be partly filled by then, and the caller drops it.
bool read_meta(const JsonValue& v, UntrackedIndexMeta& out, JsonError& e) {
  auto r = JsonRecord::open(v, {"segments", "index_settings", "schema", "opstamp", "payload"},
                            "struct UntrackedIndexMeta", e);
  if (!r) return false;
  const JsonValue* segs = r->require(0, e);
  if (segs == nullptr) return false;
  if (segs->kind() != JsonValue::Kind::Array) return json_invalid_type(*segs, "a sequence", e);
  std::set<SegmentId> seen;
  for (const JsonValue& s : segs->items()) {
    InnerSegmentMeta seg;
    if (!read_segment(s, seg, e)) return false;
    // insert() reports false in `second` when the id was already in the set.
    if (!seen.insert(seg.segment_id).second) {
      // Two records of one segment: one of them would vanish on the next save.
      e = JsonError{fmt::format("segment {} is listed twice", seg.segment_id.hyphenated()), s.end()};
      return false;
    }
    out.segments.push_back(std::move(seg));
  }
  if (const JsonValue* s = r->get(1); s && !read_settings(*s, out.index_settings, e)) return false;
  const JsonValue* schema = r->require(2, e);
  if (schema == nullptr) return false;
  auto sc = Schema::from_json(*schema, e);
  if (!sc) return false;
  out.schema = std::move(*sc);
  const JsonValue* op = r->require(3, e);
  if (op == nullptr || !read_u64(*op, out.opstamp, e)) return false;
  // Follows the same rule as the deletes of a segment: the array form must give this member, with
  // null for none, while the object form may leave it out.
  const JsonValue* payload = r->is_array() ? r->require(4, e) : r->get(4);
  if (r->is_array() && payload == nullptr) return false;
  if (payload != nullptr && !payload->is_null()) {
    std::string text;
    if (!json_read_string(*payload, text, e)) return false;
    out.payload = std::move(text);
  }
  return true;
}

}  // namespace

Result<UntrackedIndexMeta> deserialize_index_meta(std::string_view bytes) {
  // Checked ahead of the parser so that bytes which are not text get their own error, without
  // quoting the content as the error below does.
  if (!is_valid_utf8(bytes)) {
    SKARVEL_LOG(Error, "skarvel::index::index", "Meta data is not valid utf8.");
    return SkarvelError(DataCorruption::in_file(std::string(kMetaFileName), "Meta file does not contain valid utf8 file."));
  }
  JsonError e;
  UntrackedIndexMeta meta;
  auto v = parse_json(bytes, e);
  // read_meta runs only if parsing succeeded. Both report through the same `e`, so one error path
  // serves them.
  if (!v || !read_meta(*v, meta, e)) {
    return SkarvelError(DataCorruption::in_file(
        std::string(kMetaFileName),
        fmt::format("Meta file cannot be deserialized. {}. Content: {}", e.structural(), debug_quote(bytes))));
  }
  return meta;
}

Result<IndexMeta> load_metas_from_bytes(std::string_view bytes, const SegmentMetaInventory& inventory) {
  SKARVEL_ASSIGN_OR_RETURN(UntrackedIndexMeta meta, deserialize_index_meta(bytes));
  // Segments are registered after the whole file has been read, so a damaged file adds nothing to
  // the inventory.
  return meta.track(inventory);
}

Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory) {
  SKARVEL_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, directory.atomic_read(kMetaFileName));
  return load_metas_from_bytes({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, inventory);
}

Result<void> save_metas(const IndexMeta& meta, const Directory& directory) {
  constexpr std::string_view kTarget = "skarvel::indexer::segment_updater";
  SKARVEL_LOG(Info, kTarget, "save metas");
  const std::string bytes = serialize_index_meta(meta);
  // Syncs the directory before the meta file is replaced, so that entries of files created earlier
  // are durable before a meta that may name them. An error here leaves the old meta file in place.
  SKARVEL_TRY(directory.sync_directory());
  // Readers see either the old content or the new one. If the sync after this fails, the caller
  // gets an error although the new meta file may already be in place.
  SKARVEL_TRY(directory.atomic_write(kMetaFileName,
                                     {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  // Without this sync a crash after the commit could bring back the previous
  // meta file, and with it the segments the commit's collection then deletes.
  SKARVEL_TRY(directory.sync_directory());
  SKARVEL_LOG(Debug, kTarget, "Saved metas Ok({})", debug_quote(serialize_index_meta(meta)));
  return {};
}

Result<void> save_new_metas(const Schema& schema, const IndexSettings& settings, const Directory& directory) {
  // The first meta of an index has a schema and settings but no segments and no payload.
  IndexMeta meta = IndexMeta::for_schema(schema);
  meta.index_settings = settings;
  return save_metas(meta, directory);
}

}  // namespace skarvel
