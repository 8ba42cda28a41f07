// The engine's directory decoders on damaged bytes. The first byte picks
// one: 0 a file footer found and checked, 1 a composite file's table opened
// and its sub-files read, 2 a ".managed.json" loaded. None may crash or read
// past the input, and what opens agrees with the bytes: a footer's body ends
// where its JSON begins, a sub-file lies inside the data before the table,
// and a list that loads saves back to a list that loads the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "skarvel/src/directory/composite_file.h"
#include "skarvel/src/directory/footer.h"
#include "skarvel/src/directory/managed_directory.h"
#include "skarvel/src/directory/mmap_directory.h"

namespace {

using namespace skarvel;

void require(bool ok) {
  if (!ok) std::abort();
}

FileSlice slice_of(const uint8_t* data, size_t size) { return FileSlice(OwnedBytes(std::vector<uint8_t>(data, data + size))); }

void footer(const uint8_t* data, size_t size) {
  const auto r = Footer::split_from_file(slice_of(data, size));
  if (!r.ok()) {
    require(r.error().kind() == SkarvelError::Kind::IoError);
    return;
  }
  const uint32_t json_len = uint32_t{data[size - 8]} | uint32_t{data[size - 7]} << 8 | uint32_t{data[size - 6]} << 16 |
                            uint32_t{data[size - 5]} << 24;
  require(r->second.len() + json_len + 8 == size);
  (void)r->first.check_format_version();
}

void composite(const uint8_t* data, size_t size) {
  const auto f = CompositeFile::open(slice_of(data, size));
  if (!f.ok()) {
    require(f.error().kind() == SkarvelError::Kind::IoError);
    return;
  }
  for (uint32_t field = 0; field < 8; ++field)
    for (uint64_t idx = 0; idx < 2; ++idx)
      if (const auto s = f->open_read_with_idx(field, idx)) require(s->read_bytes().ok() && s->len() <= size);
}

const std::string& scratch() {
  static const std::string dir = [] {
    std::string t = "/tmp/skarvel-footer-fuzz-XXXXXX";
    require(::mkdtemp(t.data()) != nullptr);
    return t;
  }();
  return dir;
}

void managed(const uint8_t* data, size_t size) {
  const std::string path = scratch() + "/.managed.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(scratch())));
  if (!dir.ok()) {
    require(dir.error().kind() == SkarvelError::Kind::DataCorruption);
    return;
  }
  const std::vector<std::string> paths = dir->managed_paths();
  // Saved afresh, the list loads back the same.
  ::unlink(path.c_str());
  auto fresh = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(scratch())));
  require(fresh.ok() && fresh->managed_paths().empty());
  if (!fresh->register_managed_files(paths).ok()) return;  // a path that is not UTF-8 cannot be listed
  std::vector<std::string> kept;
  for (const std::string& p : paths)
    if (is_managed_path(p)) kept.push_back(p);
  if (kept.empty()) return;
  auto again = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(scratch())));
  require(again.ok() && again->managed_paths() == kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: footer(data + 1, size - 1); break;
    case 1: composite(data + 1, size - 1); break;
    default: managed(data + 1, size - 1); break;
  }
  return 0;
}
