// The checkpoint's side of the environments holder: pinning a snapshot of
// both environments, syncing them, and what they use of their maps.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lmdb/lmdb.h"
#include "base/endian.h"

namespace kavro {

namespace {

constexpr uint32_t kMetaMagic = 0xBEEFC0DE;
constexpr size_t kMagicAt = 16;
constexpr size_t kTxnIdAt = 144;
constexpr size_t kMetaMinSize = 152;

}  // namespace

std::optional<uint64_t> newest_meta_txn(std::string_view pages, uint64_t page_size) {
  if (page_size == 0) return std::nullopt;
  std::optional<uint64_t> newest;
  for (size_t at = 0; at < pages.size(); at += page_size) {
    std::string_view page = pages.substr(at, page_size);
    if (page.size() < kMetaMinSize) continue;
    if (load_u32le(page.data() + kMagicAt) != kMetaMagic) continue;
    uint64_t txn = load_u64le(page.data() + kTxnIdAt);
    if (!newest || txn > *newest) newest = txn;
  }
  return newest;
}

Result<CheckpointSnapshot> Environments::snapshot() {
  // Read-only transactions on both environments of one list.
  auto txn = begin(MDB_RDONLY);
  if (!txn) return txn.error().to_error();
  EnvListPtr list = txn->envs();
  CheckpointSnapshot snap;
  size_t n = list->size() < 2 ? list->size() : 2;
  for (size_t i = 0; i < n; ++i) {
    MDB_env* env = (*list)[i]->handle();
    MDB_stat st;
    if (int rc = mdb_env_stat(env, &st); rc != 0) return LmdbError{rc}.to_error();
    CheckpointSnapshotEntry e;
    e.page_size = st.ms_psize;
    e.txn_id = mdb_txn_id(txn->raw(i));
    mdb_filehandle_t fd;
    if (int rc = mdb_env_get_fd(env, &fd); rc != 0) return LmdbError{rc}.to_error();
    e.meta_pages.resize(2 * e.page_size);
    ssize_t got = pread(fd, e.meta_pages.data(), e.meta_pages.size(), 0);
    if (got < 0) return LmdbError{errno}.to_error();
    if (static_cast<size_t>(got) != e.meta_pages.size()) return LmdbError{EIO}.to_error();
    snap.entries.push_back(std::move(e));
  }
  {
    MutexLock lock(snap_mu_);
    // A checkpoint begun earlier never reached the disk: its reads end here.
    pinned_.reset();
    pinned_.emplace(Snapshot{list, std::move(*txn)});
  }
  // A commit between the read transaction and the read of the pages shows as
  // a newer meta page; the copy would not match the pinned pages.
  for (const auto& e : snap.entries) {
    auto newest = newest_meta_txn(e.meta_pages, e.page_size);
    if (!newest || *newest != e.txn_id) return Error("the store was written to as its checkpoint began");
  }
  return snap;
}

Status Environments::checkpoint(const CheckpointSnapshot& snapshot, CheckpointWriter& writer) {
  EnvListPtr list = load_list();
  for (size_t i = list->size(); i-- > 0;)
    if (int rc = mdb_env_sync((*list)[i]->handle(), 1); rc != 0) return LmdbError{rc}.to_error();
  if (auto st = writer.write(snapshot); !st) return st;
  promote_snapshot();
  return {};
}

void Environments::promote_snapshot() {
  MutexLock lock(snap_mu_);
  if (!pinned_) return;
  std::optional<Snapshot> taken = std::move(pinned_);
  pinned_.reset();
  held_.reset();
  held_ = std::move(taken);
}

LmdbResult<EnvUsage> Environments::usage(uint64_t index) const {
  EnvListPtr list = load_list();
  if (index >= list->size()) invariant_failed("an environment index past the list's end");
  MDB_env* env = (*list)[index]->handle();
  MDB_envinfo info;
  if (int rc = mdb_env_info(env, &info); rc != 0) return LmdbError{rc};
  MDB_stat st;
  if (int rc = mdb_env_stat(env, &st); rc != 0) return LmdbError{rc};
  return EnvUsage{static_cast<uint64_t>(info.me_mapsize),
                  (static_cast<uint64_t>(info.me_last_pgno) + 1) * static_cast<uint64_t>(st.ms_psize)};
}

}  // namespace kavro
