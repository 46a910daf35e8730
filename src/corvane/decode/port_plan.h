// The decoder port plan: which graph port of a decoder plays which role (the
// token or embedding input, the logits output, the mask and position inputs,
// the hidden-state output, the KV cache pairs and the fixed loop-carried
// state pairs), taken from the decoder's io block when the package declares
// one and inferred from tensor shapes otherwise. Every disagreement between
// the declaration and the graph is refused here, before any state exists.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/decode/decode_values.h"
#include "corvane/decode/decoder_io.h"

namespace corvane::decode {

struct DecoderPortPlan {
  std::vector<std::pair<std::string, std::string>> kv_pairs;     // (input, output)
  std::vector<std::pair<std::string, std::string>> state_pairs;  // (input, output)
  std::optional<std::string> token_input;
  std::optional<std::string> embedding_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_input;
  std::string logits_output;
  std::optional<std::string> hidden_output;
};

// Shape predicates of role inference.
bool is_rank_3(const Shape& shape);
bool is_rank_1_or_2(const Shape& shape);
bool last_dim_nonzero(const Shape& shape);

using PortPredicate = std::function<bool(const TensorDecl&)>;
// Rejects a port whose name is claimed; asks `inner` about any other.
PortPredicate unclaimed_port_filter(const std::set<std::string>& claimed, bool (*inner)(const Shape&));

// `abi` is the decoder's io block, none when the package declares none.
Boxed<DecoderPortPlan> pair_decoder_state_ports(const GraphIo& io, const DecoderAbi* abi,
                                                const std::optional<PositionSpec>& positions);

// The position input of the plan: the declared one, or the input of a
// `pipeline.positions` contract that the graph carries in a usable form.
Boxed<std::optional<std::string>> check_positions_contract(const GraphIo& io, const DecoderAbi& abi,
                                                           const std::optional<PositionSpec>& positions);

}  // namespace corvane::decode
