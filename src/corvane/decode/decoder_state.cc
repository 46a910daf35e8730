/*
 * Chooses how a decoder model keeps its past between steps, builds the matching state and runs
 * forward steps over it. Pending tokens go either to a stateful session runner or, when there is
 * none, through a full graph run whose present outputs are cloned back as the next step's past
 * inputs. DecoderState carries cached tensors, loop state and cursors, while the page table and
 * the participant's fed-token count are moved alongside. Those counters have to agree, so each
 * forward path takes pending tokens first, steps second and does its bookkeeping last. Rewind and
 * window trimming cut the same state back.
 */
#include "corvane/decode/decoder_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "corvane/decode/page_mirror.h"
#include "corvane/decode/port_plan.h"
#include "corvane/ort/profile.h"
#include "corvane/decode/failure_texts.h"
#include "support/internal_error.h"

namespace corvane::decode {

using ort::element_type_name;
using ort::render_shape;

namespace {
// A linear search by exact name. The null result on a miss is what callers turn into their
// "disappeared from graph inputs" errors, so it must be checked before use.
const TensorDecl* find_input(const ort::OrtSession& s, const std::string& name) {
  for (const auto& d : s.inputs())
    if (d.name == name) return &d;
  return nullptr;
}

std::string quoted(const std::vector<std::string>& names) { return render_name_list(names); }
}  // namespace

// ---------------------------------------------------------------------------
// Decode path

std::string DecodePath::to_string() const {
  switch (kind) {
    case DecodePathKind::StaticCache:
      return fmt::format("static-cache max_len={}", max_len.value_or(0));
    case DecodePathKind::Generic:
      return "generic";
    case DecodePathKind::PastPresent:
      break;
  }
  // Optional limits are appended only when set, so a shared-buffer path with a capacity of 4096
  // ends in "max_len=4096" and prints nothing about windows or sinks.
  std::string out = fmt::format("past-present kv={}", shared_buffer ? "shared-buffer (fixed capacity, capture-eligible)"
                                                                    : "zero-copy-rebind (growing past, capture-ineligible)");
  if (max_len) out += fmt::format(" max_len={}", *max_len);
  if (sliding_window) out += fmt::format(" sliding_window={}", *sliding_window);
  if (sink_tokens) out += fmt::format(" sink_tokens={}", *sink_tokens);
  return out;
}

// Decides in a fixed order: no declared KV ports gives a default-constructed path, a window gives
// a windowed path, and only then is aliasing weighed against what the provider offers. An ABI
// whose KV lists are present but empty counts as declaring none.
Boxed<DecodePath> resolve_past_present_path(const DecoderAbi* abi, std::optional<StateAliasing> aliasing,
                                            std::optional<uint64_t> window, uint64_t sink_tokens,
                                            const ProviderKvFacts& provider) {
  const bool declares_kv = abi && ((abi->kv_inputs && !abi->kv_inputs->empty()) ||
                                   (abi->kv_outputs && !abi->kv_outputs->empty()));
  if (!declares_kv) return DecodePath{};
  DecodePath path;
  path.kind = DecodePathKind::PastPresent;
  // The window is settled before aliasing is looked at, so a windowed path leaves with
  // shared_buffer and max_len untouched. A sink count of zero is left unset, and
  // build_decoder_state_for_path later reads that back as 0.
  if (window) {
    path.sliding_window = window;
    if (sink_tokens > 0) path.sink_tokens = sink_tokens;
    return path;
  }
  if (!aliasing) return path;
  // A shared buffer has a fixed size, so it needs a known capacity as well as provider support for
  // binding present to it. When either is lacking, a permitted aliasing falls through to the
  // growing past, while a required one is reported as an error.
  if (*aliasing != StateAliasing::Forbidden && provider.fixed_capacity_present_binding && provider.kv_capacity) {
    path.max_len = provider.kv_capacity;
    path.shared_buffer = true;
    return path;
  }
  if (*aliasing == StateAliasing::Required)
    return boxed(fmt::format(
        "aliasing is 'required', but this deployment cannot alias present onto past: execution-provider "
        "fixed-capacity present binding is {}, and the resolved KV capacity is {}. Lower the requirement to "
        "'permitted', or run on a provider that supports the shared KV buffer with a bounded max context",
        provider.fixed_capacity_present_binding ? "available" : "unavailable",
        provider.kv_capacity ? std::to_string(*provider.kv_capacity) : std::string("unknown")));
  return path;
}

// Searches the graph and its nested subgraphs, such as the bodies of If or Loop nodes, which hang
// off node attributes. An explicit stack replaces recursion, so deep nesting does not use up call
// stack. It holds borrowed pointers into the caller's graph, and the walk stops at the first node
// the predicate accepts.
bool any_graph_node(const ostrel::onnx::ScanGraphProto& graph,
                    const std::function<bool(const ostrel::onnx::ScanNodeProto&)>& pred) {
  std::vector<const ostrel::onnx::ScanGraphProto*> stack{&graph};
  while (!stack.empty()) {
    const ostrel::onnx::ScanGraphProto* g = stack.back();
    stack.pop_back();
    for (const ostrel::onnx::ScanNodeProto& n : g->node) {
      if (pred(n)) return true;
      for (const ostrel::onnx::ScanAttributeProto& a : n.attribute) {
        if (a.g) stack.push_back(a.g.get());
        for (const ostrel::onnx::ScanGraphProto& sub : a.graphs) stack.push_back(&sub);
      }
    }
  }
  return false;
}

// The standard ONNX domain may be written as an empty string or as "ai.onnx", so both are
// accepted. An Attention node from another domain, for instance a contrib one, does not count, and
// the result is still true.
bool lacks_onnx_attention(const ostrel::onnx::ScanGraphProto& graph) {
  return !any_graph_node(graph, [](const ostrel::onnx::ScanNodeProto& n) {
    return n.op_type == "Attention" && (n.domain.empty() || n.domain == "ai.onnx");
  });
}

// The map runs from output name to input name, the direction needed after a step to find where an
// output goes next. Read-only ports and ports without an output add nothing, and a repeated output
// name replaces the earlier entry.
void register_state_port_alias(std::map<std::string, std::string>& map, const StatePortAlias& alias) {
  if (alias.access == StatePortAccess::ReadOnly || !alias.output) return;
  map[*alias.output] = alias.input;
}

// ---------------------------------------------------------------------------
// Runners

uint64_t runner_cursor(const DecodeSessionRunner& runner) {
  // Zero is returned both for a runner that has consumed nothing and for no runner at all. Code
  // that must tell these apart asks has_runner as well.
  if (const auto* d = std::get_if<DynamicRunner>(&runner)) return (*d)->length;
  if (const auto* s = std::get_if<StaticRunner>(&runner)) return (*s)->cursor();
  return 0;
}

bool has_runner(const DecodeSessionRunner& runner) { return !std::holds_alternative<NoRunner>(runner); }

// Turns a logits tensor into one float vector per sequence position. Shapes [V], [S, V] and [B, S,
// V] are accepted; scalars, higher ranks and any dimension of zero or less are refused, which
// keeps the size casts below from seeing a negative value.
Boxed<std::vector<std::vector<float>>> logits_rows(const OrtTensor& logits) {
  const Shape& d = logits.shape();
  if (d.empty() || d.size() > 3 || std::any_of(d.begin(), d.end(), [](int64_t x) { return x <= 0; }))
    return boxed(fmt::format("unsupported logits tensor shape: {}", render_shape(d)));
  auto v = logits.to_vec_f32_lossy();
  if (!v) return tl::unexpected(BoxedError::from(v.error()));
  // The last axis is the row width and the one before it the row count. For shape [2, 5, 100] that
  // gives 5 rows of 100 values, taken from the first 500 of the 1000 values.
  const auto vocab = static_cast<size_t>(d.back());
  // [B, S, V]: the rows of the first batch entry.
  const size_t rows_taken = d.size() == 1 ? 1 : static_cast<size_t>(d[d.size() - 2]);
  std::vector<std::vector<float>> rows;
  // One row, the whole tensor: the copy is the row.
  if (rows_taken == 1 && v->size() == vocab) {
    rows.push_back(std::move(*v));
    return rows;
  }
  // The bound on the value count stops the copy at the last complete row if the data is shorter
  // than the shape suggests, so the result may hold fewer rows than rows_taken, or none. Callers
  // therefore check for an empty result.
  for (size_t r = 0; r < rows_taken && (r + 1) * vocab <= v->size(); ++r)
    rows.emplace_back(v->begin() + static_cast<ptrdiff_t>(r * vocab), v->begin() + static_cast<ptrdiff_t>((r + 1) * vocab));
  return rows;
}

namespace {
// ids and positions have one entry per new token, while mask spans the past as well. With 10
// tokens already held and 3 new ones, ids and positions have 3 entries and mask has 13 ones.
struct StepInputs {
  std::vector<int64_t> ids, mask, positions;
};

Boxed<StepInputs> runner_inputs(const std::vector<uint32_t>& tokens, uint64_t past_length) {
  StepInputs in;
  in.ids.assign(tokens.begin(), tokens.end());
  uint64_t total = 0;
  // The sum sizes the mask, so overflow has to be caught before the assignment below. A wrapped
  // total would yield a mask shorter than the past it must cover.
  if (__builtin_add_overflow(past_length, tokens.size(), &total)) return boxed("position id exceeds i64 range");
  auto pos = position_id_range(past_length, tokens.size());
  if (!pos) return tl::unexpected(pos.error());
  in.positions = std::move(*pos);
  in.mask.assign(total, 1);
  return in;
}
}  // namespace

// The mask and positions are derived from past_length, not from the session's own length, so the
// two must already agree. prepare_runner_step establishes that before step_decode_session gets
// here.
Boxed<std::vector<std::vector<float>>> dynamic_runner_logits(DecodeSession& s, const std::vector<uint32_t>& tokens,
                                                             uint64_t past_length) {
  auto in = runner_inputs(tokens, past_length);
  if (!in) return tl::unexpected(in.error());
  auto logits = s.step(in->ids, in->mask, in->positions);
  if (!logits) return tl::unexpected(BoxedError::from(logits.error()));
  CORVANE_PROFILE_SPAN(span, "engine.logits_to_vec");
  return logits_rows(*logits);
}

// Same inputs as dynamic_runner_logits, but the session picks the token itself, so no logits are
// copied into rows here.
Boxed<uint32_t> dynamic_runner_argmax(DecodeSession& s, const std::vector<uint32_t>& tokens, uint64_t past_length) {
  // The immediately called lambda limits the profiling span to input preparation. Without that
  // scope the span would also cover the model step that follows.
  Boxed<StepInputs> in = [&] {
    CORVANE_PROFILE_SPAN(span, "engine.ort_prepare_inputs");
    return runner_inputs(tokens, past_length);
  }();
  if (!in) return tl::unexpected(in.error());
  auto token = s.step_and_sample(in->ids, in->mask, in->positions);
  if (!token) return tl::unexpected(BoxedError::from(token.error()));
  return *token;
}

// A fresh decoder takes all tokens in one prefill, whereas one that already holds tokens is fed
// one at a time. Both give rows in token order: prefill's come from a single tensor, and the
// stepwise branch gathers the last row of each call.
Boxed<std::vector<std::vector<float>>> static_runner_logits(StaticCacheDecoder& d, const std::vector<uint32_t>& tokens) {
  std::vector<int64_t> ids(tokens.begin(), tokens.end());
  if (d.cursor() > 0) {
    std::vector<std::vector<float>> rows;
    for (int64_t id : ids) {
      // Positions are read from the decoder's cursor on each pass, not counted here, so they
      // follow what the decoder has consumed. The check comes before the cast because a cursor
      // above the int64 maximum has no valid position id.
      if (d.cursor() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return boxed("position id exceeds i64 range");
      const int64_t one[1] = {id};
      const int64_t pos[1] = {static_cast<int64_t>(d.cursor())};
      auto logits = d.step(one, pos);
      if (!logits) return tl::unexpected(BoxedError::from(logits.error()));
      auto r = logits_rows(*logits);
      if (!r) return tl::unexpected(r.error());
      if (r->empty()) return boxed("logits tensor did not contain any sequence rows");
      rows.push_back(std::move(r->back()));
    }
    return rows;
  }
  auto pos = position_id_range(0, ids.size());
  if (!pos) return tl::unexpected(pos.error());
  auto logits = d.prefill(ids, *pos);
  if (!logits) return tl::unexpected(BoxedError::from(logits.error()));
  return logits_rows(*logits);
}

// ---------------------------------------------------------------------------
// Construction

namespace {

// Copies the port names that both construction routes need. The KV name maps are left out because
// only the full-graph step uses them, and build_decoder_state fills them itself.
void fill_roles(DecoderState& state, const DecoderPortPlan& plan) {
  state.loop_state_pairs = plan.state_pairs;
  state.input_ids_input = plan.token_input;
  state.inputs_embeds_input = plan.embedding_input;
  state.attention_mask_input = plan.attention_mask_input;
  state.position_input = plan.position_input;
  state.logits_output = plan.logits_output;
}

}  // namespace

// Builds the state used by full-graph steps and assigns no runner. Tensors are not allocated here:
// the first step creates empty KV and zeroed loop state, so at this point only names and the
// memory budget are settled.
Boxed<DecoderState> build_decoder_state(const ort::OrtSession& session, const std::optional<PositionSpec>& positions,
                                        const DecoderAbi* abi, uint64_t fixed_state_budget) {
  auto plan = pair_decoder_state_ports(GraphIo::of(session), abi, positions);
  if (!plan) return tl::unexpected(plan.error());
  std::vector<std::string> loop_inputs;
  for (const auto& [in, out] : plan->state_pairs) loop_inputs.push_back(in);
  // The budget covers fixed loop state only, not KV, whose size grows with the sequence. Checking
  // now refuses an oversized model at construction instead of during its first step.
  if (auto st = check_fixed_state_budget(session.inputs(), loop_inputs, fixed_state_budget); !st)
    return tl::unexpected(st.error());
  DecoderState state;
  state.positions = positions;
  // kv_inputs lists the past names to feed and to trim, while present_to_past lets a step find,
  // for a given graph output, the input that will receive it next time.
  for (const auto& [past, present] : plan->kv_pairs) {
    state.kv_inputs.push_back(past);
    state.present_to_past[present] = past;
  }
  fill_roles(state, *plan);
  state.carries_kv = !plan->kv_pairs.empty();
  return state;
}

// Adds to the plain state whatever the chosen path needs. A static cache gets its own decoder, a
// generic path gets the plain state, and past/present gets window settings or a decode session.
// The spare KV buffer is handed on only when such a session is built.
Boxed<DecoderState> build_decoder_state_for_path(const SessionHandle& session, const DecodePath& path,
                                                 const DecoderAbi* abi, const std::optional<PositionSpec>& positions,
                                                 uint64_t fixed_state_budget,
                                                 std::shared_ptr<const SpareSharedKv> spare) {
  switch (path.kind) {
    case DecodePathKind::StaticCache: {
      auto plan = pair_decoder_state_ports(GraphIo::of(*session), abi, positions);
      if (!plan) return tl::unexpected(plan.error());
      // The static runner computes its positions from its cursor and has no place for loop-carried
      // tensors, so a model that declares either is refused before a decoder is created.
      if (positions || !plan->state_pairs.empty())
        return boxed(
            "static-cache decode does not support declared generic positions or fixed loop-carried state; select the "
            "past/present or generic decode path");
      auto decoder = StaticCacheDecoder::create_shared(session, 1, abi);
      if (!decoder) return tl::unexpected(BoxedError::from(decoder.error()));
      DecoderState state;
      fill_roles(state, *plan);
      // Set even though no KV names are recorded, because the runner holds the cache itself. It
      // makes pending_step_tokens feed only the tokens not yet consumed instead of the whole
      // context.
      state.carries_kv = true;
      state.runner = std::move(*decoder);
      return state;
    }
    case DecodePathKind::Generic:
      return build_decoder_state(*session, positions, abi, fixed_state_budget);
    case DecodePathKind::PastPresent:
      break;
  }
  auto state = build_decoder_state(*session, positions, abi, fixed_state_budget);
  if (!state) return state;
  state->sliding_window = path.sliding_window;
  state->sink_tokens = path.sink_tokens.value_or(0);
  // A session runner is used only for plain KV decoding. Windows, loop state and declared
  // positions are handled by run_full_graph_step, so a state with any of them keeps no runner and
  // takes that route. A model without KV has no past for a session to manage and goes the same
  // way.
  if (!path.sliding_window && state->carries_kv && state->loop_state_pairs.empty() && !positions) {
    DecodeSessionOptions options{path.max_len, 1,
                                 path.shared_buffer ? DecodeKvMode::SharedBuffer : DecodeKvMode::ZeroCopyRebind,
                                 std::move(spare)};
    auto ds = build_decode_session_shared(session, options, abi);
    if (!ds) return tl::unexpected(BoxedError::from(ds.error()));
    state->runner = std::move(*ds);
  }
  return state;
}

// ---------------------------------------------------------------------------
// Full-graph step

Boxed<OrtTensor> build_integer_input(const std::vector<int64_t>& values, const Shape& shape, const TensorDecl& input) {
  // Token ids, masks and positions are held as int64 and converted to what the graph declares.
  // Int64 passes straight through, Int32 is narrowed below, and other element types are refused by
  // name.
  if (input.element_type == ElementType::Int64) {
    auto t = OrtTensor::from_i64_slice(values, shape);
    if (!t) return boxed(fmt::format(failure_text::kFailedBuildInt64Input, input.name, t.error().message()));
    return std::move(*t);
  }
  if (input.element_type == ElementType::Int32) {
    // Each value is narrowed to its low 32 bits and written lowest byte first. For example, 258
    // becomes the bytes 2, 1, 0, 0, and -1 becomes four bytes of 255, which reads back as -1 in
    // Int32.
    std::vector<uint8_t> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) {
      const auto v = static_cast<uint32_t>(values[i]);
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    auto t = OrtTensor::from_raw_bytes(std::move(bytes), shape, ElementType::Int32);
    if (!t) return boxed(fmt::format(failure_text::kFailedBuildInt32Input, input.name, t.error().message()));
    return std::move(*t);
  }
  return boxed(fmt::format("input '{}' must be Int64 or Int32, got {}", input.name, element_type_name(input.element_type)));
}

// Makes the past for a step that has none: batch 1, zero length on the second-to-last axis and the
// declared sizes elsewhere. A declared [-1, 8, -1, 64] becomes [1, 8, 0, 64]. The remaining
// dimensions must be known, since there is no earlier tensor to read them from.
Boxed<OrtTensor> empty_kv_input(const TensorDecl& input) {
  switch (input.element_type) {
    case ElementType::Float32:
    case ElementType::Float16:
    case ElementType::BFloat16:
      break;
    default:
      return boxed(fmt::format("KV input '{}' must be Float32, Float16, or BFloat16, got {}", input.name,
                               element_type_name(input.element_type)));
  }
  const size_t rank = input.shape.size();
  if (rank < 3) return boxed(fmt::format("KV input '{}' has unsupported shape {}", input.name, render_shape(input.shape)));
  Shape dims(rank);
  for (size_t i = 0; i < rank; ++i) {
    if (i == 0) {
      dims[i] = 1;
    } else if (i == rank - 2) {
      // The second-to-last axis is the sequence axis here, as it is in cut_cached_kv and
      // trim_windowed_kv. All three have to agree, or a later slice would cut along the wrong
      // dimension.
      dims[i] = 0;
    } else if (input.shape[i] >= 1) {
      dims[i] = input.shape[i];
    } else {
      return boxed(fmt::format("cannot infer static dimension {} for empty KV input '{}' shape {}", i, input.name,
                               render_shape(input.shape)));
    }
  }
  // A zero dimension means zero elements, so empty vectors match the shape. The switch at the top
  // let through three types, which leaves BFloat16 for the last branch.
  auto t = input.element_type == ElementType::Float32 ? OrtTensor::from_vec_f32({}, dims)
           : input.element_type == ElementType::Float16 ? OrtTensor::from_vec_f16_bits({}, dims)
                                                         : OrtTensor::from_vec_bf16_bits({}, dims);
  if (!t) return boxed(fmt::format(failure_text::kFailedCreateEmptyKVInput, input.name, t.error().message()));
  return std::move(*t);
}

namespace {
// A dynamic batch axis becomes 1, but every other dimension must be at least 1 already. Guessing
// one would give the graph a state of the wrong size, so it is reported with its index.
Boxed<Shape> concrete_state_dims(const TensorDecl& input) {
  Shape dims = input.shape;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] >= 1) continue;
    if (i == 0) {
      dims[i] = 1;
    } else {
      return boxed(fmt::format(
          "state input '{}' has dynamic or invalid non-batch dimension {} in shape {}; zero initialization requires "
          "every non-batch fixed-state dimension to be concrete",
          input.name, i, render_shape(input.shape)));
    }
  }
  return dims;
}
}  // namespace

// Multiplies out the shape with a dynamic batch counted as 1, so [-1, 16, 64] gives 1024. A
// negative dimension elsewhere is an error, while a zero there makes the count 0.
Boxed<uint64_t> state_input_element_count(const TensorDecl& input) {
  uint64_t count = 1;
  for (size_t i = 0; i < input.shape.size(); ++i) {
    const int64_t d = i == 0 && input.shape[i] < 1 ? 1 : input.shape[i];
    if (d < 0) return boxed(fmt::format("state input '{}' has non-concrete dimension {}", input.name, i));
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) return boxed("state tensor element count overflow");
  }
  return count;
}

// Supplies the loop state for a first step or for the first one after a reset to zero, when no
// earlier output exists. The shape, element type and byte size are all checked before memory is
// requested.
Boxed<OrtTensor> zero_loop_state_input(const TensorDecl& input) {
  if (input.shape.empty())
    return boxed(fmt::format("state input '{}' has scalar shape; loop-carried state requires at least a batch axis",
                             input.name));
  auto dims = concrete_state_dims(input);
  if (!dims) return tl::unexpected(dims.error());
  auto count = state_input_element_count(TensorDecl{input.name, *dims, input.element_type});
  if (!count) return tl::unexpected(count.error());
  // Rejects unsupported types before the size is computed. It also means that the default branch
  // of the second switch is reached only for Int64.
  switch (input.element_type) {
    case ElementType::Float32:
    case ElementType::Float16:
    case ElementType::BFloat16:
    case ElementType::Int64:
      break;
    default:
      return boxed(fmt::format("state input '{}' has unsupported zero-initialization dtype {}", input.name,
                               element_type_name(input.element_type)));
  }
  uint64_t bytes = 0;
  // Besides the multiplication overflowing, a size above PTRDIFF_MAX is refused, since distances
  // inside such a block could not be expressed as pointer differences.
  if (__builtin_mul_overflow(*count, ort::element_type_size(input.element_type), &bytes) ||
      bytes > static_cast<uint64_t>(PTRDIFF_MAX))
    return boxed("state tensor allocation byte size overflow");
  // The declared shape sizes this allocation: a failure is reported, not thrown.
  Result<OrtTensor> t = ort::invalid_argument("");
  try {
    // Vectors built from a count alone are value-initialized, and that is where the zeros come
    // from. An all-zero bit pattern also reads as 0.0 in both 16-bit float formats. The error
    // placed in t beforehand is overwritten by whichever branch runs.
    switch (input.element_type) {
      case ElementType::Float32:
        t = OrtTensor::from_vec_f32(std::vector<float>(*count), *dims);
        break;
      case ElementType::Float16:
        t = OrtTensor::from_vec_f16_bits(std::vector<uint16_t>(*count), *dims);
        break;
      case ElementType::BFloat16:
        t = OrtTensor::from_vec_bf16_bits(std::vector<uint16_t>(*count), *dims);
        break;
      default:
        t = OrtTensor::from_vec_i64(std::vector<int64_t>(*count), *dims);
        break;
    }
  } catch (const std::bad_alloc& e) {
    return boxed(fmt::format(failure_text::kFailedAllocateBytesLoopStateInput, bytes, input.name, e.what()));
  } catch (const std::length_error& e) {
    return boxed(fmt::format(failure_text::kFailedAllocateBytesLoopStateInput, bytes, input.name, e.what()));
  }
  if (!t)
    return boxed(fmt::format("failed to zero-initialize loop-state input '{}': {}", input.name, t.error().message()));
  return std::move(*t);
}

// Adds up the bytes of the named inputs and compares them with the budget. Two Float32 inputs of
// shape [-1, 16, 64] need 1024 * 4 = 4096 bytes each, 8192 in total, and a budget of exactly 8192
// passes. A name listed twice is counted twice, and an empty list passes whatever the budget is.
BoxedStatus check_fixed_state_budget(const std::vector<TensorDecl>& inputs, const std::vector<std::string>& names,
                                     uint64_t budget_bytes) {
  if (names.empty()) return {};
  uint64_t total = 0;
  for (const auto& name : names) {
    auto it = std::find_if(inputs.begin(), inputs.end(), [&](const TensorDecl& d) { return d.name == name; });
    if (it == inputs.end()) return boxed(fmt::format("declared fixed-state input '{}' disappeared", name));
    auto count = state_input_element_count(*it);
    if (!count) return tl::unexpected(count.error());
    uint64_t bytes = 0;
    // Both the per-tensor size and the running total are checked for overflow. A wrapped sum could
    // come out small and slip under the budget.
    if (__builtin_mul_overflow(*count, ort::element_type_size(it->element_type), &bytes))
      return boxed("state tensor byte size overflow");
    if (__builtin_add_overflow(total, bytes, &total)) return boxed("total fixed-state allocation size overflow");
  }
  if (total > budget_bytes)
    return boxed(fmt::format(
        "decoder fixed-state initialization requires {} bytes, but the configured host RAM admission budget is {} "
        "bytes; reduce declared state dimensions or raise serving.memory.limits.host_ram_limit",
        total, budget_bytes));
  return {};
}

// Recognizes the runtime's complaint about a Gather index beyond its table by wording alone,
// because the error arrives as text. Only ASCII letters are lowered, which is enough for the fixed
// phrases searched for.
bool is_gather_index_overflow_text(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("gather") == std::string::npos) return false;
  // "idx=" alone is too common to count, so it must come with "out of". A text such as "Gather:
  // idx=5000 out of range" matches, while one that never mentions gather was already rejected
  // above.
  return lower.find("indices element out of data bounds") != std::string::npos ||
         (lower.find("idx=") != std::string::npos && lower.find("out of") != std::string::npos);
}

Boxed<std::vector<std::shared_ptr<OrtTensor>>> run_full_graph_step(const ort::OrtSession& session, DecoderState& state,
                                                                   const std::vector<uint32_t>& tokens,
                                                                   uint64_t past_length) {
  // Runs the whole graph once: every declared input is built from tokens or stored state, the
  // session runs, and the outputs that feed the next step are cloned into the state. The full
  // output list is returned so callers can read logits or hidden states. The caller still has to
  // advance the page table and fed_tokens.
  if (tokens.empty()) return boxed("decode step requires at least one input token");
  const uint64_t count = tokens.size();
  // With a window, the tensors hold fewer rows than the sequence has tokens, so two lengths are
  // tracked. If 4 rows are retained at past length 10 and 2 tokens arrive, the mask has 6 entries
  // while the positions are 10 and 11 and the absolute length becomes 12.
  const uint64_t base = state.sliding_window ? state.retained_length : past_length;
  uint64_t attention = 0, absolute = 0;
  if (__builtin_add_overflow(base, count, &attention)) return boxed("attention length overflow");
  if (__builtin_add_overflow(past_length, count, &absolute)) return boxed("absolute position overflow");
  auto ids = position_id_range(past_length, count);
  if (!ids) return tl::unexpected(ids.error());
  const std::vector<int64_t> token_values(tokens.begin(), tokens.end());
  const std::vector<int64_t> mask(attention, 1);

  // Built ahead of the input loop because its next_bases are needed after the run. They are stored
  // in the state only at the end, so a step that fails on the way keeps the old bases.
  std::optional<PositionInput> position;
  if (state.position_input) {
    const TensorDecl* decl = find_input(session, *state.position_input);
    if (!decl) return boxed(fmt::format("declared position input '{}' disappeared from graph inputs", *state.position_input));
    auto built = build_position_input(*decl, state.positions, state.position_bases, static_cast<int64_t>(past_length),
                                      count, *ids);
    if (!built) return tl::unexpected(built.error());
    position.emplace(std::move(*built));
  }

  std::vector<std::pair<std::string, OrtTensor>> inputs;
  std::vector<std::string> declared_state;
  for (const auto& [in, out] : state.loop_state_pairs) declared_state.push_back(in);
  // Each graph input must match a known role; the first match wins and an unmatched input ends the
  // step with an error. Nothing is skipped, because a required input left out would only fail
  // later with a less helpful message.
  for (const auto& decl : session.inputs()) {
    const std::string& name = decl.name;
    Boxed<OrtTensor> t = boxed("");
    auto loop = std::find_if(state.loop_state_pairs.begin(), state.loop_state_pairs.end(),
                             [&](const auto& p) { return p.first == name; });
    if (state.input_ids_input && name == *state.input_ids_input) {
      t = build_integer_input(token_values, {1, static_cast<int64_t>(count)}, decl);
    } else if (state.attention_mask_input && name == *state.attention_mask_input) {
      t = build_integer_input(mask, {1, static_cast<int64_t>(attention)}, decl);
    } else if (state.position_input && name == *state.position_input) {
      t = clone_ort_value(position->tensor);
    } else if (state.carries_kv && std::find(state.kv_inputs.begin(), state.kv_inputs.end(), name) != state.kv_inputs.end()) {
      // The test is on retained rows, not on absolute position. A windowed state rewound until no
      // rows remain therefore starts from empty KV again, even if its past length is above zero.
      if (base > 0) {
        auto it = state.cached_kv.find(name);
        if (it == state.cached_kv.end()) return boxed(fmt::format("missing cached KV tensor for input '{}'", name));
        t = clone_ort_value(it->second);
      } else {
        t = empty_kv_input(decl);
      }
    } else if (loop != state.loop_state_pairs.end()) {
      auto it = state.loop_state_values.find(name);
      // A missing entry means no step has produced this state since the start or the last reset,
      // so zeros stand in for it.
      t = it != state.loop_state_values.end() ? clone_ort_value(it->second) : zero_loop_state_input(decl);
    } else if (state.inputs_embeds_input && name == *state.inputs_embeds_input) {
      return boxed(fmt::format(
          "declared inputs_embeds input '{}' was not supplied to the decode step; an embeds-driven decoder must "
          "receive its pre-embedded sequence via a pipeline dataflow edge",
          name));
    } else {
      return boxed(fmt::format(
          "unsupported model input '{}' with shape {}; declare its semantic role in "
          "pipeline.workflow.components.<component>.ports.roles or route it through pipeline metadata (declared state "
          "inputs: {})",
          name, render_shape(decl.shape), quoted(declared_state)));
    }
    if (!t) return tl::unexpected(t.error());
    inputs.emplace_back(name, std::move(*t));
  }
  // Feeds point at tensors inside the inputs vector, so they are collected only once that vector
  // is complete. Taking addresses while it was still growing could leave them dangling after a
  // reallocation.
  std::vector<std::pair<std::string, const OrtTensor*>> feeds;
  for (const auto& [name, t] : inputs) feeds.emplace_back(name, &t);
  auto run = session.run(feeds);
  if (!run)
    return tl::unexpected(BoxedError::from(run.error(), failure_text::session_run_failure(run.error().message())));
  std::vector<std::shared_ptr<OrtTensor>> outputs;
  for (auto& t : *run) outputs.push_back(std::make_shared<OrtTensor>(std::move(t)));
  const auto& names = session.output_names();

  if (state.carries_kv) {
    // The new cache is assembled on the side and swapped in as a whole, so a failed clone leaves
    // the previous tensors in place. Outputs without an entry in present_to_past, such as logits,
    // are passed over.
    TensorMap next;
    for (size_t i = 0; i < outputs.size() && i < names.size(); ++i) {
      auto it = state.present_to_past.find(names[i]);
      if (it == state.present_to_past.end()) continue;
      auto copy = clone_ort_value(outputs[i]);
      if (!copy) return tl::unexpected(copy.error());
      next[it->second] = std::make_shared<OrtTensor>(std::move(*copy));
    }
    state.cached_kv = std::move(next);
    state.kv_cursor = absolute;
    // The length given is the row count now in the tensors, meaning retained rows plus new ones.
    // kv_cursor, by contrast, has just been set to the absolute position.
    if (auto st = trim_windowed_kv(state, session.inputs(), attention); !st) return tl::unexpected(st.error());
  }
  if (!state.loop_state_pairs.empty()) {
    TensorMap next;
    for (const auto& [in, out] : state.loop_state_pairs) {
      auto at = std::find(names.begin(), names.end(), out);
      if (at == names.end()) return boxed(fmt::format("declared loop-state output '{}' disappeared from graph outputs", out));
      const auto index = static_cast<size_t>(at - names.begin());
      if (index >= outputs.size()) return boxed(fmt::format("loop-state output '{}' index was out of range", out));
      const TensorDecl* decl = find_input(session, in);
      if (!decl) return boxed(fmt::format("declared loop-state input '{}' disappeared from graph inputs", in));
      const OrtTensor& t = *outputs[index];
      // Checks that the output can serve as the next step's input: same element type, same rank
      // and equal sizes wherever both are known. Against a declared [-1, 16, 64], a produced [1,
      // 16, 64] passes and [1, 16, 32] is refused. Catching it now names the pair at fault.
      bool ok = t.element_type() == decl->element_type && t.shape().size() == decl->shape.size();
      for (size_t k = 0; ok && k < decl->shape.size(); ++k)
        if (decl->shape[k] > 0 && t.shape()[k] > 0 && decl->shape[k] != t.shape()[k]) ok = false;
      if (!ok)
        return boxed(fmt::format(
            "loop-state output '{}' produced dtype {} shape {}, incompatible with next-step input '{}' dtype {} shape {}",
            out, element_type_name(t.element_type()), render_shape(t.shape()), in, element_type_name(decl->element_type),
            render_shape(decl->shape)));
      auto copy = clone_ort_value(outputs[index]);
      if (!copy) return tl::unexpected(copy.error());
      next[in] = std::make_shared<OrtTensor>(std::move(*copy));
    }
    state.loop_state_values = std::move(next);
  }
  if (position) state.position_bases = std::move(position->next_bases);
  return outputs;
}

// ---------------------------------------------------------------------------
// Rewind and window

BoxedStatus check_decoder_rewind(const DecoderState& state, uint64_t current, uint64_t target, bool has_page_mirror,
                                 bool refuse_runner_rewind) {
  // Only answers whether a rewind is possible and changes nothing. Without carried KV the whole
  // context is fed again on each step, so there is nothing to cut. Runner-backed state is accepted
  // unless the caller refuses it, and unwindowed tensors need a page mirror.
  if (target == current || !state.carries_kv) return {};
  if (has_runner(state.runner)) {
    if (refuse_runner_rewind)
      return boxed(fmt::format(
          "cannot rewind runner-backed decoder state to token {}; start a fresh session and replay the prefix instead",
          target));
    return {};
  }
  if (!state.sliding_window) {
    if (has_page_mirror) return {};
    return boxed("cannot rewind ORT KV tensors without paged KV materialization");
  }
  const uint64_t r = state.retained_length;
  const uint64_t s = state.sink_tokens;
  // With sinks, the kept rows form two ranges, [0, m) and [e, current). For current 20, 6 retained
  // rows and 2 sinks, m is 2 and e is 16, so positions 2 to 15 are gone. Target 10 is refused,
  // while 2 and 16 are accepted because everything before them that is needed is still held.
  if (s > 0) {
    const uint64_t m = std::min(r, s);
    const uint64_t e = current + m < r ? 0 : current + m - r;
    if (m < target && target < e)
      return boxed(fmt::format(
          "cannot rewind sliding-window KV to absolute position {}; positions in the evicted gap [{}, {}) are "
          "unavailable",
          target, m, e));
    return {};
  }
  // Without sinks the kept rows are the last r positions. At current 10 with 4 retained, e is 6:
  // target 6 is still reachable, leaving no rows, but 5 is not.
  const uint64_t e = current < r ? 0 : current - r;
  if (target < e)
    return boxed(fmt::format("cannot rewind sliding-window KV to absolute position {}; positions before {} were evicted",
                             target, e));
  return {};
}

// Moves the runner back and, at target 0, also forgets loop state and position bases. A state
// without a runner skips the runner part. Loop state is overwritten on every step and has no
// history, so a partial rewind is refused before the runner is touched.
BoxedStatus rewind_decoder_runner(DecoderState& state, uint64_t target) {
  if (target > 0 && !state.loop_state_values.empty())
    return boxed(fmt::format(
        "cannot rewind fixed loop-carried decoder state to token {}; reset to zero and replay the prefix instead",
        target));
  if (auto* d = std::get_if<DynamicRunner>(&state.runner)) {
    if (auto st = rewind_kv(**d, target); !st) return tl::unexpected(BoxedError::from(st.error()));
  } else if (auto* s = std::get_if<StaticRunner>(&state.runner)) {
    if (auto st = (*s)->rewind(target); !st) return tl::unexpected(BoxedError::from(st.error()));
  }
  // With the stored values gone, the next full-graph step falls back to zeroed loop state and
  // starts without position bases, as on a first step.
  if (target == 0) {
    state.loop_state_values.clear();
    state.position_bases.reset();
  }
  return {};
}

namespace {
// Keeps the first `keep` rows of each cached tensor along the sequence axis and drops the newest
// ones. The shape check has to come first, since rank minus 2 would wrap around for a rank below
// 2.
BoxedStatus cut_cached_kv(DecoderState& state, uint64_t keep) {
  for (auto& [name, t] : state.cached_kv) {
    if (t->shape().size() < 2) return boxed("KV tensor rank must be at least 2");
    auto cut = slice_kv_tensor(*t, t->shape().size() - 2, 0, keep);
    if (!cut) return tl::unexpected(cut.error());
    t = std::make_shared<OrtTensor>(std::move(*cut));
  }
  return {};
}
}  // namespace

// Performs the cut that check_decoder_rewind permits and repeats its range checks. The target is
// expected not to lie beyond current. retained_length and kv_cursor are written only after the
// tensors have been cut.
BoxedStatus rewind_windowed_kv(DecoderState& state, uint64_t current, uint64_t target) {
  if (!state.sliding_window) return boxed("windowed rewind requires sliding-window state");
  const uint64_t w = *state.sliding_window;
  const uint64_t r = state.retained_length;
  const uint64_t s = state.sink_tokens;
  uint64_t keep = 0, retained = 0;
  // Maps an absolute target to a row count. With current 20, 6 retained and 2 sinks, the rows are
  // positions 0, 1, 16, 17, 18, 19 and e is 16. Target 18 keeps 2 + (18 - 16) = 4 rows, and target
  // 1 lies within the sinks and keeps 1.
  if (s > 0) {
    const uint64_t m = std::min(s, r);
    const uint64_t e = current + m < r ? 0 : current + m - r;
    if (target < e) {
      if (m < target)
        return boxed(fmt::format(
            "cannot rewind sliding-window KV to absolute position {}; positions in the evicted gap [{}, {}) are "
            "unavailable",
            target, m, e));
      retained = target;
    } else {
      retained = m + (target - e);
    }
    keep = retained;
  } else {
    // The first held row is position e, so the distance from it is the number of rows to keep. For
    // current 10, 4 retained and target 8, e is 6 and 2 rows stay.
    const uint64_t e = current < r ? 0 : current - r;
    if (target < e)
      return boxed(fmt::format(
          "cannot rewind sliding-window KV to absolute position {}; positions before {} were evicted", target, e));
    keep = target - e;
    retained = std::min(keep, w);
  }
  // When no row is dropped, the tensors are left as they are, which avoids a pointless copy of the
  // whole cache.
  if (keep < r)
    if (auto st = cut_cached_kv(state, keep); !st) return st;
  state.retained_length = retained;
  state.kv_cursor = target;
  return {};
}

// Shrinks the cached tensors to the sink rows followed by the most recent w rows. length must be
// the number of rows now in the tensors, not the absolute position, because the slice offsets are
// computed from it.
BoxedStatus trim_windowed_kv(DecoderState& state, const std::vector<TensorDecl>& kv_input_decls, uint64_t length) {
  if (!state.sliding_window) return {};
  const uint64_t w = *state.sliding_window;
  const uint64_t s = state.sink_tokens;
  const uint64_t d = length < w ? 0 : length - w;
  // If the recent window starts at or before the end of the sinks, there is no gap to drop. With a
  // window of 4 and 2 sinks, 6 rows are kept whole; at 8 rows d is 4, so rows 2 and 3 go and 6
  // remain.
  if (d <= s) {
    state.retained_length = length;
    return {};
  }
  const uint64_t c = std::min(s, length);
  for (const auto& name : state.kv_inputs) {
    auto decl = std::find_if(kv_input_decls.begin(), kv_input_decls.end(),
                             [&](const TensorDecl& t) { return t.name == name; });
    if (decl == kv_input_decls.end()) return boxed(fmt::format("missing KV input metadata for '{}'", name));
    if (decl->shape.size() < 2) return boxed("KV input rank must be at least 2");
    const size_t axis = decl->shape.size() - 2;
    auto it = state.cached_kv.find(name);
    if (it == state.cached_kv.end()) return boxed(fmt::format("missing cached KV tensor for '{}'", name));
    // Both slices are read from the untouched tensor, and the map entry is replaced only
    // afterwards. Storing the recent slice first would lose the sink rows.
    auto recent = slice_kv_tensor(*it->second, axis, d, w);
    if (!recent) return tl::unexpected(recent.error());
    if (c > 0) {
      auto sinks = slice_kv_tensor(*it->second, axis, 0, c);
      if (!sinks) return tl::unexpected(sinks.error());
      auto joined = concat_kv_tensors(*sinks, *recent, axis);
      if (!joined) return tl::unexpected(joined.error());
      it->second = std::make_shared<OrtTensor>(std::move(*joined));
    } else {
      it->second = std::make_shared<OrtTensor>(std::move(*recent));
    }
  }
  state.retained_length = c + w;
  return {};
}

// ---------------------------------------------------------------------------
// Target forward step

Boxed<PendingTokens> pending_step_tokens(const DecoderParticipant& p) {
  // With carried KV, only the tokens after fed_tokens are due: 10 context tokens with 7 fed gives
  // the last 3 and a past length of 7. Without it, the whole context is returned with past 0 each
  // time. A context shorter than fed_tokens is an error, since the cache would then hold tokens
  // the context no longer has.
  if (p.state.carries_kv) {
    if (p.fed_tokens > p.context_tokens.size())
      return boxed(fmt::format("session KV token count {} exceeds logical context length {}", p.fed_tokens,
                               p.context_tokens.size()));
    if (p.fed_tokens == p.context_tokens.size()) return boxed("session decode step has no new token to feed");
    return PendingTokens{std::vector<uint32_t>(p.context_tokens.begin() + static_cast<ptrdiff_t>(p.fed_tokens),
                                               p.context_tokens.end()),
                         p.fed_tokens};
  }
  if (p.context_tokens.empty()) return boxed("decode step requires at least one context token");
  return PendingTokens{p.context_tokens, 0};
}

namespace {
// Wraps the page table's error so that it names the sequence.
BoxedStatus advance_sequence(kv::PageTable& cache, uint64_t sequence, uint64_t n) {
  if (auto st = cache.advance(sequence, n); !st) return tl::unexpected(kv_advance_error(sequence, st.error()));
  return {};
}

// Keeps the pages in step with `n` consumed tokens: with a mirror their
// present KV (rows from `row` of the step's outputs) is copied in.
BoxedStatus keep_pages_in_step(const ort::OrtSession& session, const PageMirror* mirror, kv::PageTable& cache,
                               uint64_t sequence, const std::vector<std::shared_ptr<OrtTensor>>& outputs, uint64_t row,
                               uint64_t n) {
  if (mirror) return mirror_present_kv_into_pages(session, mirror, cache, sequence, outputs, row, n);
  return advance_sequence(cache, sequence, n);
}
}  // namespace

// Gives the page table the same window and sink counts that trim_windowed_kv uses on the tensors.
// It runs after the new tokens have been recorded, so that they count as part of the recent
// window.
BoxedStatus apply_kv_sliding_window(kv::PageTable& cache, uint64_t sequence, const DecoderState& state) {
  if (!state.sliding_window) return {};
  if (auto st = cache.apply_sliding_window(sequence, *state.sliding_window, state.sink_tokens); !st)
    return tl::unexpected(kv_sliding_window_error(sequence, st.error()));
  return {};
}

// Feeds a long run of tokens in pieces of one window each and leaves the tail in `pending` for the
// caller's own step. With a window of 4 and 10 tokens, two chunks of 4 run, then 2 tokens remain
// at past length 8. Logits of the chunks are dropped, as only the final step's are wanted.
BoxedStatus prefill_in_window_chunks(const ort::OrtSession& session, const PageMirror* mirror, kv::PageTable& cache,
                                     uint64_t sequence, DecoderParticipant& p, PendingTokens& pending) {
  if (!p.state.sliding_window || pending.tokens.size() <= 1) return {};
  const uint64_t w = *p.state.sliding_window;
  size_t consumed = 0;
  // The strict comparison keeps the tail from being empty. Exactly 8 tokens with a window of 4 run
  // one chunk and leave 4, so the caller still has a step that yields logits.
  while (pending.tokens.size() - consumed > w) {
    std::vector<uint32_t> chunk(pending.tokens.begin() + static_cast<ptrdiff_t>(consumed),
                                pending.tokens.begin() + static_cast<ptrdiff_t>(consumed + w));
    // Must be read before the step, which rewrites retained_length. The new rows sit directly
    // after the previously retained ones in the present tensors.
    const uint64_t row = p.state.retained_length;
    auto run = run_full_graph_step(session, p.state, chunk, pending.past_length);
    if (!run) return tl::unexpected(run.error());
    if (auto st = keep_pages_in_step(session, mirror, cache, sequence, *run, row, w); !st) return st;
    // Counters move only after the pages have accepted the chunk. They are advanced together,
    // because the next chunk takes its positions from past_length and later calls resume from
    // fed_tokens.
    p.fed_tokens += w;
    pending.past_length += w;
    consumed += w;
    if (auto st = apply_kv_sliding_window(cache, sequence, p.state); !st) return st;
  }
  pending.tokens.erase(pending.tokens.begin(), pending.tokens.begin() + static_cast<ptrdiff_t>(consumed));
  return {};
}

// An undeclared role and a declared name that the graph lacks give different errors, since the
// first is mended in the pipeline configuration and the second points to a mismatch with the
// model.
Boxed<size_t> logits_output_index(const std::vector<std::string>& names, const std::optional<std::string>& declared) {
  if (!declared)
    return boxed(
        "decoder logits role is unresolved; declare logits_output by giving the port the logits role in "
        "pipeline.workflow.components.<component>.ports.roles");
  auto at = std::find(names.begin(), names.end(), *declared);
  if (at == names.end()) return boxed(fmt::format("declared logits output '{}' is not exposed by the graph", *declared));
  return static_cast<size_t>(at - names.begin());
}

namespace {
// Takes the last row, the logits for the newest token, which is what choosing the next token
// needs. The index is checked against the outputs as well, because it was found in the list of
// names.
Boxed<std::vector<float>> select_logits_row(const ort::OrtSession& session,
                                            const std::vector<std::shared_ptr<OrtTensor>>& outputs,
                                            const std::optional<std::string>& logits_output) {
  auto index = logits_output_index(session.output_names(), logits_output);
  if (!index) return tl::unexpected(index.error());
  if (*index >= outputs.size()) return boxed("logits output index was out of range");
  auto rows = logits_rows(*outputs[*index]);
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return boxed("logits tensor did not contain any sequence rows");
  return std::move(rows->back());
}

// Calls f once and rewrites its error only when the text looks like a Gather index overflow, which
// it reports as an exceeded context length. The original message is kept inside the new one, and
// other errors and successes pass through unchanged.
template <typename F>
auto with_overflow_text(F&& f) -> decltype(f()) {
  auto r = f();
  if (!r && is_gather_index_overflow_text(r.error().render()))
    return tl::unexpected(
        BoxedError::text(fmt::format(failure_text::kModelContextLengthExceededDuringORT, r.error().render())));
  return r;
}

// Lines the runner up with past_length before a step. A runner at 12 asked to continue from 10 is
// rewound, and one at 8 is refused because positions 8 and 9 were never fed to it.
BoxedStatus prepare_runner_step(DecoderState& state, const std::vector<uint32_t>& tokens, uint64_t past_length) {
  if (tokens.empty()) return boxed("decode session step requires at least one input token");
  const uint64_t cursor = runner_cursor(state.runner);
  if (past_length < cursor) return rewind_decoder_runner(state, past_length);
  if (cursor < past_length)
    return boxed(fmt::format("decode session cursor {} is behind requested past length {}; replay is required", cursor,
                             past_length));
  return {};
}
}  // namespace

// Rewinds first if needed, then dispatches to whichever runner is held. It touches neither the
// page table nor fed_tokens, which are left to the caller.
Boxed<std::vector<std::vector<float>>> step_decode_session(DecoderState& state, const std::vector<uint32_t>& tokens,
                                                           uint64_t past_length) {
  if (auto st = prepare_runner_step(state, tokens, past_length); !st) return tl::unexpected(st.error());
  // Still needed after the cursor check: a missing runner reports cursor 0, so a request with past
  // length 0 gets this far without one.
  if (!has_runner(state.runner)) return boxed("decode session runner not initialized");
  return with_overflow_text([&]() -> Boxed<std::vector<std::vector<float>>> {
    if (auto* d = std::get_if<DynamicRunner>(&state.runner)) return dynamic_runner_logits(**d, tokens, past_length);
    return static_runner_logits(*std::get<StaticRunner>(state.runner), tokens);
  });
}

Boxed<std::optional<uint32_t>> step_decode_session_argmax(DecoderState& state, const std::vector<uint32_t>& tokens,
                                                          uint64_t past_length) {
  if (auto st = prepare_runner_step(state, tokens, past_length); !st) return tl::unexpected(st.error());
  if (!has_runner(state.runner)) return boxed("decode session runner not initialized");
  auto* d = std::get_if<DynamicRunner>(&state.runner);
  // An empty optional means that this runner cannot choose tokens itself. It is not an error, and
  // the tokens have not been fed, so the caller can still ask for logits.
  if (!d) return std::optional<uint32_t>{};
  return with_overflow_text([&]() -> Boxed<std::optional<uint32_t>> {
    auto t = dynamic_runner_argmax(**d, tokens, past_length);
    if (!t) return tl::unexpected(t.error());
    return std::optional<uint32_t>(*t);
  });
}

namespace {
// The full-graph path of the forward step with its KV bookkeeping; returns
// the step's outputs.
Boxed<std::vector<std::shared_ptr<OrtTensor>>> full_graph_forward(const ort::OrtSession& session,
                                                                  const PageMirror* mirror, kv::PageTable& cache,
                                                                  uint64_t sequence, DecoderParticipant& p,
                                                                  PendingTokens& pending) {
  const uint64_t n = pending.tokens.size();
  // Present KV holds the retained window (or the whole past) before the new rows.
  const uint64_t row = p.state.sliding_window ? p.state.retained_length : pending.past_length;
  auto outputs = run_full_graph_step(session, p.state, pending.tokens, pending.past_length);
  if (!outputs) return outputs;
  // Without carried KV neither the pages nor fed_tokens move, so the next call sends the full
  // context again. With it, the pages take the new rows first and are windowed afterwards.
  if (p.state.carries_kv) {
    if (auto st = keep_pages_in_step(session, mirror, cache, sequence, *outputs, row, n); !st)
      return tl::unexpected(st.error());
    p.fed_tokens += n;
    if (auto st = apply_kv_sliding_window(cache, sequence, p.state); !st) return tl::unexpected(st.error());
  }
  return outputs;
}
}  // namespace

// One forward step for a participant, by full graph or by runner. On success at least one row is
// returned. When a window split the input, the rows cover only the last piece.
Boxed<std::vector<std::vector<float>>> decode_session_forward_rows(const ort::OrtSession& session,
                                                                   const PageMirror* mirror, kv::PageTable& cache,
                                                                   uint64_t sequence, DecoderParticipant& p) {
  auto pending = pending_step_tokens(p);
  if (!pending) return tl::unexpected(pending.error());
  if (auto st = prefill_in_window_chunks(session, mirror, cache, sequence, p, *pending); !st)
    return tl::unexpected(st.error());
  // Counted after the chunked prefill, which has already recorded its own tokens. Using the
  // earlier count would advance the pages twice for them.
  const uint64_t n = pending->tokens.size();
  if (!has_runner(p.state.runner)) {
    auto outputs = full_graph_forward(session, mirror, cache, sequence, p, *pending);
    if (!outputs) return tl::unexpected(outputs.error());
    auto index = logits_output_index(session.output_names(), p.state.logits_output);
    if (!index) return tl::unexpected(index.error());
    if (*index >= outputs->size()) return boxed("logits output index was out of range");
    auto rows = logits_rows(*(*outputs)[*index]);
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return boxed("logits tensor did not contain any sequence rows");
    return std::move(*rows);
  }
  auto rows = step_decode_session(p.state, pending->tokens, pending->past_length);
  if (!rows) return tl::unexpected(rows.error());
  // A runner owns its KV tensors, so there are no present outputs to mirror and only the page
  // table's length moves. This comes after a successful step, leaving the counters unchanged if
  // the step fails.
  if (auto st = advance_sequence(cache, sequence, n); !st) return tl::unexpected(st.error());
  p.fed_tokens += n;
  if (rows->empty()) return boxed("decode session produced no logits");
  return std::move(*rows);
}

Boxed<std::vector<float>> decode_session_forward(const ort::OrtSession& session, const PageMirror* mirror,
                                                 kv::PageTable& cache, uint64_t sequence, DecoderParticipant& p) {
  auto rows = decode_session_forward_rows(session, mirror, cache, sequence, p);
  if (!rows) return tl::unexpected(rows.error());
  // Taking the last row needs no check here, because decode_session_forward_rows turns an empty
  // result into an error.
  return std::move(rows->back());
}

Boxed<std::vector<float>> extract_target_hidden_state(const std::vector<std::string>& names,
                                                      const std::vector<std::shared_ptr<OrtTensor>>& outputs,
                                                      const std::string& name) {
  // Reads the state of the last position from a named output. Shapes [H], [S, H], [1, S, H] and
  // [1, S, C, H] are understood. The output list and the name list run in parallel, so a position
  // found in one is checked against the other's size.
  auto at = std::find(names.begin(), names.end(), name);
  if (at == names.end()) return boxed(fmt::format("target model did not expose hidden-state output '{}'", name));
  const auto index = static_cast<size_t>(at - names.begin());
  if (index >= outputs.size()) return boxed("hidden-state output index was out of range");
  const OrtTensor& t = *outputs[index];
  const Shape& d = t.shape();
  const bool positive = std::all_of(d.begin(), d.end(), [](int64_t x) { return x >= 1; });
  // A batch larger than 1 is refused, since the last row would then belong to one entry only. A
  // scalar passes the positivity test, having no dimensions to fail it, but matches none of the
  // ranks.
  const bool readable =
      positive && (d.size() == 1 || d.size() == 2 || ((d.size() == 3 || d.size() == 4) && d[0] == 1));
  if (!readable)
    return boxed(fmt::format("unsupported target hidden-state tensor shape for '{}': {}", name, render_shape(d)));
  auto v = t.to_vec_f32_lossy();
  if (!v) return tl::unexpected(BoxedError::from(v.error()));
  // The last position's state: H values, or C x H for a hyper-connection state.
  uint64_t width = static_cast<uint64_t>(d.back());
  if (d.size() == 4 && __builtin_mul_overflow(width, static_cast<uint64_t>(d[2]), &width))
    return boxed("target HC state width overflow");
  // The position axis is the first for rank 2 and the second for ranks 3 and 4. For [1, 5, 4, 64]
  // the width is 4 * 64 = 256 and there are 5 rows, so the offset is 4 * 256 = 1024 and values
  // 1024 to 1279 are returned.
  const uint64_t rows = d.size() == 1 ? 1 : static_cast<uint64_t>(d[d.size() == 2 ? 0 : 1]);
  uint64_t offset = 0;
  if (__builtin_mul_overflow(rows - 1, width, &offset)) return boxed("target HC state offset overflow");
  // Thrown, not returned, because a tensor whose data disagrees with its own shape is an internal
  // contradiction and not something a different request could avoid.
  if (offset + width > v->size()) throw support::InternalError("hidden-state tensor holds fewer values than its shape");
  return std::vector<float>(v->begin() + static_cast<ptrdiff_t>(offset),
                            v->begin() + static_cast<ptrdiff_t>(offset + width));
}

Boxed<HiddenStates> read_speculative_hidden_states(const ort::OrtSession& session, const PageMirror* mirror,
                                                   kv::PageTable& cache, uint64_t sequence, DecoderParticipant& p,
                                                   const std::vector<std::string>& names) {
  // Hidden states are extra graph outputs, and only a full-graph step hands those back. The
  // refusal comes before any token is consumed, so the participant is unchanged.
  if (has_runner(p.state.runner))
    return boxed(fmt::format(
        "speculative hidden-state outputs {} are not exposed by the optimized decode runner; initialize the target "
        "with the legacy output-preserving decode path",
        quoted(names)));
  auto pending = pending_step_tokens(p);
  if (!pending) return tl::unexpected(pending.error());
  if (auto st = prefill_in_window_chunks(session, mirror, cache, sequence, p, *pending); !st)
    return tl::unexpected(st.error());
  // Logits and hidden states come from this single run. With carried KV it marks the tokens as
  // fed, so a second call on the same context finds nothing new; all needed names have to be
  // requested together.
  auto outputs = full_graph_forward(session, mirror, cache, sequence, p, *pending);
  if (!outputs) return tl::unexpected(outputs.error());
  HiddenStates out;
  auto logits = select_logits_row(session, *outputs, p.state.logits_output);
  if (!logits) return tl::unexpected(logits.error());
  out.logits = std::move(*logits);
  // Results are appended in the order of the requested names, so callers match them by index. One
  // unreadable output fails the whole call.
  for (const auto& name : names) {
    auto state = extract_target_hidden_state(session.output_names(), *outputs, name);
    if (!state) return tl::unexpected(state.error());
    out.hidden.push_back(std::move(*state));
  }
  return out;
}

Boxed<std::pair<std::vector<float>, std::vector<float>>> read_target_hidden_state(const ort::OrtSession& session,
                                                                                  const PageMirror* mirror,
                                                                                  kv::PageTable& cache,
                                                                                  uint64_t sequence,
                                                                                  DecoderParticipant& p,
                                                                                  const std::string& name) {
  // Asks for a single name, so the last hidden entry is the one requested. Logits come first in
  // the returned pair.
  auto states = read_speculative_hidden_states(session, mirror, cache, sequence, p, {name});
  if (!states) return tl::unexpected(states.error());
  if (states->hidden.empty()) return boxed("target model did not produce the requested hidden state");
  return std::pair{std::move(states->logits), std::move(states->hidden.back())};
}

Boxed<std::optional<uint32_t>> greedy_decode_step(const ort::OrtSession& session, const PageMirror* mirror,
                                                  kv::PageTable& cache, uint64_t sequence, DecoderParticipant& p) {
  // Checked before anything is fed, so an empty result leaves the participant as it was and the
  // caller can use the logits path instead.
  if (!std::holds_alternative<DynamicRunner>(p.state.runner)) return std::optional<uint32_t>{};
  auto pending = pending_step_tokens(p);
  if (!pending) return tl::unexpected(pending.error());
  if (auto st = prefill_in_window_chunks(session, mirror, cache, sequence, p, *pending); !st)
    return tl::unexpected(st.error());
  auto token = step_decode_session_argmax(p.state, pending->tokens, pending->past_length);
  if (!token) return tl::unexpected(token.error());
  // The dynamic runner was confirmed above, so an empty token here is a broken expectation, not a
  // signal to fall back. By now the step has run, and returning empty would invite the caller to
  // feed the same tokens again.
  if (!*token) return boxed("argmax-capable decode runner returned no token");
  CORVANE_PROFILE_SPAN(span, "engine.kv_bookkeeping");
  // Pages and fed_tokens advance by the same count and only once a token exists. The chosen token
  // is not included: it becomes pending when the caller appends it to the context.
  if (auto st = advance_sequence(cache, sequence, pending->tokens.size()); !st) return tl::unexpected(st.error());
  p.fed_tokens += pending->tokens.size();
  return token;
}

}  // namespace corvane::decode
