// A directory's files page by page, and what a crash of the machine may leave
// of them. Between two syncs the page cache writes dirty pages back in any
// order, so after a crash each 4 KiB page of a file holds what it held at the
// last sync or what was written since; a file's length is the old or the new
// one; a file made since may be there, missing, or there with some of its
// pages. Pages are whole: a write torn inside a page is not modelled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

namespace kavro::test {

inline constexpr uint64_t kImagePage = 4096;

struct FileImage {
  uint64_t size = 0;
  uint64_t inode = 0;
  // The pages that hold a non-zero byte, each kImagePage bytes (zero past the
  // end of the file); every other page reads as zeros.
  std::map<uint64_t, std::string> pages;
};

// Relative path (as "bodies/data.mdb") to its file.
using DirImage = std::map<std::string, FileImage>;

// The file's bytes.
std::string bytes_of(const FileImage& file);

// The regular files below `dir`. A file that goes away while it is read is
// left out.
DirImage capture_dir(const std::filesystem::path& dir);

// Makes `dir` hold exactly the image. Files it has keep their inodes, as the
// checkpoint ties itself to them; the others are removed or made.
void write_dir(const DirImage& image, const std::filesystem::path& dir);

// What the crash did, for the test's summary line.
struct CrashCounts {
  uint64_t pages_changed = 0;  // pages that differ between the two states
  uint64_t pages_new = 0;      // of those, pages that kept what was written since
  uint64_t files_odd = 0;      // files made, replaced or removed since: taken old, new, partly or not at all
};

// One crash's image between `synced` (the files as a sync left them) and
// `later` (as they stood when the machine went down). `renamed_whole` names
// the files their writer syncs before renaming them into place: each is the
// old file or the new one, never a mixture.
DirImage crashed_image(const DirImage& synced, const DirImage& later, const std::set<std::string>& renamed_whole,
                       std::mt19937_64& rng, CrashCounts& counts);

}  // namespace kavro::test
