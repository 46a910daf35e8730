// Decoder I/O contracts: the declared KV pairs and static-cache ports checked
// against what a session (or a graph file) exposes, and the recognition of
// unnamed ports from their tensor shapes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/decode/decoder_abi.h"
#include "corvane/ort/error.h"
#include "corvane/ort/session.h"
#include "corvane/ort/tensor.h"
#include "corvane/ort/text_model.h"

namespace corvane::decode {

using ort::ElementType;
using ort::OrtError;
using ort::Result;
using ort::Shape;
using ort::Status;

// One declared graph input or output: name, dims (negative: no fixed size),
// element type.
using TensorDecl = ort::IoInfo;

// The inputs and outputs of a model, from a session or read from its file.
struct GraphIo {
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<TensorDecl> inputs;
  std::vector<TensorDecl> outputs;
  // KV geometry the graph's attention nodes fix, by KV port name (read
  // from a graph file only).
  std::map<std::string, ort::AttentionKvFacts> attention_kv;

  static GraphIo of(const ort::OrtSession& session);
  static GraphIo from_decls(std::vector<TensorDecl> inputs, std::vector<TensorDecl> outputs);
  const TensorDecl* input(const std::string& name) const;
  const TensorDecl* output(const std::string& name) const;
};

struct KvIoPair {
  std::string input_name;
  std::string output_name;
  TensorDecl input;
  // The axis along which the KV tensor grows: rank - 2.
  size_t seq_axis = 0;
};

struct StaticCacheLayer {
  TensorDecl key_input;
  TensorDecl value_input;
  std::string key_output;
  std::string value_output;
};

struct StaticCacheIo {
  std::vector<StaticCacheLayer> layers;
  size_t layer_count = 0;
  uint64_t capacity = 0;
  uint64_t kv_dim = 0;
  ElementType element_type = ElementType::Float32;
  bool has_position = false;
  std::string token_input;
  std::string write_indices_input;
  std::string kv_sequence_length_input;
  std::optional<std::string> position_input;
};

// The positional KV pairing rule: both lists or neither, of equal length.
inline constexpr std::string_view kKvPairingUndeclared =
    "io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)";
std::string kv_pairing_length_text(size_t inputs, size_t outputs);
Result<std::vector<KvIoPair>> validate_kv_io_pairs(const GraphIo& io, const DecoderAbi* abi);

Result<KvIoPair> validate_kv_io(const GraphIo& io, const std::string& input_name, const std::string& output_name);
Result<std::optional<StaticCacheIo>> validate_static_cache_io(const GraphIo& io, const DecoderAbi* abi);

// Port resolution by declared name or a unique shape match.
struct PortChoice {
  std::string name;
  bool inferred = false;
};

using PortResult = tl::expected<std::optional<PortChoice>, std::string>;

PortResult resolve_input_port(const std::vector<TensorDecl>& ports, const std::optional<std::string>& declared,
                              const std::string& role, const std::set<std::string>& claimed,
                              const std::function<bool(const TensorDecl&)>& matches);
PortResult resolve_logits_output(const std::vector<TensorDecl>& ports, const std::optional<std::string>& declared,
                                 const std::string& role, const std::set<std::string>& claimed);

// ["a", "b"]
std::string render_name_list(const std::vector<std::string>& names);

}  // namespace corvane::decode
