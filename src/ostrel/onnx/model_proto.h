// In-memory records of the ONNX model schema at IR version 13 (onnx.proto3
// beside this file), with proto3 field semantics:
//  - scalars have no presence: absent reads as zero;
//  - strings are UTF-8 text, bytes fields raw bytes (std::string, except a
//    tensor's raw data: a byte vector), empty when absent;
//  - a singular message field is a Boxed record: absent or present;
//  - repeated fields are vectors in encoded order;
//  - enumeration fields and the int32 fields that carry codes hold the raw
//    number, even one that names no enumerator;
//  - a oneof is a std::variant whose first alternative (std::monostate)
//    means unset.
// No record keeps unknown fields.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/onnx/boxed.h"

namespace ostrel::onnx {

// Raw bytes of a `bytes` field.
using Bytes = std::string;
// A tensor's raw data: the byte vector that tensor data is stored in, so the
// loader takes it over without copying.
using RawBytes = std::vector<std::uint8_t>;

// An attribute can hold graphs, and a graph holds nodes that hold attributes, so GraphProto has to
// be named before it can be defined.
struct GraphProto;
struct TypeProto;

// The enumerators are unscoped and sit directly in ostrel::onnx, so another enum at namespace
// level can't reuse these names. Their values are the numbers stored in a model's ir_version and
// must not be changed.
enum Version : std::int32_t {
  _START_VERSION = 0,
  IR_VERSION_2017_10_10 = 1,
  IR_VERSION_2017_10_30 = 2,
  IR_VERSION_2017_11_3 = 3,
  IR_VERSION_2019_1_22 = 4,
  IR_VERSION_2019_3_18 = 5,
  IR_VERSION_2019_9_19 = 6,
  IR_VERSION_2020_5_8 = 7,
  IR_VERSION_2021_7_30 = 8,
  IR_VERSION_2023_5_5 = 9,
  IR_VERSION_2024_3_25 = 10,
  IR_VERSION_2025_05_12 = 11,
  IR_VERSION_2025_08_26 = 12,
  // The newest schema version these records describe. It has to move together with the records
  // when fields of a later version are added.
  IR_VERSION = 13,
};

enum OperatorStatus : std::int32_t {
  EXPERIMENTAL = 0,
  STABLE = 1,
};

// The trailing number on a member is its protobuf field number, which ties it to the encoded form.
// Positional initialization follows declaration order instead, so swapping two members of the same
// type silently swaps values in such initializers.
struct StringStringEntryProto {
  std::string key;    // 1
  std::string value;  // 2
  // The defaulted comparison covers all members, so one added later takes part without a further
  // edit. Repeated fields compare element by element in order: the same entries in another order
  // are unequal.
  bool operator==(const StringStringEntryProto&) const = default;
};

struct OperatorSetIdProto {
  std::string domain;     // 1
  // Zero is also what an absent version reads as, so the two cases can't be told apart from this
  // record.
  std::int64_t version = 0;  // 2
  bool operator==(const OperatorSetIdProto&) const = default;
};

// Elements can sit in one of the typed vectors, in raw_data, or outside the model. The record
// doesn't enforce that just one place is used or that the element count matches dims, so code
// reading it has to check both. For example, dims {262144} with data_type FLOAT needs 262144 x 4 =
// 1048576 raw bytes.
struct TensorProto {
  // Nested in the record because AttributeProto has enumerators of the same names with other
  // values: STRING is 8 here and 3 there. Compare a stored number with the enum that belongs to
  // its field.
  enum DataType : std::int32_t {
    UNDEFINED = 0,
    FLOAT = 1,
    UINT8 = 2,
    INT8 = 3,
    UINT16 = 4,
    INT16 = 5,
    INT32 = 6,
    INT64 = 7,
    STRING = 8,
    BOOL = 9,
    FLOAT16 = 10,
    DOUBLE = 11,
    UINT32 = 12,
    UINT64 = 13,
    COMPLEX64 = 14,
    COMPLEX128 = 15,
    BFLOAT16 = 16,
    FLOAT8E4M3FN = 17,
    FLOAT8E4M3FNUZ = 18,
    FLOAT8E5M2 = 19,
    FLOAT8E5M2FNUZ = 20,
    UINT4 = 21,
    INT4 = 22,
    FLOAT4E2M1 = 23,
    FLOAT8E8M0 = 24,
    UINT2 = 25,
    INT2 = 26,
  };
  enum DataLocation : std::int32_t {
    DEFAULT = 0,
    EXTERNAL = 1,
  };

  // A half-open or closed range can't be told from the type alone; the record merely stores both
  // ends as given.
  struct Segment {
    std::int64_t begin = 0;  // 1
    std::int64_t end = 0;    // 2
    bool operator==(const Segment&) const = default;
  };

  std::vector<std::int64_t> dims;                       // 1
  // A plain integer, not a DataType, so an element type newer than this list, such as 27, is kept
  // as is and can be named in an error.
  std::int32_t data_type = 0;                           // 2
  Boxed<Segment> segment;                               // 3
  std::vector<float> float_data;                        // 4
  // Also carries the element types narrower than 32 bits, so its length is not a sign that
  // data_type is INT32; read data_type first.
  std::vector<std::int32_t> int32_data;                 // 5
  std::vector<Bytes> string_data;                       // 6
  std::vector<std::int64_t> int64_data;                 // 7
  std::string name;                                     // 8
  std::string doc_string;                               // 12
  // Fixed-width elements packed in little-endian order, whatever the host's byte order.
  RawBytes raw_data;                                    // 9
  std::vector<StringStringEntryProto> external_data;    // 13
  // Zero, the absent value, equals DEFAULT, so a tensor that doesn't set the field counts as
  // stored in the model. With EXTERNAL, external_data holds the key and value pairs that locate
  // the bytes.
  std::int32_t data_location = 0;                       // 14
  std::vector<double> double_data;                      // 10
  std::vector<std::uint64_t> uint64_data;               // 11
  std::vector<StringStringEntryProto> metadata_props;   // 16
  // Compares the encoding, not the numeric content: the same floats in float_data and in raw_data
  // are unequal. A tensor with a NaN in float_data or double_data is unequal even to its own copy.
  bool operator==(const TensorProto&) const = default;
};

// The dims here are those of the dense tensor; values and indices are tensors with dims of their
// own, and either may be absent.
struct SparseTensorProto {
  Boxed<TensorProto> values;        // 1
  Boxed<TensorProto> indices;       // 2
  std::vector<std::int64_t> dims;   // 3
  bool operator==(const SparseTensorProto&) const = default;
};

struct TensorShapeProto {
  // The variant keeps three cases apart that a plain integer could not: no value given, a fixed
  // size (zero included), and a symbolic name.
  struct Dimension {
    // oneof value: dim_value (1) or dim_param (2).
    std::variant<std::monostate, std::int64_t, std::string> value;
    std::string denotation;  // 3

    // Returns null unless a number is stored, so an explicit size of 0 gives a pointer to 0 and an
    // unset dimension gives null. The pointer refers into this record and dies with it or when
    // value is reassigned.
    const std::int64_t* dim_value() const { return std::get_if<std::int64_t>(&value); }
    const std::string* dim_param() const { return std::get_if<std::string>(&value); }
    bool operator==(const Dimension&) const = default;
  };

  // Empty means a scalar. An unknown rank is expressed one level up, by the Boxed shape being
  // absent, so test for the shape before reading its dims.
  std::vector<Dimension> dim;  // 1
  bool operator==(const TensorShapeProto&) const = default;
};

// A recursive description of a value's type: sequences, maps and optionals lead to a further
// TypeProto until a leaf such as a tensor ends the chain. A sequence of float tensors is a
// Sequence whose elem_type holds a Tensor with elem_type 1.
struct TypeProto {
  struct Tensor {
    std::int32_t elem_type = 0;     // 1
    Boxed<TensorShapeProto> shape;  // 2
    bool operator==(const Tensor&) const = default;
  };
  struct Sequence {
    // TypeProto is still incomplete here and can't contain itself by value; Boxed supplies the
    // indirection that makes the nesting possible.
    Boxed<TypeProto> elem_type;  // 1
    bool operator==(const Sequence&) const = default;
  };
  struct Map {
    // A TensorProto::DataType number, whereas value_type is a full type of its own.
    std::int32_t key_type = 0;     // 1
    Boxed<TypeProto> value_type;   // 2
    bool operator==(const Map&) const = default;
  };
  struct Optional {
    Boxed<TypeProto> elem_type;  // 1
    bool operator==(const Optional&) const = default;
  };
  // Has the same members as Tensor but must stay a separate type: the accessors pick the
  // alternative by type, so merging the two would lose the dense or sparse distinction.
  struct SparseTensor {
    std::int32_t elem_type = 0;     // 1
    Boxed<TensorShapeProto> shape;  // 2
    bool operator==(const SparseTensor&) const = default;
  };
  struct Opaque {
    std::string domain;  // 1
    std::string name;    // 2
    bool operator==(const Opaque&) const = default;
  };

  // oneof value: tensor_type (1), sequence_type (4), map_type (5),
  // optional_type (9), sparse_tensor_type (8), opaque_type (7).
  std::variant<std::monostate, Tensor, Sequence, Map, Optional, SparseTensor, Opaque> value;
  std::string denotation;  // 6

  // These accessors look alternatives up by type, not by index, so they don't depend on the
  // variant's order, which differs from the field numbers. At most one of them returns non-null
  // for a given record, and none does when the value is unset.
  const Tensor* tensor_type() const { return std::get_if<Tensor>(&value); }
  const Sequence* sequence_type() const { return std::get_if<Sequence>(&value); }
  const Map* map_type() const { return std::get_if<Map>(&value); }
  const Optional* optional_type() const { return std::get_if<Optional>(&value); }
  const SparseTensor* sparse_tensor_type() const { return std::get_if<SparseTensor>(&value); }
  const Opaque* opaque_type() const { return std::get_if<Opaque>(&value); }
  bool operator==(const TypeProto&) const = default;
};

// The value members stand side by side instead of in a variant, so the record could hold several
// at once. Since an absent scalar reads as zero, type is what tells a real zero from a value that
// was never set.
struct AttributeProto {
  enum AttributeType : std::int32_t {
    UNDEFINED = 0,
    FLOAT = 1,
    INT = 2,
    STRING = 3,
    TENSOR = 4,
    GRAPH = 5,
    // The numbers are given explicitly because the list is grouped into single values first and
    // lists after, not in numeric order.
    SPARSE_TENSOR = 11,
    TYPE_PROTO = 13,
    FLOATS = 6,
    INTS = 7,
    STRINGS = 8,
    TENSORS = 9,
    GRAPHS = 10,
    SPARSE_TENSORS = 12,
    TYPE_PROTOS = 14,
  };

  std::string name;                                // 1
  // Used inside a model-local function: when non-empty, the value comes from the calling node's
  // attribute of this name and not from the members below.
  std::string ref_attr_name;                       // 21
  std::string doc_string;                          // 13
  std::int32_t type = 0;                           // 20
  float f = 0;                                     // 2
  std::int64_t i = 0;                              // 3
  Bytes s;                                         // 4
  Boxed<TensorProto> t;                            // 5
  Boxed<GraphProto> g;                             // 6
  Boxed<SparseTensorProto> sparse_tensor;          // 22
  Boxed<TypeProto> tp;                             // 14
  std::vector<float> floats;                       // 7
  std::vector<std::int64_t> ints;                  // 8
  std::vector<Bytes> strings;                      // 9
  std::vector<TensorProto> tensors;                // 10
  std::vector<GraphProto> graphs;                  // 11
  std::vector<SparseTensorProto> sparse_tensors;   // 23
  std::vector<TypeProto> type_protos;              // 15
  // Declared without a default because GraphProto is incomplete at this point and comparing graphs
  // needs its full definition. The definition has to stand where GraphProto is complete, and a
  // member added here must be considered there too.
  bool operator==(const AttributeProto&) const;
};

// Type may be absent, as for a value whose type is not declared; test it before following it to a
// shape.
struct ValueInfoProto {
  std::string name;                                    // 1
  Boxed<TypeProto> type;                               // 2
  std::string doc_string;                              // 3
  std::vector<StringStringEntryProto> metadata_props;  // 4
  bool operator==(const ValueInfoProto&) const = default;
};

struct IntIntListEntryProto {
  std::int64_t key = 0;              // 1
  std::vector<std::int64_t> value;   // 2
  bool operator==(const IntIntListEntryProto&) const = default;
};

// Like a shape dimension, the size can be a number, a name or unset; num_shards is kept apart from
// it and reads as zero when absent.
struct SimpleShardedDimProto {
  // oneof dim: dim_value (1) or dim_param (2).
  std::variant<std::monostate, std::int64_t, std::string> dim;
  std::int64_t num_shards = 0;  // 3

  const std::int64_t* dim_value() const { return std::get_if<std::int64_t>(&dim); }
  const std::string* dim_param() const { return std::get_if<std::string>(&dim); }
  bool operator==(const SimpleShardedDimProto&) const = default;
};

struct ShardedDimProto {
  std::int64_t axis = 0;                               // 1
  std::vector<SimpleShardedDimProto> simple_sharding;  // 2
  bool operator==(const ShardedDimProto&) const = default;
};

struct ShardingSpecProto {
  std::string tensor_name;                                      // 1
  std::vector<std::int64_t> device;                             // 2
  std::vector<IntIntListEntryProto> index_to_device_group_map;  // 3
  std::vector<ShardedDimProto> sharded_dim;                     // 4
  bool operator==(const ShardingSpecProto&) const = default;
};

struct NodeDeviceConfigurationProto {
  std::string configuration_id;                  // 1
  std::vector<ShardingSpecProto> sharding_spec;  // 2
  // An absent stage reads as 0, so it looks the same as an explicit stage 0.
  std::int32_t pipeline_stage = 0;               // 3
  bool operator==(const NodeDeviceConfigurationProto&) const = default;
};

// Inputs and outputs are value names, and these names alone link nodes to each other. Position
// carries meaning: an omitted optional input in the middle is kept as an empty string, so removing
// empty entries would shift the later ones.
struct NodeProto {
  std::vector<std::string> input;                                   // 1
  std::vector<std::string> output;                                  // 2
  std::string name;                                                 // 3
  std::string op_type;                                              // 4
  std::string domain;                                               // 7
  // Together with domain and op_type it selects one of several model-local functions that share a
  // name.
  std::string overload;                                             // 8
  std::vector<AttributeProto> attribute;                            // 5
  std::string doc_string;                                           // 6
  std::vector<StringStringEntryProto> metadata_props;               // 9
  std::vector<NodeDeviceConfigurationProto> device_configurations;  // 10
  bool operator==(const NodeProto&) const = default;
};

struct TensorAnnotation {
  std::string tensor_name;                                           // 1
  std::vector<StringStringEntryProto> quant_parameter_tensor_names;  // 2
  bool operator==(const TensorAnnotation&) const = default;
};

// Initializers, value infos and annotations refer to values by name, not by index, so renaming a
// value means updating it in the nodes, in these lists and in subgraphs that use it.
struct GraphProto {
  std::vector<NodeProto> node;                                // 1
  std::string name;                                           // 2
  std::vector<TensorProto> initializer;                       // 5
  std::vector<SparseTensorProto> sparse_initializer;          // 15
  std::string doc_string;                                     // 10
  std::vector<ValueInfoProto> input;                          // 11
  std::vector<ValueInfoProto> output;                         // 12
  std::vector<ValueInfoProto> value_info;                     // 13
  std::vector<TensorAnnotation> quantization_annotation;      // 14
  std::vector<StringStringEntryProto> metadata_props;         // 16
  bool operator==(const GraphProto&) const = default;
};

struct TrainingInfoProto {
  Boxed<GraphProto> initialization;                            // 1
  Boxed<GraphProto> algorithm;                                 // 2
  std::vector<StringStringEntryProto> initialization_binding;  // 3
  std::vector<StringStringEntryProto> update_binding;          // 4
  bool operator==(const TrainingInfoProto&) const = default;
};

struct FunctionProto {
  std::string name;                                    // 1
  // Plain names, unlike a graph's inputs, which carry types.
  std::vector<std::string> input;                      // 4
  std::vector<std::string> output;                     // 5
  // Names of attributes without a default; those that have one are full records in
  // attribute_proto.
  std::vector<std::string> attribute;                  // 6
  std::vector<AttributeProto> attribute_proto;         // 11
  std::vector<NodeProto> node;                         // 7
  std::string doc_string;                              // 8
  // A function has its own operator set versions, so its nodes are read against this list.
  std::vector<OperatorSetIdProto> opset_import;        // 9
  std::string domain;                                  // 10
  std::string overload;                                // 13
  std::vector<ValueInfoProto> value_info;              // 12
  std::vector<StringStringEntryProto> metadata_props;  // 14
  bool operator==(const FunctionProto&) const = default;
};

struct DeviceConfigurationProto {
  std::string name;                 // 1
  std::int32_t num_devices = 0;     // 2
  std::vector<std::string> device;  // 3
  bool operator==(const DeviceConfigurationProto&) const = default;
};

struct ModelProto {
  std::int64_t ir_version = 0;                            // 1
  std::vector<OperatorSetIdProto> opset_import;           // 8
  std::string producer_name;                              // 2
  std::string producer_version;                           // 3
  std::string domain;                                     // 4
  std::int64_t model_version = 0;                         // 5
  std::string doc_string;                                 // 6
  // Absent when the encoded model has no graph field, so check it before dereferencing.
  Boxed<GraphProto> graph;                                // 7
  std::vector<StringStringEntryProto> metadata_props;     // 14
  std::vector<TrainingInfoProto> training_info;          // 20
  std::vector<FunctionProto> functions;                   // 25
  std::vector<DeviceConfigurationProto> configuration;    // 26
  bool operator==(const ModelProto&) const = default;
};

}  // namespace ostrel::onnx
