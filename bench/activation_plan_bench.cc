// The activation memory planner: its time on a 10,000-node graph, and, for a
// model given on the command line (static input shapes), the planned peak
// bytes of one run against one buffer per value.
//
//   build/bench/activation_plan_bench [model.onnx]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "ostrel/memory/activation_plan.h"
#include "ostrel/session/run/run.h"
#include "ostrel/session/session_builder.h"

namespace {

using ostrel::ir::DataType;
using ostrel::ir::ValueId;
namespace memory = ostrel::memory;

// Residual blocks of an encoder's shape: each step reads the previous value
// and, now and then, one from up to 40 steps back (skip connections); one
// output in eight is a view of the node's first input.
void time_planner() {
  constexpr int kNodes = 10000;
  ostrel::ir::Graph g;
  memory::ShapeTable shapes;
  memory::DTypeTable types;
  memory::ViewEdges views;
  // The fixed seed gives the same graph on every run, so times and byte counts can be compared
  // between builds.
  std::mt19937_64 rng(7);
  // Adds a value with no dimensions in the graph itself; its shape and type go into the side
  // tables handed to the planner. About one value in four is 1 x 128 x 1536 floats (786,432
  // bytes), the others a quarter of that.
  auto add = [&] {
    ValueId v = g.add_value(DataType::Float32, std::span<const ostrel::ir::Dim>{});
    shapes[v] = {1, 128, rng() % 4 == 0 ? 1536u : 384u};
    types[v] = DataType::Float32;
    return v;
  };
  std::vector<ValueId> vals{add()};
  g.add_graph_input(vals[0]);
  for (int i = 0; i < kNodes; ++i) {
    ostrel::ir::Node n;
    n.op_type = "Op";
    n.inputs.emplace_back(vals.back());
    // The distance back is clamped to the values that exist: with one value it is 0 and picks
    // index 0. A distance of 0 repeats the node's first input.
    if (rng() % 3 == 0) n.inputs.emplace_back(vals[vals.size() - 1 - std::min<size_t>(rng() % 40, vals.size() - 1)]);
    ValueId out = add();
    // Read from n.inputs before the node is moved into the graph below.
    if (rng() % 8 == 0) views[out] = *n.inputs[0];
    n.outputs.push_back(out);
    vals.push_back(out);
    g.add_node(std::move(n));
  }
  g.add_graph_output(vals.back());

  std::vector<double> ms;
  memory::ActivationMemoryPlan plan;
  for (int round = 0; round < 9; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto outcome = memory::plan_activation_memory(g, views, {}, shapes, types, false);
    // The clock stops before the result is unpacked, so copying the plan is not counted.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    plan = std::get<memory::ActivationMemoryPlan>(outcome);
  }
  std::sort(ms.begin(), ms.end());
  // Nine sorted rounds put the median at index 4 and the minimum at index 0.
  fmt::print("planner, {} nodes: median {:.2f} ms (min {:.2f}); {} slots, peak {} bytes, naive {} bytes\n", kNodes,
             ms[ms.size() / 2], ms[0], plan.num_slots, plan.peak_bytes, plan.naive_bytes);
}

// Runs the model once on constant inputs, then prints the figures held by the session's executor.
// Returns 1 with a message on stderr if loading, building an input or running fails.
int plan_model(const char* path) {
  auto session = ostrel::session::load_session(ostrel::session::SessionBuilder().model_path(path));
  if (!session) {
    fmt::print(stderr, "{}\n", session.error().message());
    return 1;
  }
  std::vector<ostrel::session::Tensor> tensors;
  tensors.reserve(session->inputs.size());
  for (const auto& in : session->inputs) {
    std::vector<uint64_t> dims;
    // A dimension without a static extent becomes 1. An input with no dimensions at all gets one
    // element, as the product below starts at 1.
    for (const auto& d : in.dims) dims.push_back(d.static_extent().value_or(1));
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    std::vector<uint8_t> bytes;
    if (in.dtype == DataType::Int64) {
      std::vector<int64_t> ones(n, 1);
      bytes.assign(reinterpret_cast<uint8_t*>(ones.data()), reinterpret_cast<uint8_t*>(ones.data() + n));
    } else {
      std::vector<float> v(n, 0.1f);
      bytes.assign(reinterpret_cast<uint8_t*>(v.data()), reinterpret_cast<uint8_t*>(v.data() + n));
    }
    auto t = ostrel::session::Tensor::from_host_data(in.dtype, dims, bytes);
    if (!t) {
      fmt::print(stderr, "{}\n", t.error().message());
      return 1;
    }
    tensors.push_back(std::move(*t));
  }
  std::vector<ostrel::session::RunInput> inputs;
  // Pointers into tensors are taken only once it is fully built, and it must outlive the run.
  for (size_t i = 0; i < tensors.size(); ++i) inputs.push_back({session->inputs[i].name, &tensors[i]});
  auto out = ostrel::session::run_session(*session, inputs);
  if (!out) {
    fmt::print(stderr, "{}\n", out.error().message());
    return 1;
  }
  const auto& s = session->executor->activation_plan;
  // savings_ratio is a fraction, so 0.25 prints as 25.0%.
  fmt::print("{}: planned peak {} bytes, one buffer per value {} bytes (saving {:.1f}%), {} slots for {} values, "
             "{} views, complete {}\n",
             path, s.peak_bytes, s.naive_bytes, s.savings_ratio * 100, s.num_slots, s.assignments, s.view_edges,
             s.complete);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VELK_ACTIVATION_MEMORY_PLAN", "1", 1);
  time_planner();
  // The synthetic timing runs with or without a model; only plan_model can make the exit status
  // nonzero.
  return argc > 1 ? plan_model(argv[1]) : 0;
}
