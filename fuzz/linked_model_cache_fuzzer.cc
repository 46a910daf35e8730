// A linked-model cache entry of an execution island damaged on disk between
// two loads: the first load publishes the entry, its files are then
// replaced, and the second load must either reuse an entry that still
// verifies or rebuild it, so that the model it hands to ONNX Runtime is the
// linked model's bytes beside the very weight file it was linked with. The
// first byte picks the damage: the model file's bytes replaced by the
// input, the weight link replaced by a file of the input, the model file
// replaced by a link to a file of the input, or the entry directory replaced
// by a file of the input.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "corvane/engine/islands/islands.h"
#include "fuzz_bounds.h"

namespace {

namespace ep = corvane::engine::pipeline;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "==fuzz bound== %s\n", what.c_str());
  std::abort();
}

const ep::LinkedIslandModel& linked() {
  static const ep::LinkedIslandModel model = [] {
    const fs::path root = fuzz::scratch_dir();
    ::setenv("CORVANE_LINKED_MODEL_CACHE", (root / "cache").c_str(), 1);
    const fs::path weights = root / "weights.bin";
    fuzz::write_file(weights, std::vector<std::uint8_t>(64, 7));
    ep::LinkedIslandModel m;
    const std::string text = "linked island model bytes";
    m.model.assign(text.begin(), text.end());
    m.external_initializers.push_back({"weights.bin", fs::canonical(weights), 64});
    return m;
  }();
  return model;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ep::LinkedIslandModel& model = linked();
  auto first = ep::resolve_linked_model_entry(model);
  if (!first) fail("publishing a fresh entry failed: " + first.error().render());
  const fs::path entry = first->parent_path();
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const fs::path planted = fuzz::scratch_dir() / "planted";
  std::error_code ec;
  switch (data[0] % 4) {
    case 0:
      fs::remove(entry / "model.onnx", ec);
      fuzz::write_file(entry / "model.onnx", input);
      break;
    case 1:
      fs::remove(entry / "weights.bin", ec);
      fuzz::write_file(entry / "weights.bin", input);
      break;
    case 2:
      fuzz::write_file(planted, input);
      fs::remove(entry / "model.onnx", ec);
      fs::create_symlink(planted, entry / "model.onnx", ec);
      break;
    default:
      fs::remove_all(entry, ec);
      fuzz::write_file(entry, input);
      break;
  }
  {
    fuzz::AllocationBound bound(size, 4, fuzz::kMiB);
    auto second = ep::resolve_linked_model_entry(model);
    if (!second) fail("a damaged entry was not rebuilt: " + second.error().render());
    if (fuzz::read_file(*second) != model.model) fail("a damaged entry's model was handed out");
    if (!same_file(second->parent_path() / "weights.bin", model.external_initializers[0].source))
      fail("a damaged entry's weight file was handed out");
  }
  return 0;
}
