#include "ostrel/onnx/decode.h"

#include <string>
#include <utility>
#include <vector>

namespace ostrel::onnx {

// Written out because the type is recursive through GraphProto (and some
// compilers fail on a defaulted comparison there).
bool AttributeProto::operator==(const AttributeProto& o) const {
  return name == o.name && ref_attr_name == o.ref_attr_name && doc_string == o.doc_string && type == o.type &&
         f == o.f && i == o.i && s == o.s && t == o.t && g == o.g && sparse_tensor == o.sparse_tensor &&
         tp == o.tp && floats == o.floats && ints == o.ints && strings == o.strings && tensors == o.tensors &&
         graphs == o.graphs && sparse_tensors == o.sparse_tensors && type_protos == o.type_protos;
}

namespace {

using W = WireType;

// Every merge_field overload reads one field whose key has been read, with
// `budget` the depth budget of the message's own fields. On failure it adds
// (message, field) to the context, except for failures while skipping an
// unknown field, which belong to no field of this message.

template <typename M>
bool merge_message(WireReader& r, W wt, M& msg, int budget);

template <typename M>
bool merge_boxed(WireReader& r, W wt, Boxed<M>& field, int budget) {
  return merge_message(r, wt, field.get_or_insert(), budget);
}

template <typename M>
bool merge_repeated_message(WireReader& r, W wt, std::vector<M>& list, int budget) {
  if (!r.check_wire_type(wt, W::LengthDelimited)) return false;
  return merge_message(r, wt, list.emplace_back(), budget);
}

// A oneof member that is a message: merged into the set member when it is
// already this one, otherwise replacing whatever was set.
template <typename M, typename Variant>
bool merge_oneof_message(WireReader& r, W wt, Variant& choice, int budget) {
  if (!std::holds_alternative<M>(choice)) choice.template emplace<M>();
  return merge_message(r, wt, std::get<M>(choice), budget);
}

bool merge_repeated_string(WireReader& r, W wt, std::vector<std::string>& list) {
  if (!r.check_wire_type(wt, W::LengthDelimited)) return false;
  return r.read_string(wt, list.emplace_back());
}

bool merge_repeated_bytes(WireReader& r, W wt, std::vector<std::string>& list) {
  if (!r.check_wire_type(wt, W::LengthDelimited)) return false;
  return r.read_bytes(wt, list.emplace_back());
}

// The dim_value / dim_param oneof shared by two messages.
bool merge_dim_value(WireReader& r, W wt, std::variant<std::monostate, std::int64_t, std::string>& choice) {
  std::int64_t value = 0;
  if (!r.read_int64(wt, value)) return false;
  choice = value;
  return true;
}

bool merge_dim_param(WireReader& r, W wt, std::variant<std::monostate, std::int64_t, std::string>& choice) {
  if (!std::holds_alternative<std::string>(choice)) choice.emplace<std::string>();
  return r.read_string(wt, std::get<std::string>(choice));
}

bool merge_field(WireReader& r, StringStringEntryProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "key"; ok = r.read_string(wt, m.key); break;
    case 2: name = "value"; ok = r.read_string(wt, m.value); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("StringStringEntryProto", name);
}

bool merge_field(WireReader& r, OperatorSetIdProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "domain"; ok = r.read_string(wt, m.domain); break;
    case 2: name = "version"; ok = r.read_int64(wt, m.version); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("OperatorSetIdProto", name);
}

bool merge_field(WireReader& r, TensorProto::Segment& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "begin"; ok = r.read_int64(wt, m.begin); break;
    case 2: name = "end"; ok = r.read_int64(wt, m.end); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("Segment", name);
}

bool merge_field(WireReader& r, TensorProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "dims"; ok = r.read_repeated_int64(wt, m.dims); break;
    case 2: name = "data_type"; ok = r.read_int32(wt, m.data_type); break;
    case 3: name = "segment"; ok = merge_boxed(r, wt, m.segment, budget); break;
    case 4: name = "float_data"; ok = r.read_repeated_float(wt, m.float_data); break;
    case 5: name = "int32_data"; ok = r.read_repeated_int32(wt, m.int32_data); break;
    case 6: name = "string_data"; ok = merge_repeated_bytes(r, wt, m.string_data); break;
    case 7: name = "int64_data"; ok = r.read_repeated_int64(wt, m.int64_data); break;
    case 8: name = "name"; ok = r.read_string(wt, m.name); break;
    case 9: name = "raw_data"; ok = r.read_bytes(wt, m.raw_data); break;
    case 10: name = "double_data"; ok = r.read_repeated_double(wt, m.double_data); break;
    case 11: name = "uint64_data"; ok = r.read_repeated_uint64(wt, m.uint64_data); break;
    case 12: name = "doc_string"; ok = r.read_string(wt, m.doc_string); break;
    case 13: name = "external_data"; ok = merge_repeated_message(r, wt, m.external_data, budget); break;
    case 14: name = "data_location"; ok = r.read_int32(wt, m.data_location); break;
    case 16: name = "metadata_props"; ok = merge_repeated_message(r, wt, m.metadata_props, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("TensorProto", name);
}

bool merge_field(WireReader& r, SparseTensorProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "values"; ok = merge_boxed(r, wt, m.values, budget); break;
    case 2: name = "indices"; ok = merge_boxed(r, wt, m.indices, budget); break;
    case 3: name = "dims"; ok = r.read_repeated_int64(wt, m.dims); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("SparseTensorProto", name);
}

bool merge_field(WireReader& r, TensorShapeProto::Dimension& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "value"; ok = merge_dim_value(r, wt, m.value); break;
    case 2: name = "value"; ok = merge_dim_param(r, wt, m.value); break;
    case 3: name = "denotation"; ok = r.read_string(wt, m.denotation); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("Dimension", name);
}

bool merge_field(WireReader& r, TensorShapeProto& m, std::uint32_t field, W wt, int budget) {
  if (field != 1) return r.skip_field(field, wt, budget);
  return merge_repeated_message(r, wt, m.dim, budget) || r.push("TensorShapeProto", "dim");
}

bool merge_field(WireReader& r, TypeProto::Tensor& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "elem_type"; ok = r.read_int32(wt, m.elem_type); break;
    case 2: name = "shape"; ok = merge_boxed(r, wt, m.shape, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("Tensor", name);
}

bool merge_field(WireReader& r, TypeProto::Sequence& m, std::uint32_t field, W wt, int budget) {
  if (field != 1) return r.skip_field(field, wt, budget);
  return merge_boxed(r, wt, m.elem_type, budget) || r.push("Sequence", "elem_type");
}

bool merge_field(WireReader& r, TypeProto::Map& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "key_type"; ok = r.read_int32(wt, m.key_type); break;
    case 2: name = "value_type"; ok = merge_boxed(r, wt, m.value_type, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("Map", name);
}

bool merge_field(WireReader& r, TypeProto::Optional& m, std::uint32_t field, W wt, int budget) {
  if (field != 1) return r.skip_field(field, wt, budget);
  return merge_boxed(r, wt, m.elem_type, budget) || r.push("Optional", "elem_type");
}

bool merge_field(WireReader& r, TypeProto::SparseTensor& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "elem_type"; ok = r.read_int32(wt, m.elem_type); break;
    case 2: name = "shape"; ok = merge_boxed(r, wt, m.shape, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("SparseTensor", name);
}

bool merge_field(WireReader& r, TypeProto::Opaque& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "domain"; ok = r.read_string(wt, m.domain); break;
    case 2: name = "name"; ok = r.read_string(wt, m.name); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("Opaque", name);
}

bool merge_field(WireReader& r, TypeProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = "value";
  bool ok = false;
  switch (field) {
    case 1: ok = merge_oneof_message<TypeProto::Tensor>(r, wt, m.value, budget); break;
    case 4: ok = merge_oneof_message<TypeProto::Sequence>(r, wt, m.value, budget); break;
    case 5: ok = merge_oneof_message<TypeProto::Map>(r, wt, m.value, budget); break;
    case 7: ok = merge_oneof_message<TypeProto::Opaque>(r, wt, m.value, budget); break;
    case 8: ok = merge_oneof_message<TypeProto::SparseTensor>(r, wt, m.value, budget); break;
    case 9: ok = merge_oneof_message<TypeProto::Optional>(r, wt, m.value, budget); break;
    case 6: name = "denotation"; ok = r.read_string(wt, m.denotation); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("TypeProto", name);
}

bool merge_field(WireReader& r, AttributeProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "name"; ok = r.read_string(wt, m.name); break;
    case 2: name = "f"; ok = r.read_float(wt, m.f); break;
    case 3: name = "i"; ok = r.read_int64(wt, m.i); break;
    case 4: name = "s"; ok = r.read_bytes(wt, m.s); break;
    case 5: name = "t"; ok = merge_boxed(r, wt, m.t, budget); break;
    case 6: name = "g"; ok = merge_boxed(r, wt, m.g, budget); break;
    case 7: name = "floats"; ok = r.read_repeated_float(wt, m.floats); break;
    case 8: name = "ints"; ok = r.read_repeated_int64(wt, m.ints); break;
    case 9: name = "strings"; ok = merge_repeated_bytes(r, wt, m.strings); break;
    case 10: name = "tensors"; ok = merge_repeated_message(r, wt, m.tensors, budget); break;
    case 11: name = "graphs"; ok = merge_repeated_message(r, wt, m.graphs, budget); break;
    case 13: name = "doc_string"; ok = r.read_string(wt, m.doc_string); break;
    case 14: name = "tp"; ok = merge_boxed(r, wt, m.tp, budget); break;
    case 15: name = "type_protos"; ok = merge_repeated_message(r, wt, m.type_protos, budget); break;
    case 20: name = "type"; ok = r.read_int32(wt, m.type); break;
    case 21: name = "ref_attr_name"; ok = r.read_string(wt, m.ref_attr_name); break;
    case 22: name = "sparse_tensor"; ok = merge_boxed(r, wt, m.sparse_tensor, budget); break;
    case 23: name = "sparse_tensors"; ok = merge_repeated_message(r, wt, m.sparse_tensors, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("AttributeProto", name);
}

bool merge_field(WireReader& r, ValueInfoProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "name"; ok = r.read_string(wt, m.name); break;
    case 2: name = "type"; ok = merge_boxed(r, wt, m.type, budget); break;
    case 3: name = "doc_string"; ok = r.read_string(wt, m.doc_string); break;
    case 4: name = "metadata_props"; ok = merge_repeated_message(r, wt, m.metadata_props, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("ValueInfoProto", name);
}

bool merge_field(WireReader& r, IntIntListEntryProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "key"; ok = r.read_int64(wt, m.key); break;
    case 2: name = "value"; ok = r.read_repeated_int64(wt, m.value); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("IntIntListEntryProto", name);
}

bool merge_field(WireReader& r, SimpleShardedDimProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = "dim";
  bool ok = false;
  switch (field) {
    case 1: ok = merge_dim_value(r, wt, m.dim); break;
    case 2: ok = merge_dim_param(r, wt, m.dim); break;
    case 3: name = "num_shards"; ok = r.read_int64(wt, m.num_shards); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("SimpleShardedDimProto", name);
}

bool merge_field(WireReader& r, ShardedDimProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "axis"; ok = r.read_int64(wt, m.axis); break;
    case 2: name = "simple_sharding"; ok = merge_repeated_message(r, wt, m.simple_sharding, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("ShardedDimProto", name);
}

bool merge_field(WireReader& r, ShardingSpecProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "tensor_name"; ok = r.read_string(wt, m.tensor_name); break;
    case 2: name = "device"; ok = r.read_repeated_int64(wt, m.device); break;
    case 3:
      name = "index_to_device_group_map";
      ok = merge_repeated_message(r, wt, m.index_to_device_group_map, budget);
      break;
    case 4: name = "sharded_dim"; ok = merge_repeated_message(r, wt, m.sharded_dim, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("ShardingSpecProto", name);
}

bool merge_field(WireReader& r, NodeDeviceConfigurationProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "configuration_id"; ok = r.read_string(wt, m.configuration_id); break;
    case 2: name = "sharding_spec"; ok = merge_repeated_message(r, wt, m.sharding_spec, budget); break;
    case 3: name = "pipeline_stage"; ok = r.read_int32(wt, m.pipeline_stage); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("NodeDeviceConfigurationProto", name);
}

bool merge_field(WireReader& r, NodeProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "input"; ok = merge_repeated_string(r, wt, m.input); break;
    case 2: name = "output"; ok = merge_repeated_string(r, wt, m.output); break;
    case 3: name = "name"; ok = r.read_string(wt, m.name); break;
    case 4: name = "op_type"; ok = r.read_string(wt, m.op_type); break;
    case 5: name = "attribute"; ok = merge_repeated_message(r, wt, m.attribute, budget); break;
    case 6: name = "doc_string"; ok = r.read_string(wt, m.doc_string); break;
    case 7: name = "domain"; ok = r.read_string(wt, m.domain); break;
    case 8: name = "overload"; ok = r.read_string(wt, m.overload); break;
    case 9: name = "metadata_props"; ok = merge_repeated_message(r, wt, m.metadata_props, budget); break;
    case 10:
      name = "device_configurations";
      ok = merge_repeated_message(r, wt, m.device_configurations, budget);
      break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("NodeProto", name);
}

bool merge_field(WireReader& r, TensorAnnotation& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "tensor_name"; ok = r.read_string(wt, m.tensor_name); break;
    case 2:
      name = "quant_parameter_tensor_names";
      ok = merge_repeated_message(r, wt, m.quant_parameter_tensor_names, budget);
      break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("TensorAnnotation", name);
}

bool merge_field(WireReader& r, GraphProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "node"; ok = merge_repeated_message(r, wt, m.node, budget); break;
    case 2: name = "name"; ok = r.read_string(wt, m.name); break;
    case 5: name = "initializer"; ok = merge_repeated_message(r, wt, m.initializer, budget); break;
    case 10: name = "doc_string"; ok = r.read_string(wt, m.doc_string); break;
    case 11: name = "input"; ok = merge_repeated_message(r, wt, m.input, budget); break;
    case 12: name = "output"; ok = merge_repeated_message(r, wt, m.output, budget); break;
    case 13: name = "value_info"; ok = merge_repeated_message(r, wt, m.value_info, budget); break;
    case 14:
      name = "quantization_annotation";
      ok = merge_repeated_message(r, wt, m.quantization_annotation, budget);
      break;
    case 15: name = "sparse_initializer"; ok = merge_repeated_message(r, wt, m.sparse_initializer, budget); break;
    case 16: name = "metadata_props"; ok = merge_repeated_message(r, wt, m.metadata_props, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("GraphProto", name);
}

bool merge_field(WireReader& r, TrainingInfoProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "initialization"; ok = merge_boxed(r, wt, m.initialization, budget); break;
    case 2: name = "algorithm"; ok = merge_boxed(r, wt, m.algorithm, budget); break;
    case 3:
      name = "initialization_binding";
      ok = merge_repeated_message(r, wt, m.initialization_binding, budget);
      break;
    case 4: name = "update_binding"; ok = merge_repeated_message(r, wt, m.update_binding, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("TrainingInfoProto", name);
}

bool merge_field(WireReader& r, FunctionProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "name"; ok = r.read_string(wt, m.name); break;
    case 4: name = "input"; ok = merge_repeated_string(r, wt, m.input); break;
    case 5: name = "output"; ok = merge_repeated_string(r, wt, m.output); break;
    case 6: name = "attribute"; ok = merge_repeated_string(r, wt, m.attribute); break;
    case 7: name = "node"; ok = merge_repeated_message(r, wt, m.node, budget); break;
    case 8: name = "doc_string"; ok = r.read_string(wt, m.doc_string); break;
    case 9: name = "opset_import"; ok = merge_repeated_message(r, wt, m.opset_import, budget); break;
    case 10: name = "domain"; ok = r.read_string(wt, m.domain); break;
    case 11: name = "attribute_proto"; ok = merge_repeated_message(r, wt, m.attribute_proto, budget); break;
    case 12: name = "value_info"; ok = merge_repeated_message(r, wt, m.value_info, budget); break;
    case 13: name = "overload"; ok = r.read_string(wt, m.overload); break;
    case 14: name = "metadata_props"; ok = merge_repeated_message(r, wt, m.metadata_props, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("FunctionProto", name);
}

bool merge_field(WireReader& r, DeviceConfigurationProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "name"; ok = r.read_string(wt, m.name); break;
    case 2: name = "num_devices"; ok = r.read_int32(wt, m.num_devices); break;
    case 3: name = "device"; ok = merge_repeated_string(r, wt, m.device); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("DeviceConfigurationProto", name);
}

bool merge_field(WireReader& r, ModelProto& m, std::uint32_t field, W wt, int budget) {
  const char* name = nullptr;
  bool ok = false;
  switch (field) {
    case 1: name = "ir_version"; ok = r.read_int64(wt, m.ir_version); break;
    case 2: name = "producer_name"; ok = r.read_string(wt, m.producer_name); break;
    case 3: name = "producer_version"; ok = r.read_string(wt, m.producer_version); break;
    case 4: name = "domain"; ok = r.read_string(wt, m.domain); break;
    case 5: name = "model_version"; ok = r.read_int64(wt, m.model_version); break;
    case 6: name = "doc_string"; ok = r.read_string(wt, m.doc_string); break;
    case 7: name = "graph"; ok = merge_boxed(r, wt, m.graph, budget); break;
    case 8: name = "opset_import"; ok = merge_repeated_message(r, wt, m.opset_import, budget); break;
    case 14: name = "metadata_props"; ok = merge_repeated_message(r, wt, m.metadata_props, budget); break;
    case 20: name = "training_info"; ok = merge_repeated_message(r, wt, m.training_info, budget); break;
    case 25: name = "functions"; ok = merge_repeated_message(r, wt, m.functions, budget); break;
    case 26: name = "configuration"; ok = merge_repeated_message(r, wt, m.configuration, budget); break;
    default: return r.skip_field(field, wt, budget);
  }
  return ok || r.push("ModelProto", name);
}

// A nested message: needs budget to enter, reads its fields with one less,
// and must end exactly where its length prefix says.
template <typename M>
bool merge_message(WireReader& r, W wt, M& msg, int budget) {
  if (!r.check_wire_type(wt, W::LengthDelimited) || !r.check_budget(budget)) return false;
  std::size_t limit = 0;
  if (!r.enter_length_delimited(limit)) return false;
  while (r.remaining() > limit) {
    std::uint32_t field = 0;
    W field_type = W::Varint;
    if (!r.read_key(field, field_type) || !merge_field(r, msg, field, field_type, budget - 1)) return false;
  }
  return r.leave_length_delimited(limit);
}

}  // namespace

template <typename M>
tl::expected<M, DecodeError> decode_message(std::span<const std::uint8_t> bytes) {
  WireReader r(bytes);
  M msg;
  while (!r.at_end()) {
    std::uint32_t field = 0;
    W wt = W::Varint;
    if (!r.read_key(field, wt) || !merge_field(r, msg, field, wt, kRecursionLimit)) {
      return tl::unexpected(r.take_error());
    }
  }
  return msg;
}

#define OSTREL_ONNX_DECODE(M) \
  template tl::expected<M, DecodeError> decode_message<M>(std::span<const std::uint8_t>);
OSTREL_ONNX_DECODE(ModelProto)
OSTREL_ONNX_DECODE(GraphProto)
OSTREL_ONNX_DECODE(NodeProto)
OSTREL_ONNX_DECODE(AttributeProto)
OSTREL_ONNX_DECODE(ValueInfoProto)
OSTREL_ONNX_DECODE(TensorProto)
OSTREL_ONNX_DECODE(TensorProto::Segment)
OSTREL_ONNX_DECODE(SparseTensorProto)
OSTREL_ONNX_DECODE(TensorShapeProto)
OSTREL_ONNX_DECODE(TensorShapeProto::Dimension)
OSTREL_ONNX_DECODE(TypeProto)
OSTREL_ONNX_DECODE(TypeProto::Tensor)
OSTREL_ONNX_DECODE(TypeProto::Sequence)
OSTREL_ONNX_DECODE(TypeProto::Map)
OSTREL_ONNX_DECODE(TypeProto::Optional)
OSTREL_ONNX_DECODE(TypeProto::SparseTensor)
OSTREL_ONNX_DECODE(TypeProto::Opaque)
OSTREL_ONNX_DECODE(OperatorSetIdProto)
OSTREL_ONNX_DECODE(StringStringEntryProto)
OSTREL_ONNX_DECODE(TensorAnnotation)
OSTREL_ONNX_DECODE(TrainingInfoProto)
OSTREL_ONNX_DECODE(FunctionProto)
OSTREL_ONNX_DECODE(DeviceConfigurationProto)
OSTREL_ONNX_DECODE(NodeDeviceConfigurationProto)
OSTREL_ONNX_DECODE(ShardingSpecProto)
OSTREL_ONNX_DECODE(ShardedDimProto)
OSTREL_ONNX_DECODE(SimpleShardedDimProto)
OSTREL_ONNX_DECODE(IntIntListEntryProto)
#undef OSTREL_ONNX_DECODE

tl::expected<ModelProto, LoadError> decode_model_bytes(std::span<const std::uint8_t> bytes) {
  auto model = decode_message<ModelProto>(bytes);
  if (!model) return tl::unexpected(LoadError(LoadError::ProtobufParse{model.error().message()}));
  return std::move(*model);
}

tl::expected<ModelProto, LoadError> decode_model_bytes(std::string_view bytes) {
  return decode_model_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace ostrel::onnx
