// Structure scan against a full load on a ~512 MB model: 64 initializers of
// 8 MB each, once in an external-data file beside the model and once inline
// in the model file. Prints the best time of each over the rounds and the
// ratio (full load / scan). Usage: model_scan_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/loader/model_scan.h"
#include "ostrel/loader/pipeline.h"
#include "ostrel/onnx/encode.h"

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTensors = 64;
constexpr std::int64_t kRows = 1024;
constexpr std::int64_t kCols = 2048;
// 1024 x 2048 x 4 bytes = 8,388,608, or 8 MiB; 64 of these make 512 MiB.
constexpr std::size_t kTensorBytes = kRows * kCols * sizeof(float);

// Builds a chain of 64 Add nodes, x + w0 -> t0, t0 + w1 -> t1 and so on up to y. The graph is the
// same in both forms; only where the initializers keep their bytes differs.
onnx::ModelProto make_model(bool external) {
  onnx::ModelProto m;
  m.ir_version = 10;
  m.opset_import = {{"", 18}};
  auto& g = m.graph.emplace();
  g.name = "scan_bench";
  auto typed = [](const std::string& name) {
    onnx::ValueInfoProto v;
    v.name = name;
    auto& t = v.type.emplace().value.emplace<onnx::TypeProto::Tensor>();
    t.elem_type = onnx::TensorProto::FLOAT;
    t.shape.emplace().dim = {{std::int64_t{kRows}, ""}, {std::int64_t{kCols}, ""}};
    return v;
  };
  g.input = {typed("x")};
  std::string prev = "x";
  for (int i = 0; i < kTensors; ++i) {
    const std::string w = "w" + std::to_string(i);
    // The last node (i = 63) writes the graph output y; the others write an intermediate that
    // becomes the next node's input through prev.
    const std::string out = i + 1 == kTensors ? "y" : "t" + std::to_string(i);
    auto& n = g.node.emplace_back();
    n.op_type = "Add";
    n.name = "add" + std::to_string(i);
    n.input = {prev, w};
    n.output = {out};
    prev = out;
    auto& t = g.initializer.emplace_back();
    t.name = w;
    t.data_type = onnx::TensorProto::FLOAT;
    t.dims = {kRows, kCols};
    if (external) {
      t.data_location = onnx::TensorProto::EXTERNAL;
      // ONNX stores these entries as strings and resolves the location against the model's
      // directory. Offsets assume the tensors lie back to back in index order, as main writes
      // them: w3 starts at 3 x 8,388,608 = 25,165,824.
      t.external_data = {{"location", "weights.bin"},
                         {"offset", std::to_string(i * kTensorBytes)},
                         {"length", std::to_string(kTensorBytes)}};
    } else {
      // Fills the tensor with its index as the byte value, the same content that main puts in
      // weights.bin.
      t.raw_data.assign(kTensorBytes, static_cast<std::uint8_t>(i));
    }
  }
  g.output = {typed("y")};
  return m;
}

void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

template <typename F>
double best_ms(int rounds, F&& f) {
  // Stays the result if rounds is 0, as f then never runs.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

void run(const char* label, const std::string& path, int rounds) {
  const double scan = best_ms(rounds, [&] {
    auto s = loader::scan_model_file(path);
    // Checking the node count makes sure the scan really delivered the graph; a failure aborts, so
    // no figure is printed for it. The result is released inside the timed call, as is the full
    // load's below.
    if (!s || s->graph->node.size() != kTensors) std::abort();
  });
  const double full = best_ms(rounds, [&] {
    auto l = loader::load_model_from_path(path);
    if (!l) {
      std::fprintf(stderr, "load failed: %s\n", l.error().message().c_str());
      std::abort();
    }
  });
  std::printf("%-32s scan %9.3f ms   full load %9.3f ms   full/scan %8.1fx\n", label, scan, full, full / scan);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  // The process id keeps simultaneous runs out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("velk_scan_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner scope closes the stream, and so flushes the weights, before a model that refers to
    // them is read.
    std::ofstream weights(dir / "weights.bin", std::ios::binary);
    std::vector<char> block(kTensorBytes);
    for (int i = 0; i < kTensors; ++i) {
      std::fill(block.begin(), block.end(), static_cast<char>(i));
      weights.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  write(dir / "external.onnx", onnx::encode_linked_model(make_model(true)));
  // The model and its encoding each hold about 512 MiB here, and both are freed at the end of the
  // statement, before the timing starts.
  write(dir / "inline.onnx", onnx::encode_linked_model(make_model(false)));
  std::printf("model: %d initializers x %zu MB = %zu MB\n", kTensors, kTensorBytes >> 20,
              (kTensors * kTensorBytes) >> 20);
  run("external data (weights.bin)", (dir / "external.onnx").string(), rounds);
  run("inline raw_data", (dir / "inline.onnx").string(), rounds);
  // Both runs read from this directory, so it goes last; it holds about 1 GiB.
  fs::remove_all(dir);
  return 0;
}
