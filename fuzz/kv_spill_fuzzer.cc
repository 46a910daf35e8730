// A KV connector spill file damaged on disk between its write and its read
// back: the store writes a chunk, the file is replaced, and the load must be
// a miss (an error with a message) or the very payload that was written;
// never wrong KV data, a crash, a hang or memory out of proportion to the
// file. The first byte picks the damage: the whole file replaced by the
// input, the written header followed by the input, or the written file
// with the input XORed over it from an offset the second byte gives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "corvane/kv/spill_store.h"
#include "fuzz_bounds.h"

namespace {

namespace kv = corvane::kv;

constexpr std::size_t kHeaderBytes = 8 + 4 * 8 + 1;

kv::KvPayload payload() {
  kv::KvPayload p{{}, 3, 2, 2, 4};
  for (std::uint64_t l = 0; l < p.num_layers; ++l) {
    kv::LayerKv layer;
    for (std::uint64_t i = 0; i < p.tokens * p.num_kv_heads * p.head_dim; ++i) {
      layer.key.push_back(static_cast<float>(l * 1000 + i));
      layer.value.push_back(-static_cast<float>(l * 1000 + i) - 0.5f);
    }
    p.layers.push_back(std::move(layer));
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static kv::KvSpillStore store = [] {
    auto s = kv::KvSpillStore::create(fuzz::scratch_dir());
    if (!s) std::abort();
    return std::move(*s);
  }();
  static const kv::KvPayload written = payload();
  const kv::ChunkRequest request{"m", kv::IsolationDomain::session_id(1), 0, 2, 0x1234, 0, 3};
  if (!store.store(request, written)) std::abort();
  const std::filesystem::path file = *store.path_of(request);
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  std::vector<std::uint8_t> damaged;
  switch (data[0] % 3) {
    case 0:
      damaged.assign(input.begin(), input.end());
      break;
    case 1:
      damaged = fuzz::read_file(file);
      damaged.resize(kHeaderBytes);
      damaged.insert(damaged.end(), input.begin(), input.end());
      break;
    default:
      damaged = fuzz::read_file(file);
      for (std::size_t i = 0; i < input.size() && data[1] + i < damaged.size(); ++i) damaged[data[1] + i] ^= input[i];
      break;
  }
  fuzz::write_file(file, damaged);
  fuzz::AllocationBound bound(size, 64, fuzz::kMiB);
  auto loaded = store.load(request);
  if (loaded && *loaded != written) {
    std::fputs("==fuzz bound== a damaged spill file was read back as different KV data\n", stderr);
    std::abort();
  }
  fuzz::require_message(loaded.has_value(), loaded ? std::string() : loaded.error());
  return 0;
}
