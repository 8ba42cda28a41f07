/*
 * Makes up directory states that a crash could have left, from one capture of what was synced and
 * one taken later. capture_dir turns each file into its size, inode and nonzero pages;
 * crashed_image chooses between old and new by coin, for a page or a whole file; write_dir puts
 * the outcome on disk. A page absent from an image stands for zeros throughout. Names and pages
 * are visited in sorted order, so the same images and the same rng state give the same outcome.
 */
#include "support/crash_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace kavro::test {

namespace {

namespace fs = std::filesystem;

// Reports errno, so it must follow the failed call directly. It aborts the process, and callers
// rely on it not returning.
[[noreturn]] void fail(const std::string& what) {
  ADD_FAILURE() << what << ": " << std::strerror(errno);
  std::abort();
}

bool all_zero(const std::string& page) {
  return page.find_first_not_of('\0') == std::string::npos;
}

// None when the file is gone.
std::optional<FileImage> capture_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A listed file can be removed before it is opened; capture_dir then leaves it out.
    if (errno == ENOENT) return std::nullopt;
    fail("opening " + path.string());
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) fail("stat of " + path.string());
  FileImage f;
  f.size = static_cast<uint64_t>(st.st_size);
  f.inode = static_cast<uint64_t>(st.st_ino);
  const off_t size = st.st_size;
  std::string page(kImagePage, '\0');
  off_t at = 0;
  while (at < size) {
    // The headers file and the deletion filter are mostly holes: skip them.
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      // ENXIO means no data from here to the end. After any other error the rest is read as data,
      // which costs time but loses nothing.
      if (errno == ENXIO) break;
      data = at;
    }
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    // Widens the data range to whole pages. If kImagePage were 4096, data from 5000 to 9000 would
    // give pages 1 and 2, and the search would go on at 12288.
    const uint64_t first = static_cast<uint64_t>(data) / kImagePage;
    const uint64_t end = (static_cast<uint64_t>(hole) + kImagePage - 1) / kImagePage;
    for (uint64_t p = first; p < end; ++p) {
      page.assign(kImagePage, '\0');
      size_t got = 0;
      while (got < kImagePage) {
        ssize_t n = ::pread(fd, page.data() + got, kImagePage - got, static_cast<off_t>(p * kImagePage + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("reading " + path.string());
        // End of file inside a page leaves its tail as zeros.
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      if (!all_zero(page)) f.pages.emplace(p, page);
    }
    at = static_cast<off_t>(end * kImagePage);
  }
  ::close(fd);
  return f;
}

const std::string& page_or_zero(const FileImage& f, uint64_t p) {
  // Static because a reference to it is returned.
  static const std::string zero(kImagePage, '\0');
  auto it = f.pages.find(p);
  return it == f.pages.end() ? zero : it->second;
}

bool coin(std::mt19937_64& rng) { return rng() & 1; }

// The file as the crash left it when its pages were written in place: each
// page that differs is the old or the new one, the length old or new.
FileImage mixed(const FileImage& old_file, const FileImage& new_file, std::mt19937_64& rng, CrashCounts& counts) {
  FileImage out;
  out.inode = new_file.inode;
  // A coin is drawn only when the lengths differ.
  out.size = old_file.size == new_file.size ? new_file.size : coin(rng) ? new_file.size : old_file.size;
  std::set<uint64_t> indexes;
  for (const auto& [p, _] : old_file.pages) indexes.insert(p);
  for (const auto& [p, _] : new_file.pages) indexes.insert(p);
  for (uint64_t p : indexes) {
    // The set is in ascending order, so all later pages lie past the end too.
    if (p * kImagePage >= out.size) break;
    const std::string& o = page_or_zero(old_file, p);
    const std::string& n = page_or_zero(new_file, p);
    const std::string* kept = &o;
    if (o != n) {
      ++counts.pages_changed;
      if (coin(rng)) {
        kept = &n;
        ++counts.pages_new;
      }
    }
    // The kept side may be the one without this page, and zeros are not stored.
    if (!all_zero(*kept)) out.pages.emplace(p, *kept);
  }
  return out;
}

// The regular files below `dir`, relative to it.
std::vector<std::string> list_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (it->is_regular_file(ec2)) out.push_back(fs::relative(it->path(), dir).string());
  }
  // A failed increment also makes the iterator equal to end, so the error has to be checked after
  // the loop. A failed file type query has its own code and just skips the entry.
  if (ec) {
    ADD_FAILURE() << "listing " << dir << ": " << ec.message();
    std::abort();
  }
  return out;
}

}  // namespace

std::string bytes_of(const FileImage& file) {
  std::string out(file.size, '\0');
  for (const auto& [p, bytes] : file.pages) {
    const uint64_t off = p * kImagePage;
    if (off >= file.size) break;
    std::memcpy(out.data() + off, bytes.data(), static_cast<size_t>(std::min<uint64_t>(kImagePage, file.size - off)));
  }
  return out;
}

DirImage capture_dir(const fs::path& dir) {
  DirImage out;
  for (const std::string& rel : list_files(dir))
    if (auto f = capture_file(dir / rel)) out.emplace(rel, std::move(*f));
  return out;
}

void write_dir(const DirImage& image, const fs::path& dir) {
  fs::create_directories(dir);
  // Removes regular files that the image lacks, so that none from an earlier state remain.
  for (const std::string& rel : list_files(dir))
    if (!image.count(rel)) fs::remove(dir / rel);
  for (const auto& [rel, f] : image) {
    const fs::path path = dir / rel;
    fs::create_directories(path.parent_path());
    // Truncating first matters: pages left out of the image would otherwise keep their old bytes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("creating " + path.string());
    for (const auto& [p, bytes] : f.pages) {
      const uint64_t off = p * kImagePage;
      if (off >= f.size) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kImagePage, f.size - off));
      if (::pwrite(fd, bytes.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n))
        fail("writing " + path.string());
    }
    // Writing stops at the last nonzero page, so this gives the file its full length, with zeros
    // after it.
    if (::ftruncate(fd, static_cast<off_t>(f.size)) != 0) fail("sizing " + path.string());
    ::close(fd);
  }
}

DirImage crashed_image(const DirImage& synced, const DirImage& later, const std::set<std::string>& renamed_whole,
                       std::mt19937_64& rng, CrashCounts& counts) {
  DirImage out;
  std::set<std::string> names;
  for (const auto& [rel, _] : synced) names.insert(rel);
  for (const auto& [rel, _] : later) names.insert(rel);
  for (const std::string& rel : names) {
    auto o = synced.find(rel);
    auto n = later.find(rel);
    const bool whole = renamed_whole.count(rel) != 0;
    // The same inode on both sides means the file was written in place, so its pages are mixed one
    // by one.
    if (o != synced.end() && n != later.end() && o->second.inode == n->second.inode) {
      out.emplace(rel, mixed(o->second, n->second, rng, counts));
      continue;
    }
    // Made, replaced or removed since the sync: the directory reached the
    // disk as it was or as it is, so the old file or the new one, and none
    // where one of them is missing.
    ++counts.files_odd;
    const FileImage* was = o != synced.end() ? &o->second : nullptr;
    const FileImage* now = n != later.end() ? &n->second : nullptr;
    // Tails keeps the old state, which for a file made since means no file; heads takes the new
    // one, which for a removed file means none.
    if (!coin(rng)) {
      if (was) out.emplace(rel, *was);
    } else if (now) {
      // A file made since and never synced may have lost any of its pages.
      out.emplace(rel, whole ? *now : mixed(FileImage{now->size, 0, {}}, *now, rng, counts));
    }
  }
  return out;
}

}  // namespace kavro::test
