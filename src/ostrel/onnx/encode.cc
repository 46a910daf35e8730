/*
 * Turns ONNX records into protobuf wire bytes by walking the same `body` templates twice. `encode`
 * first runs `body` on a `Counter` to learn the exact size, allocates a vector of that size, then
 * runs `body` again on a `Writer` that stores through a bare pointer. Each `body` overload is a
 * list of field numbers in output order, and the small field helpers decide whether a value is
 * left out and how it is laid out. Nested records go through `message`, which calls back into
 * `body`, so the recursion follows the record. The `Writer` has no bound to check against, so both
 * passes must make the same sequence of calls.
 */
#include "ostrel/onnx/encode.h"

#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

#include "support/internal_error.h"

namespace ostrel::onnx {
namespace {

// Wire types, stored in the low three bits of a key. They tell a reader how to skip a field whose
// number it does not know.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

// The `| 1` gives zero a bit width of one without changing the width of other values. Worked
// through: 127 has 7 bits, (7 + 6) / 7 = 1; 300 has 9 bits, 15 / 7 = 2; a full 64-bit value gives
// 70 / 7 = 10.
std::size_t varint_size(std::uint64_t v) {
  // One byte per started group of seven significant bits; zero takes one.
  return static_cast<std::size_t>((std::bit_width(v | 1) + 6) / 7);
}

// The two passes share every message's field list: `Counter` adds up
// sizes, `Writer` stores bytes. A nested message is written as key, body
// length, body; the length is counted just before the body is written, so
// nothing is moved or patched afterwards.
struct Counter {
  std::size_t n = 0;
  void varint(std::uint64_t v) { n += varint_size(v); }
  void raw(const void*, std::size_t len) { n += len; }
};

// `p` is the next free byte and moves forward with each store. The caller must have reserved the
// room, since there is no end pointer here.
struct Writer {
  std::uint8_t* p;
  void varint(std::uint64_t v) {
    // The low seven bits go out first, and the high bit says that another byte follows. For 300
    // (0x12C) the loop stores 0xAC and shifts to 2, which is below 0x80 and becomes the last byte,
    // 0x02.
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
  }
  void raw(const void* data, std::size_t len) {
    // An empty vector may return a null `data()`, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (len != 0) std::memcpy(p, data, len);
    p += len;
  }
};

// A field number up to 15 gives a one-byte key; 16 and above need two. Field 20 as a varint is 20
// * 8 + 0 = 160, stored as A0 01. The number is widened before the shift so that no high bits are
// lost.
template <typename S>
void key(S& s, std::uint32_t field, std::uint32_t wire) {
  s.varint((std::uint64_t{field} << 3) | wire);
}

// int32 and enum values are sign-extended, so a negative one takes ten bytes.
template <typename S, typename I>
void always_int(S& s, std::uint32_t field, I v) {
  key(s, field, kVarint);
  s.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

// Zero is the value a proto3 reader assumes for an absent field, so leaving it out loses nothing.
// Where a set zero must differ from an unset field, call `always_int` instead.
template <typename S, typename I>
void int_field(S& s, std::uint32_t field, I v) {
  if (v != 0) always_int(s, field, v);
}

// An empty text still produces its key and a zero length. List elements and set alternatives
// depend on this, because for them presence carries meaning.
template <typename S>
void always_text(S& s, std::uint32_t field, const std::string& v) {
  key(s, field, kDelimited);
  s.varint(v.size());
  s.raw(v.data(), v.size());
}

template <typename S>
void text_field(S& s, std::uint32_t field, const std::string& v) {
  if (!v.empty()) always_text(s, field, v);
}

// Same layout as `text_field`, for the `RawBytes` container.
template <typename S>
void bytes_field(S& s, std::uint32_t field, const RawBytes& v) {
  if (v.empty()) return;
  key(s, field, kDelimited);
  s.varint(v.size());
  s.raw(v.data(), v.size());
}

// Empty elements are not skipped: dropping one would shift the position of those after it.
template <typename S>
void texts(S& s, std::uint32_t field, const std::vector<std::string>& v) {
  for (const std::string& e : v) always_text(s, field, e);
}

// The whole list sits behind one key and one byte length, so the elements' sizes have to be added
// up before the first one is written.
template <typename S, typename I>
void packed_ints(S& s, std::uint32_t field, const std::vector<I>& v) {
  if (v.empty()) return;
  std::size_t len = 0;
  // A direct cast of a negative int32 to uint64 also extends the sign, so this count agrees with
  // the bytes written below: -7 counts as ten here and takes ten there.
  for (I e : v) len += varint_size(static_cast<std::uint64_t>(e));
  key(s, field, kDelimited);
  s.varint(len);
  // Sign extension of int32 happens through the cast to int64 first.
  for (I e : v) {
    if constexpr (std::is_signed_v<I>) {
      s.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(e)));
    } else {
      s.varint(static_cast<std::uint64_t>(e));
    }
  }
}

// Elements have a fixed width, so the length is a plain product; three floats give 12.
template <typename S, typename F>
void packed_fixed(S& s, std::uint32_t field, const std::vector<F>& v) {
  if (v.empty()) return;
  key(s, field, kDelimited);
  s.varint(v.size() * sizeof(F));
  for (F e : v) {
    // Little-endian IEEE-754 bytes, independent of the host's order.
    using U = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
    // Taking the bit pattern keeps what a numeric conversion would lose, such as the sign of
    // negative zero.
    U bits = std::bit_cast<U>(e);
    std::uint8_t b[sizeof(F)];
    // Byte i takes bits 8i to 8i + 7. For 1.5f, with bits 0x3FC00000, the output is 00 00 C0 3F.
    for (std::size_t i = 0; i < sizeof(F); ++i) b[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    s.raw(b, sizeof(F));
  }
}

// Every message body, declared up front because messages nest each other.
template <typename S>
void body(S& s, const StringStringEntryProto& m);
template <typename S>
void body(S& s, const OperatorSetIdProto& m);
template <typename S>
void body(S& s, const TensorProto::Segment& m);
template <typename S>
void body(S& s, const TensorProto& m);
template <typename S>
void body(S& s, const SparseTensorProto& m);
template <typename S>
void body(S& s, const TensorShapeProto::Dimension& m);
template <typename S>
void body(S& s, const TensorShapeProto& m);
template <typename S>
void body(S& s, const TypeProto::Tensor& m);
template <typename S>
void body(S& s, const TypeProto::SparseTensor& m);
template <typename S>
void body(S& s, const TypeProto::Sequence& m);
template <typename S>
void body(S& s, const TypeProto::Optional& m);
template <typename S>
void body(S& s, const TypeProto::Map& m);
template <typename S>
void body(S& s, const TypeProto::Opaque& m);
template <typename S>
void body(S& s, const TypeProto& m);
template <typename S>
void body(S& s, const AttributeProto& m);
template <typename S>
void body(S& s, const ValueInfoProto& m);
template <typename S>
void body(S& s, const IntIntListEntryProto& m);
template <typename S>
void body(S& s, const SimpleShardedDimProto& m);
template <typename S>
void body(S& s, const ShardedDimProto& m);
template <typename S>
void body(S& s, const ShardingSpecProto& m);
template <typename S>
void body(S& s, const NodeDeviceConfigurationProto& m);
template <typename S>
void body(S& s, const NodeProto& m);
template <typename S>
void body(S& s, const TensorAnnotation& m);
template <typename S>
void body(S& s, const GraphProto& m);
template <typename S>
void body(S& s, const TrainingInfoProto& m);
template <typename S>
void body(S& s, const FunctionProto& m);
template <typename S>
void body(S& s, const DeviceConfigurationProto& m);
template <typename S>
void body(S& s, const ModelProto& m);

// Used for the whole record by `encode` and for nested ones by `message`, so length prefixes and
// the buffer size come from the same count.
template <typename M>
std::size_t body_size(const M& m) {
  Counter c;
  body(c, m);
  return c.n;
}

// Writes the message whatever it holds; an empty body still gives a key and a zero length. Callers
// decide beforehand whether it is present. While writing, a nested body is counted again at each
// enclosing level, so the work grows with depth as well as size.
template <typename S, typename M>
void message(S& s, std::uint32_t field, const M& m) {
  const std::size_t len = body_size(m);
  key(s, field, kDelimited);
  s.varint(len);
  if constexpr (std::is_same_v<S, Counter>) {
    // The length is already known, so it is added as a number. Walking the body again here would
    // double the counting work at each level of nesting.
    s.n += len;
  } else {
    body(s, m);
  }
}

// Presence decides, not content: a box holding a default record is written, an empty box is not.
template <typename S, typename M>
void message_field(S& s, std::uint32_t field, const Boxed<M>& m) {
  if (m) message(s, field, *m);
}

template <typename S, typename M>
void messages(S& s, std::uint32_t field, const std::vector<M>& v) {
  for (const M& e : v) message(s, field, e);
}

template <typename S>
void body(S& s, const StringStringEntryProto& m) {
  text_field(s, 1, m.key);
  text_field(s, 2, m.value);
}

template <typename S>
void body(S& s, const OperatorSetIdProto& m) {
  text_field(s, 1, m.domain);
  int_field(s, 2, m.version);
}

template <typename S>
void body(S& s, const TensorProto::Segment& m) {
  int_field(s, 1, m.begin);
  int_field(s, 2, m.end);
}

// The numbers rise down the list and must keep doing so, since callers compare encodings byte for
// byte. The same holds for the other overloads, except where `TypeProto` puts its alternative
// first.
template <typename S>
void body(S& s, const TensorProto& m) {
  packed_ints(s, 1, m.dims);
  int_field(s, 2, m.data_type);
  message_field(s, 3, m.segment);
  packed_fixed(s, 4, m.float_data);
  packed_ints(s, 5, m.int32_data);
  texts(s, 6, m.string_data);
  packed_ints(s, 7, m.int64_data);
  text_field(s, 8, m.name);
  bytes_field(s, 9, m.raw_data);
  packed_fixed(s, 10, m.double_data);
  packed_ints(s, 11, m.uint64_data);
  text_field(s, 12, m.doc_string);
  messages(s, 13, m.external_data);
  int_field(s, 14, m.data_location);
  // From field 16 on the key takes two bytes: 16 * 8 + 2 = 130, stored as 82 01.
  messages(s, 16, m.metadata_props);
}

template <typename S>
void body(S& s, const SparseTensorProto& m) {
  message_field(s, 1, m.values);
  message_field(s, 2, m.indices);
  packed_ints(s, 3, m.dims);
}

// A set one-of alternative is written even when it is zero or empty.
template <typename S>
void dim_choice(S& s, const std::variant<std::monostate, std::int64_t, std::string>& v) {
  // The variant holds one alternative at a time, so at most one of these lines writes; `monostate`
  // matches neither. Field numbers 1 and 2 are fixed here because both callers use them for this
  // choice and continue at 3.
  if (const auto* value = std::get_if<std::int64_t>(&v)) always_int(s, 1, *value);
  if (const auto* param = std::get_if<std::string>(&v)) always_text(s, 2, *param);
}

template <typename S>
void body(S& s, const TensorShapeProto::Dimension& m) {
  dim_choice(s, m.value);
  text_field(s, 3, m.denotation);
}

// With no dimensions the body is empty, but a present shape still appears in its tensor type as 12
// 00, which keeps it apart from an absent shape.
template <typename S>
void body(S& s, const TensorShapeProto& m) {
  messages(s, 1, m.dim);
}

template <typename S>
void body(S& s, const TypeProto::Tensor& m) {
  int_field(s, 1, m.elem_type);
  message_field(s, 2, m.shape);
}

template <typename S>
void body(S& s, const TypeProto::SparseTensor& m) {
  int_field(s, 1, m.elem_type);
  message_field(s, 2, m.shape);
}

// `elem_type` leads back to the `TypeProto` overload, so types such as a sequence of maps nest
// through here.
template <typename S>
void body(S& s, const TypeProto::Sequence& m) {
  message_field(s, 1, m.elem_type);
}

template <typename S>
void body(S& s, const TypeProto::Optional& m) {
  message_field(s, 1, m.elem_type);
}

template <typename S>
void body(S& s, const TypeProto::Map& m) {
  int_field(s, 1, m.key_type);
  message_field(s, 2, m.value_type);
}

template <typename S>
void body(S& s, const TypeProto::Opaque& m) {
  text_field(s, 1, m.domain);
  text_field(s, 2, m.name);
}

template <typename S>
void body(S& s, const TypeProto& m) {
  // The alternative comes first, then the denotation (field 6), even for
  // alternatives numbered above it.
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        // Each instantiation of the lambda keeps at most one of these calls. A type without a
        // branch writes nothing and compiles without complaint, so a new alternative needs its own
        // line here.
        if constexpr (std::is_same_v<A, TypeProto::Tensor>) message(s, 1, alt);
        if constexpr (std::is_same_v<A, TypeProto::Sequence>) message(s, 4, alt);
        if constexpr (std::is_same_v<A, TypeProto::Map>) message(s, 5, alt);
        if constexpr (std::is_same_v<A, TypeProto::Opaque>) message(s, 7, alt);
        if constexpr (std::is_same_v<A, TypeProto::SparseTensor>) message(s, 8, alt);
        if constexpr (std::is_same_v<A, TypeProto::Optional>) message(s, 9, alt);
      },
      m.value);
  text_field(s, 6, m.denotation);
}

template <typename S>
void body(S& s, const AttributeProto& m) {
  text_field(s, 1, m.name);
  // Negative zero compares equal to zero and is left out; NaN is written.
  if (!(m.f == 0.0f)) {
    // A fixed32 field carries no length, just the key 2 * 8 + 5 = 0x15 and four bytes, lowest
    // first.
    key(s, 2, kFixed32);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(m.f);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                               static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    s.raw(b, 4);
  }
  int_field(s, 3, m.i);
  text_field(s, 4, m.s);
  message_field(s, 5, m.t);
  message_field(s, 6, m.g);
  packed_fixed(s, 7, m.floats);
  packed_ints(s, 8, m.ints);
  texts(s, 9, m.strings);
  messages(s, 10, m.tensors);
  messages(s, 11, m.graphs);
  text_field(s, 13, m.doc_string);
  message_field(s, 14, m.tp);
  messages(s, 15, m.type_protos);
  // Small enum values still cost three bytes here, as the key for field 20 takes two.
  int_field(s, 20, m.type);
  text_field(s, 21, m.ref_attr_name);
  message_field(s, 22, m.sparse_tensor);
  messages(s, 23, m.sparse_tensors);
}

template <typename S>
void body(S& s, const ValueInfoProto& m) {
  text_field(s, 1, m.name);
  message_field(s, 2, m.type);
  text_field(s, 3, m.doc_string);
  messages(s, 4, m.metadata_props);
}

template <typename S>
void body(S& s, const IntIntListEntryProto& m) {
  int_field(s, 1, m.key);
  packed_ints(s, 2, m.value);
}

// `dim_choice` covers fields 1 and 2, so a set dimension of zero is kept while a zero shard count
// is left out.
template <typename S>
void body(S& s, const SimpleShardedDimProto& m) {
  dim_choice(s, m.dim);
  int_field(s, 3, m.num_shards);
}

template <typename S>
void body(S& s, const ShardedDimProto& m) {
  int_field(s, 1, m.axis);
  messages(s, 2, m.simple_sharding);
}

template <typename S>
void body(S& s, const ShardingSpecProto& m) {
  text_field(s, 1, m.tensor_name);
  packed_ints(s, 2, m.device);
  messages(s, 3, m.index_to_device_group_map);
  messages(s, 4, m.sharded_dim);
}

template <typename S>
void body(S& s, const NodeDeviceConfigurationProto& m) {
  text_field(s, 1, m.configuration_id);
  messages(s, 2, m.sharding_spec);
  int_field(s, 3, m.pipeline_stage);
}

// Inputs and outputs are matched by position, so they use `texts`, which keeps empty names.
// Attributes may hold graphs, which hold nodes again; the call depth follows that nesting.
template <typename S>
void body(S& s, const NodeProto& m) {
  texts(s, 1, m.input);
  texts(s, 2, m.output);
  text_field(s, 3, m.name);
  text_field(s, 4, m.op_type);
  messages(s, 5, m.attribute);
  text_field(s, 6, m.doc_string);
  text_field(s, 7, m.domain);
  text_field(s, 8, m.overload);
  messages(s, 9, m.metadata_props);
  messages(s, 10, m.device_configurations);
}

template <typename S>
void body(S& s, const TensorAnnotation& m) {
  text_field(s, 1, m.tensor_name);
  messages(s, 2, m.quant_parameter_tensor_names);
}

template <typename S>
void body(S& s, const GraphProto& m) {
  messages(s, 1, m.node);
  text_field(s, 2, m.name);
  messages(s, 5, m.initializer);
  text_field(s, 10, m.doc_string);
  messages(s, 11, m.input);
  messages(s, 12, m.output);
  messages(s, 13, m.value_info);
  messages(s, 14, m.quantization_annotation);
  messages(s, 15, m.sparse_initializer);
  messages(s, 16, m.metadata_props);
}

template <typename S>
void body(S& s, const TrainingInfoProto& m) {
  message_field(s, 1, m.initialization);
  message_field(s, 2, m.algorithm);
  messages(s, 3, m.initialization_binding);
  messages(s, 4, m.update_binding);
}

// `attribute` is a list of bare names, while `attribute_proto` holds full attribute records, hence
// the different helpers.
template <typename S>
void body(S& s, const FunctionProto& m) {
  text_field(s, 1, m.name);
  texts(s, 4, m.input);
  texts(s, 5, m.output);
  texts(s, 6, m.attribute);
  messages(s, 7, m.node);
  text_field(s, 8, m.doc_string);
  messages(s, 9, m.opset_import);
  text_field(s, 10, m.domain);
  messages(s, 11, m.attribute_proto);
  messages(s, 12, m.value_info);
  text_field(s, 13, m.overload);
  messages(s, 14, m.metadata_props);
}

template <typename S>
void body(S& s, const DeviceConfigurationProto& m) {
  text_field(s, 1, m.name);
  int_field(s, 2, m.num_devices);
  texts(s, 3, m.device);
}

// The outermost record has no key or length of its own, because `encode` calls `body` directly
// rather than through `message`.
template <typename S>
void body(S& s, const ModelProto& m) {
  int_field(s, 1, m.ir_version);
  text_field(s, 2, m.producer_name);
  text_field(s, 3, m.producer_version);
  text_field(s, 4, m.domain);
  int_field(s, 5, m.model_version);
  text_field(s, 6, m.doc_string);
  message_field(s, 7, m.graph);
  messages(s, 8, m.opset_import);
  messages(s, 14, m.metadata_props);
  messages(s, 20, m.training_info);
  messages(s, 25, m.functions);
  messages(s, 26, m.configuration);
}

template <typename M>
std::vector<std::uint8_t> encode(const M& m) {
  const std::size_t len = body_size(m);
  std::vector<std::uint8_t> out(len);
  // The writer points into the vector's storage, so `out` must not be resized before the write
  // pass has ended.
  Writer w{out.data()};
  body(w, m);
  // The cursor ends exactly at the buffer's end when both passes agree. For a record with nothing
  // to write, the length is zero and the cursor never moves, so the check holds as well.
  support::check_invariant(w.p == out.data() + len, "model writer: length pass and write pass disagree");
  return out;
}

}  // namespace

// Neither entry point adds a header or type tag, so a reader has to know which kind of record the
// bytes hold.
std::vector<std::uint8_t> encode_linked_model(const ModelProto& model) { return encode(model); }
std::vector<std::uint8_t> encode_function_proto(const FunctionProto& function) { return encode(function); }

}  // namespace ostrel::onnx
