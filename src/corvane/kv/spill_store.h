// KvSpillStore: the lossless f32 disk tier of the local tiered connector,
// one file per chunk in a private directory removed when the store drops.
//
// File: "CVKV0001", then tokens, num_layers, num_kv_heads, head_dim (u64
// little-endian), a dtype byte (0 = f32), then per layer the key block and
// the value block (f32 little-endian, heads x tokens x head_dim each).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "corvane/kv/connector.h"

namespace corvane::kv {

class KvSpillStore {
 public:
  // Creates the base directory (with parents) and a new private spill
  // directory inside it.
  static tl::expected<KvSpillStore, std::string> create(const std::filesystem::path& base);

  KvSpillStore(KvSpillStore&& other) noexcept;
  KvSpillStore& operator=(KvSpillStore&&) = delete;
  KvSpillStore(const KvSpillStore&) = delete;
  ~KvSpillStore();

  tl::expected<void, std::string> store(const ChunkRequest& request, const KvPayload& payload);
  tl::expected<KvPayload, std::string> load(const ChunkRequest& request) const;
  void remove(const ChunkRequest& request);
  uint64_t stored_count() const { return stored_count_; }

  const std::filesystem::path& directory() const { return directory_; }
  // The file of a stored request (for inspection).
  std::optional<std::filesystem::path> path_of(const ChunkRequest& request) const;

 private:
  struct Entry {
    std::filesystem::path path;
    // Size and checksum of the last complete write; a file that does not
    // match them is never read back as KV data.
    std::optional<std::pair<uint64_t, uint64_t>> written;
    // Its layer count: layers of empty blocks take no bytes in the file, so
    // only this bounds the layers a damaged header may ask for.
    uint64_t layers = 0;
  };

  explicit KvSpillStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::filesystem::path directory_;
  std::unordered_map<ChunkRequest, Entry, ChunkRequestHash> index_;
  uint64_t next_file_ = 0;
  uint64_t stored_count_ = 0;
};

}  // namespace corvane::kv
