// Writes an FST in one pass from keys given in strictly increasing byte
// order, each with a u64 value. Nodes go out as soon as no later key can
// change them; identical suffixes are shared through the Registry's bounded
// cache, so the result is minimal up to the cache's reach. Only the nodes on
// the path of the last key stay in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/byte_sink.h"
#include "skarvel-common/error.h"
#include "skarvel-fst/raw/node.h"
#include "skarvel-fst/raw/registry.h"

namespace skarvel::fst {

class FstBuilder {
 public:
  // Builds into memory: finish() hands the bytes back.
  FstBuilder();
  // Builds into `sink`, which must outlive the builder; finish() flushes it.
  explicit FstBuilder(ByteSink& sink);
  FstBuilder(FstBuilder&&) = default;
  FstBuilder& operator=(FstBuilder&&) = default;

  // Adds a key. A key equal to or below the previous one is refused
  // (IoError InvalidInput) and changes nothing; the writer's errors end the
  // build.
  Result<void> insert(std::string_view key, uint64_t value);

  // Writes the remaining nodes and the footer. Returns the whole FST when
  // built into memory, nothing when built into a sink. The builder is spent.
  Result<std::vector<uint8_t>> finish();

  uint64_t len() const { return num_keys_; }
  // Bytes written so far, the header included: the address of the next byte.
  uint64_t bytes_written() const { return flushed_ + buf_.size(); }

 private:
  struct Entry {
    BuilderNode node;
    bool has_last = false;  // the pending transition toward the next entry
    uint8_t last_input = 0;
    uint64_t last_output = 0;
  };

  void write_header();
  Result<uint64_t> compile(const BuilderNode& node);
  Result<void> compile_from(size_t depth);
  // The length of the prefix `key` shares with the last key's path, moving
  // the outputs on it so that each holds the common minimum; returns the
  // part of `value` left for the suffix in `out`.
  size_t find_common_prefix_and_set_output(std::string_view key, uint64_t& out);
  void add_suffix(std::string_view suffix, uint64_t out);
  Result<void> drain(bool all);

  ByteSink* sink_ = nullptr;  // none when building into memory
  std::vector<uint8_t> buf_;  // written, not yet handed to the sink
  uint64_t flushed_ = 0;      // bytes handed to the sink
  std::vector<Entry> stack_;  // entry d is the node after d bytes of the last key
  Registry registry_;
  std::string last_key_;
  bool has_last_key_ = false;
  uint64_t last_address_ = kNoAddress;  // of the node written last
  uint64_t num_keys_ = 0;
};

}  // namespace skarvel::fst
