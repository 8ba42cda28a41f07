// What the load driver measures in its own process beside the relay: the
// write counter of the disk under a data directory, and the CPU cost of each
// stage of storing an event, measured alone on one core.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "event/event.h"

namespace kavro::load {

// ---- the disk's write counter (here, so that tests need no more than the header) ----

// The stat file of the block device `dev` under the sysfs root `sys`: the
// entry /sys/dev/block/MAJ:MIN, or the whole disk when that entry is a
// partition (it holds a "partition" file). An error saying why when there is
// none (a tmpfs or overlay device has no entry; no /sys at all).
inline Result<std::string> block_stat_file(dev_t dev, const std::string& sys = "/sys") {
  namespace fs = std::filesystem;
  const std::string number = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  const fs::path entry = fs::path(sys) / "dev" / "block" / number;
  std::error_code ec;
  fs::path device = fs::canonical(entry, ec);
  if (ec) return Error("no block device " + number + " in " + entry.parent_path().string() + ": " + ec.message());
  // A partition's directory sits inside its disk's.
  if (fs::exists(device / "partition", ec)) device = device.parent_path();
  const fs::path stat = device / "stat";
  if (!fs::is_regular_file(stat, ec)) return Error(device.string() + " has no stat file");
  return stat.string();
}

// The same for the device `path` lives on (its st_dev).
inline Result<std::string> block_stat_file_of(const std::string& path, const std::string& sys = "/sys") {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("couldn't stat " + path + ": " + std::strerror(errno));
  return block_stat_file(st.st_dev, sys);
}

// Field 7 of a block device's stat text (sectors written, 512 bytes each);
// none when the text doesn't start with seven unsigned numbers.
inline std::optional<uint64_t> sectors_written(std::string_view text) {
  uint64_t value = 0;
  size_t at = 0;
  for (int field = 1; field <= 7; ++field) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const char* begin = text.data() + at;
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    at += static_cast<size_t>(end - begin);
    if (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n') return std::nullopt;
  }
  return value;
}

// After a sync(): the bytes the device has written since boot, from its stat file.
inline Result<uint64_t> bytes_written_after_sync(const std::string& stat_file) {
  ::sync();
  std::ifstream f(stat_file);
  std::stringstream text;
  text << f.rdbuf();
  if (!f) return Error("couldn't read " + stat_file);
  const auto sectors = sectors_written(text.str());
  if (!sectors) return Error(stat_file + " doesn't read as a block device's stat");
  return *sectors * 512;
}

// ---- the stages of storing an event ----

// CPU microseconds per event of each stage.
struct StageCosts {
  size_t events = 0;
  size_t batch = 0;           // the writer's batch size
  double check_us = NAN;      // Event::check (the id recomputed) and the signature checked alone
  double analysis_us = NAN;   // analyze_record: the analysis word and the record's encoding
  double encode_us = NAN;     // Record::encode alone, with no analysis (part of analysis_us)
  double writer_us = NAN;     // the writer's cost, index entries included, at `batch` events a transaction
  double sum_us() const { return check_us + analysis_us + writer_us; }
};

// Measures each stage over `events` (which must pass the checks) with this
// thread, and the writer threads it starts, held to one of the CPUs it may
// run on; the affinity is restored after. The writer writes into a scratch
// store under `scratch_dir` (created, then removed) in batches of exactly
// `batch` events, each batch queued while the writer is held so that it takes
// them as one.
Result<StageCosts> measure_stages(const std::vector<Event>& events, size_t batch, const std::string& scratch_dir);

}  // namespace kavro::load
