/*
 * Works out which graph port of a decoder plays which role and refuses packages whose declaration
 * and graph disagree. With an io block, the names declared for other roles are claimed first, then
 * the main input and the logits are resolved by declaration or by shape among unclaimed ports, and
 * then declared ports, KV pairs, state pairs and the position contract are checked in that order.
 * Without one, shapes alone decide and no state is bound. The first failing check supplies the
 * error, so the order of the checks decides which text a package with several mismatches produces.
 */
#include "corvane/decode/port_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "corvane/metadata/schema/schema_engine.h"

namespace corvane::decode {

using ort::element_type_name;
using ort::render_shape;

namespace {

constexpr const char* kDeclareRole = "declare the port's role in pipeline.workflow.components.<component>.ports.roles";

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Element types a replace-state input may have. Int64 belongs here but not in floating(), which
// looks for undeclared state, so the two lists cannot be merged.
bool zero_initialisable(ElementType t) {
  return t == ElementType::Float32 || t == ElementType::Float16 || t == ElementType::BFloat16 ||
         t == ElementType::Int64;
}

// Helps plan_without_io spot state that nobody declared: a floating-point input of rank three or
// more that is not the embedding. Int64 inputs of such a rank do not trigger that refusal.
bool floating(ElementType t) {
  return t == ElementType::Float32 || t == ElementType::Float16 || t == ElementType::BFloat16;
}

// The one port that `fits`: none, its name, or the ambiguity refusal.
Boxed<std::optional<std::string>> unique_port(const std::vector<TensorDecl>& ports, const char* role,
                                              const PortPredicate& fits) {
  std::vector<metadata::schema::SessionPort> described;
  described.reserve(ports.size());
  for (const auto& p : ports) described.push_back({p.name, p.shape, element_type_name(p.element_type)});
  // The predicate receives a reference into described, and its offset from the start finds the
  // matching declaration, because both vectors share one order. This holds only while the callee
  // passes elements of that very vector and not copies.
  auto found = metadata::schema::resolve_unique_port(described, role, [&](const metadata::schema::SessionPort& d) {
    return fits(ports[static_cast<size_t>(&d - described.data())]);
  });
  if (!found) return boxed(std::move(found.error()));
  return std::move(*found);
}

// A role with an io block: the declared port, which the graph must carry,
// or the one unclaimed port that fits.
Boxed<std::optional<std::string>> resolve_role(const std::vector<TensorDecl>& ports,
                                               const std::vector<std::string>& names,
                                               const std::optional<std::string>& declared, const char* role,
                                               const PortPredicate& fits) {
  // A declared port is accepted by name alone. The shape and claim tests in fits apply only when
  // nothing is declared and the port has to be inferred.
  if (declared) {
    if (!contains(names, *declared))
      return boxed(fmt::format("{} declares port '{}', but the graph exposes {}", role, *declared,
                               render_name_list(names)));
    return declared;
  }
  return unique_port(ports, role, fits);
}

Boxed<DecoderPortPlan> plan_without_io(const GraphIo& io, const std::optional<PositionSpec>& positions) {
  // Checking the contract needs a DecoderAbi, which this path does not have, so a contract is
  // refused here and not silently ignored.
  if (positions)
    return boxed(
        "pipeline.positions requires an explicit decoder io block so its position input can be validated");
  // Adapts a shape-only test to a port predicate. No names are claimed on this path, so two rank-2
  // inputs, such as ids and a mask, already make the token input ambiguous.
  auto any = [](bool (*shape)(const Shape&)) { return [shape](const TensorDecl& d) { return shape(d.shape); }; };
  // A missing token or embedding input is not yet an error, since either one is enough; both
  // results are looked at together further down. Several matches for one role fail at once.
  auto token = unique_port(io.inputs, "token_input", any(is_rank_1_or_2));
  if (!token) return tl::unexpected(token.error());
  auto embedding = unique_port(io.inputs, "inputs_embeds_input", any(is_rank_3));
  if (!embedding) return tl::unexpected(embedding.error());
  auto logits = unique_port(io.outputs, "logits_output", any(last_dim_nonzero));
  if (!logits) return tl::unexpected(logits.error());
  if (!*token && !*embedding)
    return boxed(fmt::format("cannot resolve token_input or inputs_embeds_input from tensor shape; {}", kDeclareRole));
  if (!*logits) return boxed(fmt::format("cannot resolve logits_output from tensor shape; {}", kDeclareRole));
  // Without declared pairs no cache or state port can be bound.
  for (const auto& d : io.inputs)
    if (floating(d.element_type) && d.shape.size() >= 3 && d.name != embedding->value_or(""))
      return boxed(
          "decoder exposes stateful floating-point inputs that cannot be paired unambiguously by shape; declare "
          "kv_inputs and kv_outputs (or state_pairs)");
  // The KV pairs, state pairs, mask, position and hidden output stay empty, so this plan describes
  // a decoder without any bound state.
  DecoderPortPlan plan;
  plan.token_input = *token;
  plan.embedding_input = *embedding;
  plan.logits_output = **logits;
  return plan;
}

// Each row joins the key shown in the message to a pointer to the optional name, and an unset name
// is skipped. Inputs come before outputs, in row order, which fixes the text when several names
// are absent. The main input and the logits have already passed resolve_role when this runs, so
// the check matters for the remaining roles, including a token input declared next to an embedding
// source.
BoxedStatus check_declared_ports(const GraphIo& io, const DecoderAbi& abi) {
  const std::pair<const char*, const std::optional<std::string>*> inputs[] = {
      {"io.token_input", &abi.token_input},
      {"io.inputs_embeds_input", &abi.inputs_embeds_input},
      {"io.attention_mask_input", &abi.attention_mask_input},
      {"io.position_ids_input", &abi.position_ids_input},
      {"io.encoder_hidden_states_input", &abi.encoder_hidden_states_input},
  };
  for (const auto& [key, port] : inputs)
    if (*port && !contains(io.input_names, **port))
      return boxed(fmt::format("{} declares input '{}' but the graph does not expose it; graph inputs: {}", key, **port,
                               render_name_list(io.input_names)));
  const std::pair<const char*, const std::optional<std::string>*> outputs[] = {
      {"io.logits_output", &abi.logits_output},
      {"io.hidden_output", &abi.hidden_output},
  };
  for (const auto& [key, port] : outputs)
    if (*port && !contains(io.output_names, **port))
      return boxed(fmt::format("{} declares output '{}' but the graph does not expose it; graph outputs: {}", key,
                               **port, render_name_list(io.output_names)));
  return {};
}

// Pairs purely by position: inputs (a.k, a.v) and outputs (b.k, b.v) give (a.k, b.k) and (a.v,
// b.v). Names are looked up in the graph but not compared across the two lists, so reordering one
// list changes the pairs.
Boxed<std::vector<std::pair<std::string, std::string>>> pair_kv_ports(const GraphIo& io, const DecoderAbi& abi) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Declaring neither list is valid and gives no pairs, while declaring just one is refused
  // because its entries have no counterpart.
  if (!abi.kv_inputs && !abi.kv_outputs) return pairs;
  if (!abi.kv_inputs || !abi.kv_outputs) return boxed(std::string(kKvPairingUndeclared));
  const auto& ins = *abi.kv_inputs;
  const auto& outs = *abi.kv_outputs;
  // The lengths must agree before the last loop, which indexes outs by the positions of ins.
  if (ins.size() != outs.size()) return boxed(kv_pairing_length_text(ins.size(), outs.size()));
  for (const auto& name : ins)
    if (!contains(io.input_names, name))
      return boxed(fmt::format("io.kv_inputs declares input '{}' but the graph does not expose it; graph inputs: {}",
                               name, render_name_list(io.input_names)));
  for (const auto& name : outs)
    if (!contains(io.output_names, name))
      return boxed(fmt::format("io.kv_outputs declares output '{}' but the graph does not expose it; graph outputs: {}",
                               name, render_name_list(io.output_names)));
  for (size_t i = 0; i < ins.size(); ++i) pairs.emplace_back(ins[i], outs[i]);
  return pairs;
}

// Fixed replace-state pairs start at zero and take each step's output whole,
// so both ports must agree and every non-batch extent must be known.
Boxed<std::vector<std::pair<std::string, std::string>>> pair_state_ports(const GraphIo& io, const DecoderAbi& abi) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::string> seen_in, seen_out;
  // An undeclared KV list becomes an empty one, so the overlap test needs no special case. The
  // conditional yields a temporary, which the reference keeps alive until the function returns.
  const auto& kv_in = abi.kv_inputs ? *abi.kv_inputs : std::vector<std::string>{};
  const auto& kv_out = abi.kv_outputs ? *abi.kv_outputs : std::vector<std::string>{};
  for (const StatePair& sp : abi.state_pairs) {
    // An empty string selects the only supported mode, and the messages below then show the
    // resolved word, not the empty one.
    const std::string init = sp.init.empty() ? "zeros" : sp.init;
    const std::string update = sp.update.empty() ? "replace" : sp.update;
    if (init != "zeros")
      return boxed(fmt::format("state pair '{}'=>'{}' declares unsupported init '{}'; supported initializers: zeros",
                               sp.input, sp.output, init));
    if (update != "replace")
      return boxed(fmt::format("state pair '{}'=>'{}' declares unsupported update '{}'; supported updates: replace",
                               sp.input, sp.output, update));
    // insert reports through second whether the name is new. The two sides have separate sets, so
    // a port cannot serve two pairs on the same side.
    if (!seen_in.insert(sp.input).second)
      return boxed(fmt::format("state_pairs declares input '{}' more than once", sp.input));
    if (!seen_out.insert(sp.output).second)
      return boxed(fmt::format("state_pairs declares output '{}' more than once", sp.output));
    // Each name is looked up in both KV lists, whichever side of the state pair it is on. Without
    // this, one port could appear in both the kv_pairs and the state_pairs of the plan.
    const auto kv_port = [&](const std::string& name) { return contains(kv_in, name) || contains(kv_out, name); };
    if (kv_port(sp.input) || kv_port(sp.output))
      return boxed(fmt::format(
          "state pair '{}'=>'{}' overlaps declared KV ports; fixed replace-state and KV cache ports must be separate",
          sp.input, sp.output));
    // The presence checks must come before the type and shape checks, which dereference both
    // declarations.
    const TensorDecl* in = io.input(sp.input);
    if (!in)
      return boxed(fmt::format("state_pairs declares input '{}' but the graph does not expose it; graph inputs: {}",
                               sp.input, render_name_list(io.input_names)));
    const TensorDecl* out = io.output(sp.output);
    if (!out)
      return boxed(fmt::format("state_pairs declares output '{}' but the graph does not expose it; graph outputs: {}",
                               sp.output, render_name_list(io.output_names)));
    if (in->element_type != out->element_type)
      return boxed(fmt::format(
          "state pair '{}'=>'{}' has incompatible dtypes: input {}, output {}; replace-state ports must match", sp.input,
          sp.output, element_type_name(in->element_type), element_type_name(out->element_type)));
    const auto incompatible_shapes = [&] {
      return boxed(fmt::format(
          "state pair '{}'=>'{}' has incompatible shapes: input {}, output {}; replace-state ports must match", sp.input,
          sp.output, render_shape(in->shape), render_shape(out->shape)));
    };
    // Equal rank has to be settled first, because the extent loop indexes the output shape by the
    // input's axes. It also means that an empty input shape below implies an empty output shape.
    if (in->shape.size() != out->shape.size()) return incompatible_shapes();
    if (in->shape.empty())
      return boxed(fmt::format("state input '{}' has scalar shape; loop-carried state requires at least a batch axis",
                               sp.input));
    // Only two known, positive extents can conflict; an unknown one agrees with anything. [-1, 2,
    // 4] against [1, 2, 4] passes, while [-1, 3, 4] against [-1, 2, 4] fails at axis 1.
    for (size_t a = 0; a < in->shape.size(); ++a)
      if (in->shape[a] > 0 && out->shape[a] > 0 && in->shape[a] != out->shape[a]) return incompatible_shapes();
    // Starts at axis 1 because the batch axis may stay unknown. Only the input is tested, since it
    // is the tensor that starts at zero: [-1, -1, 4] gets through the comparison above and is
    // refused here at axis 1.
    for (size_t a = 1; a < in->shape.size(); ++a)
      if (in->shape[a] <= 0)
        return boxed(fmt::format(
            "state input '{}' has dynamic or invalid non-batch shape {}; zero initialization requires every non-batch "
            "fixed-state dimension to be concrete and positive (the leading batch axis may be symbolic and resolves "
            "to the decode batch)",
            sp.input, render_shape(in->shape)));
    if (!zero_initialisable(in->element_type))
      return boxed(fmt::format(
          "state input '{}' has unsupported zero-initialization dtype {}; supported dtypes: Float32, Float16, "
          "BFloat16, Int64",
          sp.input, element_type_name(in->element_type)));
    pairs.emplace_back(sp.input, sp.output);
  }
  return pairs;
}

Boxed<DecoderPortPlan> plan_with_io(const GraphIo& io, const DecoderAbi& abi,
                                    const std::optional<PositionSpec>& positions) {
  // Names already given to other roles, kept so that shape inference cannot pick them. State pair
  // ports are not claimed: with undeclared logits, a state output of shape [-1, 2, 4] still
  // competes for that role and can cause an ambiguity refusal.
  std::set<std::string> claimed_in, claimed_out;
  for (const auto* port : {&abi.attention_mask_input, &abi.position_ids_input, &abi.encoder_hidden_states_input,
                           &abi.audio_features_input})
    if (*port) claimed_in.insert(**port);
  for (const auto* list : {&abi.kv_inputs, &abi.optional_inputs})
    if (*list) claimed_in.insert((*list)->begin(), (*list)->end());
  claimed_in.insert(abi.cross_kv_inputs.begin(), abi.cross_kv_inputs.end());
  if (abi.hidden_output) claimed_out.insert(*abi.hidden_output);
  if (abi.kv_outputs) claimed_out.insert(abi.kv_outputs->begin(), abi.kv_outputs->end());

  DecoderPortPlan plan;
  const bool embeds = abi.sequence_source == SequenceInputKind::InputsEmbeds;
  if (embeds) {
    auto e = resolve_role(io.inputs, io.input_names, abi.inputs_embeds_input, "inputs_embeds_input",
                          unclaimed_port_filter(claimed_in, is_rank_3));
    if (!e) return tl::unexpected(e.error());
    if (!*e) return boxed("cannot resolve decoder embedding input from tensor shape; declare inputs_embeds_input");
    plan.embedding_input = *e;
    // The input that is not the sequence source is optional, so it is copied as declared, possibly
    // unset, and check_declared_ports later looks its name up in the graph.
    plan.token_input = abi.token_input;
  } else {
    auto t = resolve_role(io.inputs, io.input_names, abi.token_input, "token_input",
                          unclaimed_port_filter(claimed_in, is_rank_1_or_2));
    if (!t) return tl::unexpected(t.error());
    if (!*t) return boxed("cannot resolve decoder token input from tensor shape; declare token_input");
    plan.token_input = *t;
    plan.embedding_input = abi.inputs_embeds_input;
  }
  auto logits = resolve_role(io.outputs, io.output_names, abi.logits_output, "logits_output",
                             unclaimed_port_filter(claimed_out, last_dim_nonzero));
  if (!logits) return tl::unexpected(logits.error());
  if (!*logits) return boxed(fmt::format("cannot resolve logits_output from tensor shape; {}", kDeclareRole));
  // The outer dereference takes the result and the inner one the optional name, so both tests
  // above must come first.
  plan.logits_output = **logits;
  // Runs after the main input and logits are resolved, so an absent declared token input is
  // reported in resolve_role's wording when tokens are the sequence source.
  if (auto st = check_declared_ports(io, abi); !st) return tl::unexpected(st.error());
  auto kv = pair_kv_ports(io, abi);
  if (!kv) return tl::unexpected(kv.error());
  plan.kv_pairs = std::move(*kv);
  auto state = pair_state_ports(io, abi);
  if (!state) return tl::unexpected(state.error());
  plan.state_pairs = std::move(*state);
  auto position = check_positions_contract(io, abi, positions);
  if (!position) return tl::unexpected(position.error());
  plan.position_input = std::move(*position);
  // Copied without a further test, because check_declared_ports has already found both names in
  // the graph if they are set.
  plan.attention_mask_input = abi.attention_mask_input;
  plan.hidden_output = abi.hidden_output;
  return plan;
}

}  // namespace

bool is_rank_3(const Shape& shape) { return shape.size() == 3; }
bool is_rank_1_or_2(const Shape& shape) { return shape.size() == 1 || shape.size() == 2; }
// Accepts rank one to three with a last extent other than zero, and an unknown -1 counts as
// nonzero. [-1, -1, 16] passes, while [-1, 0] and a rank-4 cache do not. The empty test must stay
// first, since back() on an empty shape is undefined.
bool last_dim_nonzero(const Shape& shape) { return !shape.empty() && shape.size() <= 3 && shape.back() != 0; }

PortPredicate unclaimed_port_filter(const std::set<std::string>& claimed, bool (*inner)(const Shape&)) {
  // The claimed names are captured by copy, so the predicate stays usable after the caller's set
  // is gone.
  return [claimed, inner](const TensorDecl& d) { return !claimed.contains(d.name) && inner(d.shape); };
}

Boxed<std::optional<std::string>> check_positions_contract(const GraphIo& io, const DecoderAbi& abi,
                                                           const std::optional<PositionSpec>& positions) {
  // Without a contract the declared position input is passed on, possibly unset. plan_with_io has
  // by then looked it up in the graph.
  if (!positions) return abi.position_ids_input;
  const PositionSpec& p = *positions;
  if (p.rank < 1) return boxed("pipeline.positions.rank must be at least 1");
  // Only two different names conflict. If the io block declares no position input, the contract
  // supplies the port by itself.
  if (abi.position_ids_input && *abi.position_ids_input != p.input)
    return boxed(fmt::format(
        "pipeline.positions.input '{}' does not match decoder io.position_ids_input '{}'; declare the same graph port "
        "in both metadata sections",
        p.input, *abi.position_ids_input));
  if (p.labels && p.labels->size() != p.rank)
    return boxed(fmt::format(
        "pipeline.positions declares rank {} but {} axis labels {}; provide exactly one label per position axis",
        p.rank, p.labels->size(), render_name_list(*p.labels)));
  // Unset sections skip the test, and an empty list passes too, because any_of finds nothing in
  // it.
  if (p.sections && std::any_of(p.sections->begin(), p.sections->end(), [](uint64_t s) { return s == 0; }))
    return boxed("pipeline.positions.sections must contain only positive section sizes");
  // Tests the type the contract states. The graph port's own element type is tested separately
  // below, since the two can differ.
  if (p.dtype != "int64")
    return boxed(fmt::format(
        "pipeline.positions declares dtype '{}', but the engine currently supports generated position tensors only "
        "as int64",
        p.dtype));
  // An unset continuation counts as linear_increment. The word is only validated here and does not
  // become part of the plan.
  const std::string continuation = p.continuation.value_or("linear_increment");
  if (continuation != "linear_increment" && continuation != "carry_max" && continuation != "from_grid")
    return boxed(fmt::format(
        "pipeline.positions declares unsupported continuation '{}'; supported continuations: linear_increment, "
        "carry_max, from_grid",
        continuation));
  // This lookup is needed even after check_declared_ports, which sees only names from the io block
  // and not one given by the contract alone.
  const TensorDecl* input = io.input(p.input);
  if (!input)
    return boxed(fmt::format("pipeline.positions declares input '{}' but the decoder graph does not expose it; graph "
                             "inputs: {}",
                             p.input, render_name_list(io.input_names)));
  if (input->element_type != ElementType::Int64)
    return boxed(fmt::format("input '{}' must be Int64, got {}", p.input, element_type_name(input->element_type)));
  // Rank 1 asks for [batch, sequence] and a higher rank R for [R, batch, sequence]. With rank 3,
  // [3, 1, -1] passes, while [4, 1, -1] and [-1, -1] are refused.
  if (auto st = check_position_input_shape(*input, p.rank); !st) return tl::unexpected(st.error());
  return std::optional<std::string>(p.input);
}

Boxed<DecoderPortPlan> pair_decoder_state_ports(const GraphIo& io, const DecoderAbi* abi,
                                                const std::optional<PositionSpec>& positions) {
  // The contract goes down both paths, because the one without an io block has to refuse it.
  return abi ? plan_with_io(io, *abi, positions) : plan_without_io(io, positions);
}

}  // namespace corvane::decode
