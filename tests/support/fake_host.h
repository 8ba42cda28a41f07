// A host whose boot id, mount table and file metadata a test sets: reboots,
// ZFS mounts and odd mount lines without the machine having them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/host.h"

namespace kavro {

struct FakeHost : Host {
  std::optional<std::string> boot;
  std::optional<std::string> mounts;
  std::map<std::string, uint64_t> types;
  std::map<std::string, FileBlocks> blocks;

  explicit FakeHost(std::optional<std::string> b = std::nullopt) : boot(std::move(b)) {}
  std::optional<std::string> boot_id() override { return boot; }
  std::optional<std::string> mountinfo() override { return mounts; }
  // Nothing is on ZFS unless the test says so.
  std::optional<uint64_t> fs_type(const std::string& path) override {
    auto it = types.find(path);
    return it == types.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  std::optional<FileBlocks> file_blocks(const std::string& path) override {
    auto it = blocks.find(path);
    return it == blocks.end() ? std::nullopt : std::optional<FileBlocks>(it->second);
  }
};

}  // namespace kavro
