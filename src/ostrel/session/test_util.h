// Test helpers: small graphs built through the IR, and the models the
// Python generator writes.
#pragma once

#include "testing/scoped_env.h"
#include "testing/fixtures.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <unistd.h>

#include <utility>
#include <vector>

#include "ostrel/ir/graph.h"

namespace ostrel::session::testing {

// A graph under construction, with named values and opset 17 imported.
class GraphBuilder {
 public:
  GraphBuilder() { g.opset_imports[""] = 17; }

  // Adds a value whose extents are all static, then names it through value_mut. The value is
  // registered as neither graph input, output nor initializer, so it also serves for intermediate
  // results. Empty dims give a rank-0 value.
  ir::ValueId value(const std::string& name, std::vector<uint64_t> dims,
                    ir::DataType dtype = ir::DataType::Float32) {
    ir::Shape shape;
    for (uint64_t d : dims) shape.push_back(ir::Dim::Static(d));
    ir::ValueId id = g.add_value(dtype, std::span<const ir::Dim>(shape));
    g.value_mut(id).name = name;
    return id;
  }
  ir::ValueId input(const std::string& name, std::vector<uint64_t> dims,
                    ir::DataType dtype = ir::DataType::Float32) {
    ir::ValueId id = value(name, std::move(dims), dtype);
    g.add_graph_input(id);
    return id;
  }
  // A Float32 initializer filled with 0, 1, 2, ... (or the given floats).
  ir::ValueId weight(const std::string& name, std::vector<uint64_t> dims, std::vector<float> data = {},
                     ir::DataType dtype = ir::DataType::Float32) {
    ir::ValueId id = value(name, dims, dtype);
    // The product starts at 1, so empty dims (a scalar) get one element; dims {2, 3} get six,
    // filled with 0 to 5, and a zero extent gets none. Data passed in is used as it is, so its
    // length has to match the dims already.
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    if (data.empty())
      for (uint64_t i = 0; i < count; ++i) data.push_back(static_cast<float>(i));
    ir::TensorData t;
    t.dtype = dtype;
    t.dims = dims;
    t.data.resize(data.size() * sizeof(float));
    std::memcpy(t.data.data(), data.data(), t.data.size());
    g.set_initializer(id, ir::InitializerData::Inline{std::move(t)});
    return id;
  }
  // An input of std::nullopt leaves that position empty, as for an omitted optional input, and
  // later inputs keep their index. The values have to be created first, since the node refers to
  // them by id.
  ir::NodeId node(const std::string& op, std::vector<std::optional<ir::ValueId>> inputs,
                  std::vector<ir::ValueId> outputs, std::string domain = "", std::string name = "") {
    ir::Node n;
    n.op_type = op;
    n.domain = std::move(domain);
    n.name = std::move(name);
    n.inputs = std::move(inputs);
    n.outputs = std::move(outputs);
    return g.add_node(std::move(n));
  }
  void output(ir::ValueId id) { g.add_graph_output(id); }

  ir::Graph g;
};

// The models written by testdata_gen.py, generated once per test process.
inline const velk::testing::FixtureRun& generated_models() {
  // Declared before `run` because the generator needs the path, and because statics are destroyed
  // in reverse order, so the directory object outlives the result. Both are initialised on the
  // first call, and later calls return the same run.
  static velk::testing::TempDir dir("ostrel_session_models");
  static const velk::testing::FixtureRun run =
      velk::testing::run_fixture_generator("src/ostrel/session/testdata_gen.py", dir.path());
  return run;
}

using ScopedEnv = velk::testing::ScopedEnv;

}  // namespace ostrel::session::testing
