// The small value classes of the runtime half: NodeArg, ModelMetadata and
// Outputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/ir/shape.h"
#include "velk/py/object.h"

namespace velk {

struct NodeArgData {
  std::string name;
  ostrel::ir::DataType dtype = ostrel::ir::DataType::Float32;
  std::vector<ostrel::ir::Dim> shape;
  bool sequence = false;
};

struct ModelMetadataData {
  std::string producer_name;
  std::string graph_name;
  std::string domain;
  std::string description;
  std::vector<std::pair<std::string, std::string>> custom_metadata;
  int64_t version = 0;
};

// One selected output: its name, and the element type and shape of its
// tensor for the representation.
struct OutputsData {
  std::vector<std::string> names;
  std::vector<py::PyRef> values;
  std::vector<ostrel::ir::DataType> dtypes;
  std::vector<std::vector<uint64_t>> shapes;
};

py::PyResult<PyTypeObject*> node_arg_type();
py::PyResult<PyTypeObject*> model_metadata_type();
py::PyResult<PyTypeObject*> outputs_type();

py::PyResult<py::PyRef> make_node_arg(NodeArgData data);
py::PyResult<py::PyRef> make_model_metadata(ModelMetadataData data);
py::PyResult<py::PyRef> make_outputs(OutputsData data);

}  // namespace velk
