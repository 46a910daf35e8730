/*
 * Decodes ONNX protobuf bytes into plain C++ records, driven by tables instead of one hand-written
 * parser per message. kSchema lists the number, context name and member of each kept field;
 * decode_with reads top-level keys, merge_field finds the matching entry, read_value chooses a
 * reader from the member's type, and merge_message recurses into nested records. They share one
 * WireReader, which holds the position and the error, so the steps return just true or false.
 * Fields without an entry are skipped, which lets the Scan and Boundary records read the same
 * model bytes while keeping less.
 */
#include "ostrel/onnx/decode.h"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::onnx {

// Written out because the type is recursive through GraphProto (and some
// compilers fail on a defaulted comparison there).
bool AttributeProto::operator==(const AttributeProto& o) const {
  // A field added to the record must be added here by hand, or two attributes that differ in it
  // compare equal. Boxed members compare by content, and an absent one differs from a present but
  // empty one. A NaN in f makes an attribute unequal to its own copy.
  return name == o.name && ref_attr_name == o.ref_attr_name && doc_string == o.doc_string && type == o.type &&
         f == o.f && i == o.i && s == o.s && t == o.t && g == o.g && sparse_tensor == o.sparse_tensor &&
         tp == o.tp && floats == o.floats && ints == o.ints && strings == o.strings && tensors == o.tensors &&
         graphs == o.graphs && sparse_tensors == o.sparse_tensors && type_protos == o.type_protos;
}

bool ScanAttributeProto::operator==(const ScanAttributeProto& o) const {
  // Recursive in the same way, through the attributes of the nodes in g and graphs.
  return name == o.name && g == o.g && graphs == o.graphs;
}

tl::expected<ScanModelProto, DecodeError> ScanModelProto::decode(std::span<const std::uint8_t> bytes) {
  // Callers get the DecodeError as it is; the decode_model_bytes functions wrap it in a LoadError
  // instead.
  return decode_message<ScanModelProto>(bytes);
}

tl::expected<BoundaryModelProto, DecodeError> BoundaryModelProto::decode(std::span<const std::uint8_t> bytes) {
  return decode_message<BoundaryModelProto>(bytes);
}

namespace {

using W = WireType;

// Declared ahead because the calls form a cycle: read_value calls merge_message, which calls
// merge_field, which goes through the field's merge back to read_value.
template <typename M>
bool merge_message(WireReader& r, W wt, M& msg, int budget);

template <typename T>
inline constexpr bool kIsBoxed = false;
template <typename T>
inline constexpr bool kIsBoxed<Boxed<T>> = true;

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// std::string holds both UTF-8 text and raw bytes, so a string field says
// which one it is; every other field's reader follows from its C++ type.
// A Length field keeps only the byte count of a length-delimited field.
enum class Form { Native, Text, Bytes, Length };

// Reads one occurrence of a field into `out`, with `budget` the depth
// budget of the message that holds the field.
template <Form kForm, typename T>
bool read_value(WireReader& r, W wt, T& out, int budget) {
  // The order of the branches matters. Length is chosen by form, so it is tested before the types,
  // and the numeric vectors must come before the general vector branch, which would take them for
  // lists of length-delimited elements. Only the chosen branch is compiled, so `out` has to suit
  // that one alone.
  if constexpr (kForm == Form::Length) {
    static_assert(std::is_same_v<T, std::uint64_t>, "a length is kept as a byte count");
    std::span<const std::uint8_t> data;
    if (!r.check_wire_type(wt, W::LengthDelimited) || !r.read_length_delimited(data)) return false;
    // Assigned, not added up: when the field occurs twice, the last length stays. A raw_data of
    // 4096 bytes leaves just the number 4096 in the record.
    out = data.size();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Makes a plain field() entry on a string member fail to compile. A vector of strings is
    // caught as well, because the form is handed on to its elements.
    static_assert(kForm != Form::Native, "a string field is text or bytes");
    return kForm == Form::Text ? r.read_string(wt, out) : r.read_bytes(wt, out);
  } else if constexpr (std::is_same_v<T, RawBytes>) {
    static_assert(kForm == Form::Bytes, "a byte vector holds a bytes field");
    return r.read_bytes(wt, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return r.read_int64(wt, out);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return r.read_int32(wt, out);
  } else if constexpr (std::is_same_v<T, float>) {
    return r.read_float(wt, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
    // The wire type goes along because protobuf lets a repeated number arrive either packed in one
    // length-delimited run or as one value per key.
    return r.read_repeated_int64(wt, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
    return r.read_repeated_int32(wt, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) {
    return r.read_repeated_uint64(wt, out);
  } else if constexpr (std::is_same_v<T, std::vector<float>>) {
    return r.read_repeated_float(wt, out);
  } else if constexpr (std::is_same_v<T, std::vector<double>>) {
    return r.read_repeated_double(wt, out);
  } else if constexpr (kIsBoxed<T>) {
    // A repeated occurrence of a singular message merges into the first.
    return read_value<kForm>(r, wt, out.get_or_insert(), budget);
  } else if constexpr (kIsVector<T>) {
    // Repeated strings and messages are never packed: each element is its
    // own length-delimited occurrence.
    return r.check_wire_type(wt, W::LengthDelimited) && read_value<kForm>(r, wt, out.emplace_back(), budget);
  } else {
    // What is left is a message record. The budget is passed on unchanged through boxes and
    // vectors, so only entering a message costs a level.
    return merge_message(r, wt, out, budget);
  }
}

// One field of message `M`: its number, its name for the error context,
// and where it is stored.
template <typename M, typename T, Form kForm>
struct Field {
  std::uint32_t number;
  const char* name;
  T M::*member;
  // The form and the member type are template arguments, so the reader is fixed at compile time
  // and an entry needs no dispatch at run time.
  bool merge(WireReader& r, W wt, M& m, int budget) const { return read_value<kForm>(r, wt, m.*member, budget); }
};

// The message and member types are deduced from the member pointer. This helper and the next three
// differ only in the form they give the entry.
template <typename M, typename T>
constexpr Field<M, T, Form::Native> field(std::uint32_t number, const char* name, T M::*member) {
  return {number, name, member};
}
template <typename M, typename T>
constexpr Field<M, T, Form::Text> text(std::uint32_t number, const char* name, T M::*member) {
  return {number, name, member};
}
template <typename M, typename T>
constexpr Field<M, T, Form::Bytes> bytes(std::uint32_t number, const char* name, T M::*member) {
  return {number, name, member};
}
// The member must be a uint64_t; read_value asserts it.
template <typename M, typename T>
constexpr Field<M, T, Form::Length> length_of(std::uint32_t number, const char* name, T M::*member) {
  return {number, name, member};
}

// A member of a oneof: read into the set member when it is already this
// one (a message merges), otherwise replacing whatever was set.
template <typename Alt, Form kForm, typename M, typename Variant>
struct OneofField {
  std::uint32_t number;
  const char* name;
  Variant M::*member;
  bool merge(WireReader& r, W wt, M& m, int budget) const {
    Variant& choice = m.*member;
    // Switching alternatives drops the old value before the new one is read. If a dimension
    // carries a number and then a name, the number is gone and the name is read into an empty
    // string; two occurrences of the same message alternative merge instead. Alternatives are told
    // apart by type, so Alt must occur exactly once in the variant.
    if (!std::holds_alternative<Alt>(choice)) choice.template emplace<Alt>();
    return read_value<kForm>(r, wt, std::get<Alt>(choice), budget);
  }
};

// Alt is written out by the caller and the other types are deduced. A string alternative must also
// name its form, since Native is refused for strings.
template <typename Alt, Form kForm = Form::Native, typename M, typename Variant>
constexpr OneofField<Alt, kForm, M, Variant> oneof(std::uint32_t number, const char* name, Variant M::*member) {
  return {number, name, member};
}

// A tuple and not an array, because entries for different member types or forms are themselves
// different types.
template <typename... Fields>
struct Schema {
  const char* name;
  std::tuple<Fields...> fields;
};

template <typename... Fields>
constexpr Schema<Fields...> schema(const char* name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

// Each message's name (for the error context) and fields.
template <typename M>
inline constexpr int kSchema = 0;

// Each specialization replaces the primary's plain int. A record without one has no `fields` to
// look up, so decoding it fails to compile instead of silently skipping its content. The lambda is
// called on the spot and gives the alias M a place to live.
template <>
inline constexpr auto kSchema<StringStringEntryProto> = [] {
  using M = StringStringEntryProto;
  return schema("StringStringEntryProto", text(1, "key", &M::key), text(2, "value", &M::value));
}();

template <>
inline constexpr auto kSchema<OperatorSetIdProto> = [] {
  using M = OperatorSetIdProto;
  return schema("OperatorSetIdProto", text(1, "domain", &M::domain), field(2, "version", &M::version));
}();

template <>
inline constexpr auto kSchema<TensorProto::Segment> = [] {
  using M = TensorProto::Segment;
  return schema("Segment", field(1, "begin", &M::begin), field(2, "end", &M::end));
}();

template <>
inline constexpr auto kSchema<TensorProto> = [] {
  using M = TensorProto;
  // string_data and raw_data are bytes, while name and doc_string are text. Number 15 has no
  // entry, so such a field is skipped.
  return schema("TensorProto", field(1, "dims", &M::dims), field(2, "data_type", &M::data_type),
                field(3, "segment", &M::segment), field(4, "float_data", &M::float_data),
                field(5, "int32_data", &M::int32_data), bytes(6, "string_data", &M::string_data),
                field(7, "int64_data", &M::int64_data), text(8, "name", &M::name), bytes(9, "raw_data", &M::raw_data),
                field(10, "double_data", &M::double_data), field(11, "uint64_data", &M::uint64_data),
                text(12, "doc_string", &M::doc_string), field(13, "external_data", &M::external_data),
                field(14, "data_location", &M::data_location), field(16, "metadata_props", &M::metadata_props));
}();

template <>
inline constexpr auto kSchema<SparseTensorProto> = [] {
  using M = SparseTensorProto;
  return schema("SparseTensorProto", field(1, "values", &M::values), field(2, "indices", &M::indices),
                field(3, "dims", &M::dims));
}();

template <>
inline constexpr auto kSchema<TensorShapeProto::Dimension> = [] {
  using M = TensorShapeProto::Dimension;
  // Both entries write the same variant, and an error in either is reported under the name
  // "value".
  return schema("Dimension", oneof<std::int64_t>(1, "value", &M::value),
                oneof<std::string, Form::Text>(2, "value", &M::value),
                text(3, "denotation", &M::denotation));
}();

template <>
inline constexpr auto kSchema<TensorShapeProto> = [] {
  using M = TensorShapeProto;
  return schema("TensorShapeProto", field(1, "dim", &M::dim));
}();

template <>
inline constexpr auto kSchema<TypeProto::Tensor> = [] {
  using M = TypeProto::Tensor;
  return schema("Tensor", field(1, "elem_type", &M::elem_type), field(2, "shape", &M::shape));
}();

template <>
inline constexpr auto kSchema<TypeProto::Sequence> = [] {
  using M = TypeProto::Sequence;
  // In ONNX the element of a sequence is a full type, so types nest. Each sequence inside a
  // sequence costs two levels of budget, one for the Sequence record and one for the TypeProto in
  // it.
  return schema("Sequence", field(1, "elem_type", &M::elem_type));
}();

template <>
inline constexpr auto kSchema<TypeProto::Map> = [] {
  using M = TypeProto::Map;
  // The key is an element type number, but the value is a full type and nests like a sequence's
  // element.
  return schema("Map", field(1, "key_type", &M::key_type), field(2, "value_type", &M::value_type));
}();

template <>
inline constexpr auto kSchema<TypeProto::Optional> = [] {
  using M = TypeProto::Optional;
  return schema("Optional", field(1, "elem_type", &M::elem_type));
}();

template <>
inline constexpr auto kSchema<TypeProto::SparseTensor> = [] {
  using M = TypeProto::SparseTensor;
  return schema("SparseTensor", field(1, "elem_type", &M::elem_type), field(2, "shape", &M::shape));
}();

template <>
inline constexpr auto kSchema<TypeProto::Opaque> = [] {
  using M = TypeProto::Opaque;
  return schema("Opaque", text(1, "domain", &M::domain), text(2, "name", &M::name));
}();

template <>
inline constexpr auto kSchema<TypeProto> = [] {
  using M = TypeProto;
  // Entries may stand in any order, as they are matched by number: 6 comes after 9 here. The oneof
  // entries share one variant, so when the input holds several kinds, the last one stays.
  return schema("TypeProto", oneof<M::Tensor>(1, "value", &M::value),
                oneof<M::Sequence>(4, "value", &M::value), oneof<M::Map>(5, "value", &M::value),
                oneof<M::Opaque>(7, "value", &M::value),
                oneof<M::SparseTensor>(8, "value", &M::value),
                oneof<M::Optional>(9, "value", &M::value), text(6, "denotation", &M::denotation));
}();

template <>
inline constexpr auto kSchema<AttributeProto> = [] {
  using M = AttributeProto;
  // Graphs recurse through g and graphs. One subgraph inside another costs three levels of budget:
  // the graph, its node and the node's attribute. s and strings are bytes fields in ONNX, unlike
  // name, doc_string and ref_attr_name.
  return schema("AttributeProto", text(1, "name", &M::name), field(2, "f", &M::f), field(3, "i", &M::i),
                bytes(4, "s", &M::s), field(5, "t", &M::t), field(6, "g", &M::g), field(7, "floats", &M::floats),
                field(8, "ints", &M::ints), bytes(9, "strings", &M::strings), field(10, "tensors", &M::tensors),
                field(11, "graphs", &M::graphs), text(13, "doc_string", &M::doc_string), field(14, "tp", &M::tp),
                field(15, "type_protos", &M::type_protos), field(20, "type", &M::type),
                text(21, "ref_attr_name", &M::ref_attr_name), field(22, "sparse_tensor", &M::sparse_tensor),
                field(23, "sparse_tensors", &M::sparse_tensors));
}();

template <>
inline constexpr auto kSchema<ValueInfoProto> = [] {
  using M = ValueInfoProto;
  return schema("ValueInfoProto", text(1, "name", &M::name), field(2, "type", &M::type),
                text(3, "doc_string", &M::doc_string), field(4, "metadata_props", &M::metadata_props));
}();

template <>
inline constexpr auto kSchema<IntIntListEntryProto> = [] {
  using M = IntIntListEntryProto;
  return schema("IntIntListEntryProto", field(1, "key", &M::key), field(2, "value", &M::value));
}();

template <>
inline constexpr auto kSchema<SimpleShardedDimProto> = [] {
  using M = SimpleShardedDimProto;
  // The same pattern as a shape dimension: a number or a name in one variant, where a later
  // occurrence of the other kind replaces the earlier one.
  return schema("SimpleShardedDimProto", oneof<std::int64_t>(1, "dim", &M::dim),
                oneof<std::string, Form::Text>(2, "dim", &M::dim),
                field(3, "num_shards", &M::num_shards));
}();

template <>
inline constexpr auto kSchema<ShardedDimProto> = [] {
  using M = ShardedDimProto;
  return schema("ShardedDimProto", field(1, "axis", &M::axis), field(2, "simple_sharding", &M::simple_sharding));
}();

template <>
inline constexpr auto kSchema<ShardingSpecProto> = [] {
  using M = ShardingSpecProto;
  return schema("ShardingSpecProto", text(1, "tensor_name", &M::tensor_name), field(2, "device", &M::device),
                field(3, "index_to_device_group_map", &M::index_to_device_group_map),
                field(4, "sharded_dim", &M::sharded_dim));
}();

template <>
inline constexpr auto kSchema<NodeDeviceConfigurationProto> = [] {
  using M = NodeDeviceConfigurationProto;
  return schema("NodeDeviceConfigurationProto", text(1, "configuration_id", &M::configuration_id),
                field(2, "sharding_spec", &M::sharding_spec), field(3, "pipeline_stage", &M::pipeline_stage));
}();

template <>
inline constexpr auto kSchema<NodeProto> = [] {
  using M = NodeProto;
  // Inputs and outputs are appended in wire order, and an empty name still takes its place in the
  // list. ONNX marks an omitted optional input that way, so dropping it would shift the inputs
  // after it.
  return schema("NodeProto", text(1, "input", &M::input), text(2, "output", &M::output), text(3, "name", &M::name),
                text(4, "op_type", &M::op_type), field(5, "attribute", &M::attribute),
                text(6, "doc_string", &M::doc_string), text(7, "domain", &M::domain),
                text(8, "overload", &M::overload), field(9, "metadata_props", &M::metadata_props),
                field(10, "device_configurations", &M::device_configurations));
}();

template <>
inline constexpr auto kSchema<TensorAnnotation> = [] {
  using M = TensorAnnotation;
  return schema("TensorAnnotation", text(1, "tensor_name", &M::tensor_name),
                field(2, "quant_parameter_tensor_names", &M::quant_parameter_tensor_names));
}();

template <>
inline constexpr auto kSchema<GraphProto> = [] {
  using M = GraphProto;
  // Nodes keep the order they have in the input; ONNX requires that order to be topological.
  return schema("GraphProto", field(1, "node", &M::node), text(2, "name", &M::name),
                field(5, "initializer", &M::initializer), text(10, "doc_string", &M::doc_string),
                field(11, "input", &M::input), field(12, "output", &M::output),
                field(13, "value_info", &M::value_info),
                field(14, "quantization_annotation", &M::quantization_annotation),
                field(15, "sparse_initializer", &M::sparse_initializer),
                field(16, "metadata_props", &M::metadata_props));
}();

template <>
inline constexpr auto kSchema<TrainingInfoProto> = [] {
  using M = TrainingInfoProto;
  return schema("TrainingInfoProto", field(1, "initialization", &M::initialization),
                field(2, "algorithm", &M::algorithm), field(3, "initialization_binding", &M::initialization_binding),
                field(4, "update_binding", &M::update_binding));
}();

template <>
inline constexpr auto kSchema<FunctionProto> = [] {
  using M = FunctionProto;
  // attribute (6) is a list of bare names and therefore text, while attribute_proto (11) holds
  // whole attributes, the ones with default values.
  return schema("FunctionProto", text(1, "name", &M::name), text(4, "input", &M::input),
                text(5, "output", &M::output), text(6, "attribute", &M::attribute), field(7, "node", &M::node),
                text(8, "doc_string", &M::doc_string), field(9, "opset_import", &M::opset_import),
                text(10, "domain", &M::domain), field(11, "attribute_proto", &M::attribute_proto),
                field(12, "value_info", &M::value_info), text(13, "overload", &M::overload),
                field(14, "metadata_props", &M::metadata_props));
}();

template <>
inline constexpr auto kSchema<DeviceConfigurationProto> = [] {
  using M = DeviceConfigurationProto;
  return schema("DeviceConfigurationProto", text(1, "name", &M::name), field(2, "num_devices", &M::num_devices),
                text(3, "device", &M::device));
}();

template <>
inline constexpr auto kSchema<ModelProto> = [] {
  using M = ModelProto;
  // graph is a single message, so a second field 7 merges into the first graph and its nodes are
  // appended to those already read.
  return schema("ModelProto", field(1, "ir_version", &M::ir_version), text(2, "producer_name", &M::producer_name),
                text(3, "producer_version", &M::producer_version), text(4, "domain", &M::domain),
                field(5, "model_version", &M::model_version), text(6, "doc_string", &M::doc_string),
                field(7, "graph", &M::graph), field(8, "opset_import", &M::opset_import),
                field(14, "metadata_props", &M::metadata_props), field(20, "training_info", &M::training_info),
                field(25, "functions", &M::functions), field(26, "configuration", &M::configuration));
}();

// The scan view keeps only length-delimited fields; every other field
// number falls through to the skip below.
template <>
inline constexpr auto kSchema<ScanStringEntryProto> = [] {
  using M = ScanStringEntryProto;
  return schema("ScanStringEntryProto", text(1, "key", &M::key), text(2, "value", &M::value));
}();

template <>
inline constexpr auto kSchema<ScanAttributeProto> = [] {
  using M = ScanAttributeProto;
  // g and graphs are kept so that the scan reaches the nodes of subgraphs. t (5) and tensors (10)
  // have no entry, so tensor data inside attributes is skipped and not copied.
  return schema("ScanAttributeProto", text(1, "name", &M::name), field(6, "g", &M::g),
                field(11, "graphs", &M::graphs));
}();

template <>
inline constexpr auto kSchema<ScanNodeProto> = [] {
  using M = ScanNodeProto;
  return schema("ScanNodeProto", text(3, "name", &M::name), text(4, "op_type", &M::op_type),
                field(5, "attribute", &M::attribute), text(7, "domain", &M::domain),
                field(9, "metadata_props", &M::metadata_props));
}();

template <>
inline constexpr auto kSchema<ScanGraphProto> = [] {
  using M = ScanGraphProto;
  // Initializers (5) have no entry, so the weights stored in the graph are passed over.
  return schema("ScanGraphProto", field(1, "node", &M::node), text(2, "name", &M::name),
                field(16, "metadata_props", &M::metadata_props));
}();

template <>
inline constexpr auto kSchema<ScanModelProto> = [] {
  using M = ScanModelProto;
  return schema("ScanModelProto", field(7, "graph", &M::graph), field(14, "metadata_props", &M::metadata_props));
}();

template <>
inline constexpr auto kSchema<BoundaryTensorProto> = [] {
  using M = BoundaryTensorProto;
  // The numbers are those of TensorProto, as both records read the same bytes. raw_data is reduced
  // to its length; a tensor whose values sit in float_data or another typed field leaves
  // raw_data_length untouched.
  return schema("BoundaryTensorProto", field(1, "dims", &M::dims), field(2, "data_type", &M::data_type),
                text(8, "name", &M::name), length_of(9, "raw_data", &M::raw_data_length),
                field(13, "external_data", &M::external_data), field(14, "data_location", &M::data_location));
}();

template <>
inline constexpr auto kSchema<BoundaryAttributeProto> = [] {
  using M = BoundaryAttributeProto;
  // Only integer values are kept. An attribute of another kind leaves its name but no value, and
  // since g and graphs have no entry, nodes inside subgraphs are not reached.
  return schema("BoundaryAttributeProto", text(1, "name", &M::name), field(3, "i", &M::i));
}();

template <>
inline constexpr auto kSchema<BoundaryNodeProto> = [] {
  using M = BoundaryNodeProto;
  return schema("BoundaryNodeProto", text(1, "input", &M::input), text(2, "output", &M::output),
                text(4, "op_type", &M::op_type), field(5, "attribute", &M::attribute), text(7, "domain", &M::domain));
}();

template <>
inline constexpr auto kSchema<BoundaryGraphProto> = [] {
  using M = BoundaryGraphProto;
  // The names of the graph and its value_info are not kept, only what describes its nodes,
  // weights, inputs and outputs.
  return schema("BoundaryGraphProto", field(1, "node", &M::node), field(5, "initializer", &M::initializer),
                field(11, "input", &M::input), field(12, "output", &M::output));
}();

template <>
inline constexpr auto kSchema<BoundaryModelProto> = [] {
  using M = BoundaryModelProto;
  return schema("BoundaryModelProto", field(7, "graph", &M::graph));
}();

// Reads one field whose key has been read, with `budget` the depth budget
// of the message's own fields. On failure it adds (message, field) to the
// context, except for failures while skipping an unknown field, which
// belong to no field of this message.
template <typename M, std::size_t... I>
inline bool merge_field(WireReader& r, M& m, std::uint32_t number, W wt, int budget, std::index_sequence<I...>) {
  constexpr const auto& kMessage = kSchema<M>;
  // Set just before the matching entry reads, so that after a failure it names the field for the
  // error context.
  const char* name = nullptr;
  // Kept apart from `known`: that one says the number matched, this one that the read succeeded.
  // The comma expression ends in true even when the read failed, so the fold stops there and a
  // failed field is not then skipped as an unknown one.
  bool ok = false;
  // The field numbers are constants here, so the compiler turns this into
  // a switch.
  const bool known = ((number == std::get<I>(kMessage.fields).number &&
                       (name = std::get<I>(kMessage.fields).name,
                        ok = std::get<I>(kMessage.fields).merge(r, wt, m, budget), true)) ||
                      ...);
  // In the wire format a group is closed by an end key with its own number and may hold other
  // groups, so skipping takes both the number and the budget.
  if (!known) return r.skip_field(number, wt, budget);
  // The result of push is what the caller sees on failure, so it has to be false. Pairs are added
  // on the way out of the recursion, innermost first: bad dims in an initializer give
  // (TensorProto, dims), (GraphProto, initializer), (ModelProto, graph).
  return ok || r.push(kMessage.name, name);
}

template <typename M>
bool merge_field(WireReader& r, M& m, std::uint32_t number, W wt, int budget) {
  // The entry count is taken from the table's type, so a new entry in a schema needs no change
  // here.
  constexpr std::size_t kCount = std::tuple_size_v<decltype(kSchema<M>.fields)>;
  return merge_field(r, m, number, wt, budget, std::make_index_sequence<kCount>());
}

// A nested message: needs budget to enter, reads its fields with one less,
// and must end exactly where its length prefix says.
template <typename M>
bool merge_message(WireReader& r, W wt, M& msg, int budget) {
  // The budget is checked before the length is read, so input that nests too deeply stops here
  // instead of growing the call stack further.
  if (!r.check_wire_type(wt, W::LengthDelimited) || !r.check_budget(budget)) return false;
  std::size_t limit = 0;
  if (!r.enter_length_delimited(limit)) return false;
  // `limit` counts the bytes that must remain once the message ends. With 50 bytes left after a
  // length prefix of 20, the loop runs until 30 remain. A field that reads past the end also stops
  // the loop, and the final call then decides whether the end was exact.
  while (r.remaining() > limit) {
    std::uint32_t field = 0;
    W field_type = W::Varint;
    if (!r.read_key(field, field_type) || !merge_field(r, msg, field, field_type, budget - 1)) return false;
  }
  return r.leave_length_delimited(limit);
}

}  // namespace

namespace {

// Takes the reader from outside so that a caller can set it up before the first read.
template <typename M>
tl::expected<M, DecodeError> decode_with(WireReader& r) {
  M msg;
  // The outermost message has no length prefix and runs to the end of the input. Empty input is
  // therefore a success and gives a default record.
  while (!r.at_end()) {
    std::uint32_t field = 0;
    W wt = W::Varint;
    // Top-level fields start with the full limit, and each nested message passes one less to its
    // own fields. On failure the partly filled record is dropped, so callers never see half a
    // model.
    if (!r.read_key(field, wt) || !merge_field(r, msg, field, wt, kRecursionLimit)) {
      return tl::unexpected(r.take_error());
    }
  }
  return msg;
}

}  // namespace

// Defined here and not in a header, so code elsewhere can link only against the types instantiated
// below.
template <typename M>
tl::expected<M, DecodeError> decode_message(std::span<const std::uint8_t> bytes) {
  WireReader r(bytes);
  return decode_with<M>(r);
}

// A record type that others decode directly needs a line in this list as well as a schema. The
// macro supplies the semicolon, so the lines have none.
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
OSTREL_ONNX_DECODE(ScanModelProto)
OSTREL_ONNX_DECODE(BoundaryModelProto)
#undef OSTREL_ONNX_DECODE

tl::expected<ModelProto, LoadError> decode_model_bytes(std::span<const std::uint8_t> bytes) {
  auto model = decode_message<ModelProto>(bytes);
  // The message and field context collected on the way out is flattened into one string here.
  if (!model) return tl::unexpected(LoadError(LoadError::ProtobufParse{model.error().message()}));
  // The result has a different error type, so the record has to be handed over to a new expected;
  // moving it avoids a copy of the whole model, weights included.
  return std::move(*model);
}

tl::expected<ModelProto, LoadError> decode_mapped_model_bytes(std::span<const std::uint8_t> bytes) {
  WireReader r(bytes);
  // Must be set before decoding starts in order to cover the whole input. decode_message builds
  // its own reader and offers no place for this, hence the direct call of decode_with.
  r.drop_copied_pages(true);
  auto model = decode_with<ModelProto>(r);
  if (!model) return tl::unexpected(LoadError(LoadError::ProtobufParse{model.error().message()}));
  return std::move(*model);
}

tl::expected<ModelProto, LoadError> decode_model_bytes(std::string_view bytes) {
  // Views the same characters as unsigned bytes, without a copy. The span is built explicitly
  // because passing the string_view itself would select this overload again and never end.
  return decode_model_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace ostrel::onnx
