/*
 * Runs a decoder model step by step through ONNX Runtime and keeps its KV cache between steps.
 * build resolves the ports and creates the session; decode_step then checks its input, makes room
 * in the cache and takes either the captured single-token path or standard_decode_step. In
 * SharedBuffer mode past and present KV are the same fixed-capacity buffers, written in place; in
 * ZeroCopyRebind mode a run's present outputs become the next past inputs. length counts the valid
 * positions, while bound_kv and capture_bound record what the IoBinding holds, so code that swaps
 * buffers must respect them.
 */
#include "corvane/decode/decode_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "corvane/decode/port_plan.h"
#include "corvane/kv/kv_error.h"
#include "corvane/ort/profile.h"
#include "corvane/runtime_config/diagnostics.h"
#include "support/allocation_note.h"
#include "support/env.h"
#include "support/saturating.h"

namespace corvane::decode {

using ort::element_type_name;
using ort::invalid_argument;
using ort::render_shape;

namespace {

// Tensor dimensions are int64_t, so unsigned sizes are compared with this before they are cast
// into a Shape.
constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Shared by the sessions of the process, so that two of them do not draw the same id until the
// counter wraps.
std::atomic<uint32_t> g_graph_id_counter{1};

// The variable is looked up once, on the first call; its presence is what counts, not its value,
// and a later change to the environment has no effect.
bool debug_shapes_on() {
  static const bool on = support::env_value("CORVANE_ORT_DEBUG_SHAPES").has_value();
  return on;
}

// Releases the device graph captured under `id`; failures are ignored.
void release_captured_graph(const ort::OrtSession& session, uint32_t id) {
  auto api = ort::ort_api();
  if (!api) return;
  auto release = api->SessionReleaseCapturedGraph();
  if (!release) return;
  (void)ort::ort_status_to_error(release(session.handle(), static_cast<int>(id)));
}

// Looks at the first pair only, as a sample for the debug line. "empty" is what a ZeroCopyRebind
// session shows before its first step, when no tensor is held yet.
std::string describe_past(const DecodeSession& s) {
  if (s.kv_pairs.empty()) return "<no kv pairs>";
  auto it = s.kv_tensors.find(s.kv_pairs[0].input_name);
  if (it == s.kv_tensors.end()) return "empty";
  return render_shape(it->second->shape());
}

// Copies the values into a tensor of one row: three ids become shape {1, 3}.
Result<OrtTensor> i64_tensor(std::span<const int64_t> values) {
  return OrtTensor::from_vec_i64(std::vector<int64_t>(values.begin(), values.end()),
                                 Shape{1, static_cast<int64_t>(values.size())});
}

// Walks the model's own input names rather than the three tensors, so a mask or position port that
// was not resolved is simply not bound. Past KV inputs match none of the names here and are left
// to bind_past_kv.
Status bind_step_inputs(DecodeSession& s, const OrtTensor& tokens, const OrtTensor& mask, const OrtTensor& positions) {
  for (const auto& name : s.ort_session().input_names()) {
    const OrtTensor* t = nullptr;
    if (name == s.token_input) {
      t = &tokens;
    } else if (s.attention_mask_input && name == *s.attention_mask_input) {
      t = &mask;
    } else if (s.position_ids_input && name == *s.position_ids_input) {
      t = &positions;
    }
    if (!t) continue;
    if (auto st = s.binding.bind_input(name, *t); !st) return st;
  }
  return {};
}

// Empty KV inputs made for a first step live until the run is over.
Status bind_past_kv(DecodeSession& s, std::vector<OrtTensor>& scratch) {
  // Room for one tensor per pair up front keeps push_back from reallocating and moving tensors
  // that are already bound.
  scratch.reserve(s.kv_pairs.size());
  for (const auto& pair : s.kv_pairs) {
    auto it = s.kv_tensors.find(pair.input_name);
    if (it != s.kv_tensors.end()) {
      if (auto st = s.binding.bind_input(pair.input_name, *it->second); !st) return st;
      continue;
    }
    // No tensor is held for this pair, as on the first ZeroCopyRebind step or after a rewind to 0,
    // so the model gets an empty past.
    auto empty = empty_kv_input_tensor(pair.input);
    if (!empty) return tl::unexpected(empty.error());
    scratch.push_back(std::move(*empty));
    if (auto st = s.binding.bind_input(pair.input_name, scratch.back()); !st) return st;
  }
  return {};
}

// Whether the binding still holds, as past inputs and present outputs, the
// very shared buffers that are the session's KV now.
bool shared_kv_still_bound(const DecodeSession& s) {
  // A session without KV pairs counts as not bound, so its steps clear the binding and bind from
  // scratch.
  if (s.kv_mode != DecodeKvMode::SharedBuffer || s.bound_kv.size() != s.kv_pairs.size() || s.kv_pairs.empty())
    return false;
  for (size_t i = 0; i < s.kv_pairs.size(); ++i) {
    auto it = s.kv_tensors.find(s.kv_pairs[i].input_name);
    // Compares the pointers, not the contents: growth or an import that puts a new tensor in the
    // map makes this false and forces a fresh binding.
    if (it == s.kv_tensors.end() || it->second != s.bound_kv[i]) return false;
  }
  return true;
}

// Held, not only compared: a buffer freed and another made at its address
// must not pass for the bound one.
void remember_bound_kv(DecodeSession& s) {
  // All or nothing: with one tensor missing the list stays empty, and the size check in
  // shared_kv_still_bound then fails. Entry i belongs to kv_pairs[i], an order that
  // standard_decode_step relies on when it indexes this list.
  s.bound_kv.clear();
  for (const auto& pair : s.kv_pairs) {
    auto it = s.kv_tensors.find(pair.input_name);
    if (it == s.kv_tensors.end()) {
      s.bound_kv.clear();
      return;
    }
    s.bound_kv.push_back(it->second);
  }
}

// Null means the output is not a present KV port, as for the logits. The pointer leads into
// s.kv_pairs and is good only while that vector is left alone.
const KvIoPair* pair_by_output(const DecodeSession& s, const std::string& output) {
  for (const auto& p : s.kv_pairs)
    if (p.output_name == output) return &p;
  return nullptr;
}

// The logits value from the run's outputs; in ZeroCopyRebind mode the
// present KV values become the next past inputs.
Result<std::optional<OrtTensor>> collect_present_kv(DecodeSession& s,
                                                    std::vector<std::optional<OrtTensor>> values) {
  const auto& names = s.ort_session().output_names();
  std::optional<OrtTensor> logits;
  // The run wrote the present rows straight into the shared buffers, so kv_tensors needs no update
  // and only the logits are picked out.
  if (s.kv_mode == DecodeKvMode::SharedBuffer) {
    for (size_t i = 0; i < values.size() && i < names.size(); ++i)
      if (values[i] && names[i] == s.logits_output) logits = std::move(values[i]);
    return logits;
  }
  // Built apart and swapped in at the end, which releases the map's hold on the old past tensors.
  // A pair whose output has no value is absent from the new map. Values are matched to names by
  // position, so both lists must be in output order.
  KvTensorMap next;
  next.reserve(s.kv_pairs.size());
  for (size_t i = 0; i < values.size() && i < names.size(); ++i) {
    if (!values[i]) continue;
    if (const KvIoPair* p = pair_by_output(s, names[i])) {
      next[p->input_name] = std::make_shared<OrtTensor>(std::move(*values[i]));
    } else if (names[i] == s.logits_output) {
      logits = std::move(values[i]);
    }
  }
  s.kv_tensors = std::move(next);
  return logits;
}

// A run writes the present rows of the tokens it is fed, and may write
// them even when it then fails.
void touch_kv_rows(DecodeSession& s, uint64_t fed) {
  // Keeps the highest row end ever fed. With length 10 and 3 tokens it becomes 13; after a rewind
  // to 4 and one more token the end is 5, but 13 stays, because rows 5 to 12 still hold old data.
  // An overflow saturates, and users of the value clamp it to the capacity.
  uint64_t end = 0;
  if (__builtin_add_overflow(s.length, fed, &end)) end = UINT64_MAX;
  s.kv_rows_touched = std::max(s.kv_rows_touched, end);
}

Status add_length(DecodeSession& s, uint64_t n) {
  if (__builtin_add_overflow(s.length, n, &s.length)) return invalid_argument("decode length overflow");
  return {};
}

}  // namespace

const char* decode_kv_mode_name(DecodeKvMode mode) {
  return mode == DecodeKvMode::SharedBuffer ? "SharedBuffer" : "ZeroCopyRebind";
}

// The mask keeps ids within 31 bits, so the casts to int stay positive and cannot meet the -1 that
// standard_decode_step passes. A counter of 0x80000000 masks to 0, which is replaced by
// 2147483647.
uint32_t next_capture_graph_id() {
  const uint32_t v = g_graph_id_counter.fetch_add(1) & 0x7fffffffu;
  return v == 0 ? 2147483647u : v;
}

DecodeSession::DecodeSession(ort::SessionRef s, ort::IoBinding b, ort::OrtMemoryInfo cpu)
    : session(std::move(s)), binding(std::move(b)), cpu_info(std::move(cpu)) {}

// Covers the id in use at the end; reset_capture_binding releases earlier ones when it replaces
// them. The body runs before the members are destroyed, so the session reference is still usable
// here.
DecodeSession::~DecodeSession() {
  if (graph_id) release_captured_graph(ort_session(), *graph_id);
}

// ---------------------------------------------------------------------------
// Construction

namespace {
// Gives the full-size buffer shape for a pair. A declared {-1, 8, -1, 64} with seq_axis 2, batch 1
// and capacity 256 becomes {1, 8, 256, 64}. Axis 0 is overwritten with the batch whatever was
// declared; any other dynamic axis is an error, since nothing here tells its size.
Result<Shape> shared_kv_dims(const KvIoPair& pair, uint64_t batch, uint64_t capacity) {
  Shape dims = pair.input.shape;
  dims[0] = static_cast<int64_t>(batch);
  for (size_t i = 1; i < dims.size(); ++i) {
    if (i == pair.seq_axis) {
      dims[i] = static_cast<int64_t>(capacity);
    } else if (dims[i] < 0) {
      return invalid_argument(fmt::format("cannot infer shared-buffer static dimension {} for '{}'", i, pair.input_name));
    }
  }
  return dims;
}

// Spare buffers serve a host session only when they are the very set it
// would make: one per pair, of its shape and element type.
bool spare_fits(const DecodeSession& s, const SpareSharedKv& spare, uint64_t batch, uint64_t capacity) {
  // A session with a device allocator takes no host spares. The capacity and count are cheap to
  // compare, so they come before the per-pair shapes.
  if (s.ort_session().device_kv_allocator_for_binding() || spare.capacity != capacity ||
      spare.tensors.size() != s.kv_pairs.size())
    return false;
  for (const auto& pair : s.kv_pairs) {
    auto it = spare.tensors.find(pair.input_name);
    auto dims = shared_kv_dims(pair, batch, capacity);
    if (it == spare.tensors.end() || !dims || it->second->shape() != *dims ||
        it->second->element_type() != pair.input.element_type)
      return false;
  }
  return true;
}

// Resolves and checks the ports first, and only then creates the binding and the session, so a
// model that does not fit fails before buffers are allocated. Both modes share this path up to the
// kv_mode check; the rest is for SharedBuffer.
Result<std::unique_ptr<DecodeSession>> build(ort::SessionRef ref, const DecodeSessionOptions& options,
                                             const DecoderAbi* abi) {
  // Refers to the session itself and not to `ref`, so it can still be used after `ref` has been
  // moved into the DecodeSession below.
  const ort::OrtSession& session = *ref.get();
  const GraphIo io = GraphIo::of(session);
  auto pairs = validate_kv_io_pairs(io, abi);
  if (!pairs) return tl::unexpected(pairs.error());

  // Names that already have a role, handed to the resolvers below so that a KV, embedding or
  // hidden-state port is not taken for the tokens or the logits on its shape.
  std::set<std::string> claimed;
  for (const auto& p : *pairs) {
    claimed.insert(p.input_name);
    claimed.insert(p.output_name);
  }
  if (abi) {
    for (const auto* f : {&abi->inputs_embeds_input, &abi->attention_mask_input, &abi->position_ids_input,
                          &abi->hidden_output})
      if (*f) claimed.insert(**f);
  }
  // Static because `declared` returns a reference, which must stay valid when there is no abi to
  // point into.
  static const std::optional<std::string> kNone;
  auto declared = [&](const std::optional<std::string> DecoderAbi::*field) -> const std::optional<std::string>& {
    return abi ? abi->*field : kNone;
  };
  // A shape test that accepts nothing. Mask and positions have shapes much like the token input,
  // so they are not to be picked by shape.
  auto never = [](const TensorDecl&) { return false; };

  auto token = resolve_input_port(io.inputs, declared(&DecoderAbi::token_input), "token_input", claimed,
                                  [](const TensorDecl& d) { return is_rank_1_or_2(d.shape); });
  if (!token) return invalid_argument(token.error());
  // Tokens and logits are required. Mask and positions are optional: an empty result for them is
  // no error and leaves the session field unset.
  if (!*token)
    return invalid_argument(
        "cannot resolve token_input from tensor shape; give the port the token_ids role in "
        "pipeline.workflow.components.<component>.ports.roles");
  auto mask = resolve_input_port(io.inputs, declared(&DecoderAbi::attention_mask_input), "attention_mask_input",
                                 claimed, never);
  if (!mask) return invalid_argument(mask.error());
  auto position = resolve_input_port(io.inputs, declared(&DecoderAbi::position_ids_input), "position_ids_input",
                                     claimed, never);
  if (!position) return invalid_argument(position.error());
  auto logits = resolve_logits_output(io.outputs, declared(&DecoderAbi::logits_output), "logits_output", claimed);
  if (!logits) return invalid_argument(logits.error());
  if (!*logits)
    return invalid_argument(
        "cannot resolve logits_output from tensor shape; give the port the logits role in "
        "pipeline.workflow.components.<component>.ports.roles");

  // Every rank-3+ port must have a role, or the step would leave it unbound.
  std::set<std::string> claimed_in{(*token)->name};
  std::set<std::string> claimed_out{(*logits)->name};
  if (*mask) claimed_in.insert((*mask)->name);
  if (*position) claimed_in.insert((*position)->name);
  // These ports count as spoken for even though most of them are not bound in this code; without
  // them the check below would reject a model that declares cross-attention or state pairs.
  if (abi) {
    for (const auto* f : {&abi->inputs_embeds_input, &abi->encoder_hidden_states_input, &abi->audio_features_input})
      if (*f) claimed_in.insert(**f);
    claimed_in.insert(abi->cross_kv_inputs.begin(), abi->cross_kv_inputs.end());
    if (abi->hidden_output) claimed_out.insert(*abi->hidden_output);
    claimed_out.insert(abi->cross_kv_outputs.begin(), abi->cross_kv_outputs.end());
    for (const auto& sp : abi->state_pairs) {
      claimed_in.insert(sp.input);
      claimed_out.insert(sp.output);
    }
  }
  for (const auto& p : *pairs) {
    claimed_in.insert(p.input_name);
    claimed_out.insert(p.output_name);
  }
  // Collects both lists before failing, so one error names all the ports in question. An unclaimed
  // {batch, seq, hidden} tensor is reported; one of rank 2 or less passes.
  std::vector<std::string> loose_in, loose_out;
  for (const auto& d : io.inputs)
    if (d.shape.size() >= 3 && !claimed_in.contains(d.name)) loose_in.push_back(d.name);
  for (const auto& d : io.outputs)
    if (d.shape.size() >= 3 && !claimed_out.contains(d.name)) loose_out.push_back(d.name);
  if (!loose_in.empty() || !loose_out.empty())
    return invalid_argument(fmt::format(
        "cannot resolve decoder state from tensor shapes (inputs: {}, outputs: {}); give a hidden/auxiliary output "
        "the hidden_states port role, or bind the per-layer buffers in a pipeline.workflow.serving.state_service group",
        render_name_list(loose_in), render_name_list(loose_out)));

  // Needs `ref`, so it has to come before the move into the session.
  auto binding = ort::IoBinding::create(ref);
  if (!binding) return tl::unexpected(binding.error());
  auto cpu = ort::OrtMemoryInfo::cpu();
  if (!cpu) return tl::unexpected(cpu.error());
  auto s = std::make_unique<DecodeSession>(std::move(ref), std::move(*binding), std::move(*cpu));
  s->kv_pairs = std::move(*pairs);
  // Slot i holds the pair of output i, or null for an output that is not KV. The pointers lead
  // into s->kv_pairs, so this must follow the move above, and kv_pairs must not be resized
  // afterwards.
  for (const auto& name : session.output_names()) s->output_pairs.push_back(pair_by_output(*s, name));
  s->token_input = (*token)->name;
  s->logits_output = (*logits)->name;
  if (*mask) s->attention_mask_input = (*mask)->name;
  if (*position) s->position_ids_input = (*position)->name;
  s->kv_mode = options.kv_mode;
  // This mode needs no buffers, capacity or max_length: the first step binds empty past tensors
  // and later ones reuse the outputs of the run before.
  if (options.kv_mode == DecodeKvMode::ZeroCopyRebind) return s;

  if (!options.max_length) return invalid_argument("DecodeSession shared-buffer mode requires max_length");
  // Starts from the bucket for 0 positions rather than max_length; ensure_kv_capacity moves to a
  // larger one when a step needs it.
  const uint64_t cap = kv::kv_capacity_bucket(0, *options.max_length);
  if (options.spare && spare_fits(*s, *options.spare, options.batch_size, cap)) {
    // Copies the map of shared pointers, not the tensors. While the spare's own map lives on, the
    // use counts stay above the session's own, and take_shared_kv and copy_rows_into_held_kv will
    // decline.
    s->kv_tensors = options.spare->tensors;
  } else if (auto st = allocate_shared_kv_buffers(*s, options.batch_size, cap); !st) {
    return tl::unexpected(st.error());
  }
  s->max_length = options.max_length;
  s->capacity = cap;
  // Prepares for steps that allocate their own logits, which needs the exact shape before the run.
  // A declared {-1, -1, 32000} with batch size 1 gives {1, 1, 32000}. A sequence axis fixed above
  // 1, a dynamic last axis or a different fixed batch rules this out.
  if (const TensorDecl* d = io.output(s->logits_output); d && d->shape.size() == 3 && d->shape[2] > 0 &&
                                                        (d->shape[1] < 0 || d->shape[1] == 1) &&
                                                        options.batch_size <= kI64Max) {
    const auto rows = static_cast<int64_t>(options.batch_size);
    if (d->shape[0] < 0 || d->shape[0] == rows) {
      // Not getting the allocator is no error: the fields stay unset and steps read the logits
      // from the binding instead.
      if (auto a = ort::OrtAllocator::session_host()) {
        s->step_logits_allocator.emplace(std::move(*a));
        s->step_logits_shape = {rows, 1, d->shape[2]};
        s->step_logits_type = d->element_type;
      }
    }
  }
  return s;
}

}  // namespace

// Takes the session by reference only, so the caller keeps it alive longer than the result, whose
// destructor may still release a captured graph on it.
Result<std::unique_ptr<DecodeSession>> build_decode_session(const ort::OrtSession& session,
                                                            const DecodeSessionOptions& options,
                                                            const DecoderAbi* abi) {
  return build(ort::SessionRef::borrow(session), options, abi);
}

// The result holds a share of the session, so the caller may drop its own pointer.
Result<std::unique_ptr<DecodeSession>> build_decode_session_shared(std::shared_ptr<const ort::OrtSession> session,
                                                                   const DecodeSessionOptions& options,
                                                                   const DecoderAbi* abi) {
  return build(ort::SessionRef::share(std::move(session)), options, abi);
}

// Takes the host KV buffers out of a session that is done with them, so that a later build can
// reuse them through options.spare. From the move into `spare` on, the session holds no KV, even
// if a check further down then returns nothing.
std::optional<SpareSharedKv> take_shared_kv(DecodeSession& s) {
  if (s.kv_mode != DecodeKvMode::SharedBuffer || s.kv_allocator || s.kv_tensors.empty()) return std::nullopt;
  // The binding's record of what it holds is only a cache; the next step
  // binds afresh.
  s.bound_kv.clear();
  // With the references in bound_kv gone, a count of 1 means the session's map is the sole holder.
  // Anything higher means someone else could still be using the memory that is about to be
  // cleared.
  for (const auto& pair : s.kv_pairs) {
    auto it = s.kv_tensors.find(pair.input_name);
    if (it == s.kv_tensors.end() || it->second.use_count() != 1) return std::nullopt;
  }
  SpareSharedKv spare{std::move(s.kv_tensors), s.capacity};
  s.kv_tensors.clear();
  for (const auto& pair : s.kv_pairs) {
    auto it = spare.tensors.find(pair.input_name);
    const OrtTensor& t = *it->second;
    const Shape& dims = t.shape();
    if (pair.seq_axis >= dims.size()) return std::nullopt;
    // Clear rows [0, touched) of every slice before the sequence axis.
    uint64_t outer = 1, inner = ort::element_type_size(t.element_type());
    // Axes before the sequence axis multiply into the number of slices, those after it into the
    // bytes of one row. Float16 {1, 8, 256, 64} with seq_axis 2 gives outer = 8 and inner = 2 * 64
    // = 128.
    for (size_t i = 0; i < dims.size(); ++i) {
      if (dims[i] < 0) return std::nullopt;
      uint64_t& product = i < pair.seq_axis ? outer : inner;
      if (i != pair.seq_axis && __builtin_mul_overflow(product, static_cast<uint64_t>(dims[i]), &product))
        return std::nullopt;
    }
    const uint64_t rows = static_cast<uint64_t>(dims[pair.seq_axis]);
    // kv_rows_touched can be above the buffer's size, up to UINT64_MAX, hence the clamp. In the
    // example above, 10 touched rows clear 10 * 128 = 1280 bytes at the start of each slice, and
    // slices lie 256 * 128 = 32768 bytes apart.
    const uint64_t clear = std::min(s.kv_rows_touched, rows);
    auto base = t.data_ptr();
    if (!base) return std::nullopt;
    for (uint64_t o = 0; o < outer && clear > 0; ++o)
      std::memset(static_cast<char*>(*base) + o * rows * inner, 0, clear * inner);
  }
  return spare;
}

// Makes one buffer per pair at full capacity. It sets kv_tensors and kv_allocator but not
// s.capacity, which is left to the caller. An engaged kv_allocator afterwards means device memory,
// and the import, growth and take-out code reads it that way.
Status allocate_shared_kv_buffers(DecodeSession& s, uint64_t batch, uint64_t capacity) {
  // Both limits are checked before shared_kv_dims casts the values to int64_t.
  if (capacity > kI64Max) return invalid_argument("max_length exceeds i64");
  if (batch > kI64Max) return invalid_argument(fmt::format("batch_size {} exceeds i64", batch));
  std::optional<ort::OrtAllocator> device = s.ort_session().device_kv_allocator_for_binding();
  std::optional<ort::OrtAllocator> cpu;
  if (!device) {
    // Buffers that start zeroed and take memory only for the rows a request
    // reaches: a short request does not pay for clearing the whole capacity.
    auto a = ort::OrtAllocator::zero_filled_host();
    if (!a) return tl::unexpected(a.error());
    cpu.emplace(std::move(*a));
  }
  // Refers into one of the two optionals above, so it must not be used once `device` has been
  // moved from below.
  ort::OrtAllocator& allocator = device ? *device : *cpu;
  KvTensorMap made;
  for (const auto& pair : s.kv_pairs) {
    auto dims = shared_kv_dims(pair, batch, capacity);
    if (!dims) return tl::unexpected(dims.error());
    auto t = OrtTensor::allocate(*dims, pair.input.element_type, allocator);
    if (!t) return tl::unexpected(t.error());
    // Host buffers start zeroed so that a graph reading past the valid
    // length never meets uninitialised floats.
    if (!device && !allocator.zero_filled()) {
      auto p = t->data_ptr();
      if (!p) return tl::unexpected(p.error());
      std::memset(*p, 0, t->element_count() * ort::element_type_size(t->element_type()));
    }
    made[pair.input_name] = std::make_shared<OrtTensor>(std::move(*t));
  }
  // Installed only after the whole set was made; a failed allocation leaves the session's map as
  // it was.
  for (auto& [name, t] : made) s.kv_tensors[name] = std::move(t);
  if (device) {
    s.kv_allocator.reset();
    s.kv_allocator.emplace(std::move(*device));
  } else {
    s.kv_allocator.reset();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Steps

Result<OrtTensor> standard_decode_step(DecodeSession& s, std::span<const int64_t> input_ids,
                                       std::span<const int64_t> attention_mask,
                                       std::span<const int64_t> position_ids) {
  // Expects what decode_step has checked: ids and positions of equal length and, in SharedBuffer
  // mode, room for the new rows. The inputs are copied into fresh tensors for each call, unlike
  // the captured path, which rewrites the same ones.
  auto tokens = i64_tensor(input_ids);
  if (!tokens) return tl::unexpected(tokens.error());
  auto mask = i64_tensor(attention_mask);
  if (!mask) return tl::unexpected(mask.error());
  auto positions = i64_tensor(position_ids);
  if (!positions) return tl::unexpected(positions.error());
  if (debug_shapes_on())
    std::fprintf(stderr, "%s",
                 fmt::format("ort_debug_shapes: seq_len={} mask_total_len={}\t past[0]={} mode={}\n",
                             input_ids.size(), attention_mask.size(), describe_past(s),
                             decode_kv_mode_name(s.kv_mode))
                     .c_str());
  std::vector<OrtTensor> scratch;
  std::vector<ort::capi::OrtValue*> shared_outputs;
  std::optional<OrtTensor> own_logits;
  {
    CORVANE_PROFILE_SPAN(span, "ort.bind_inputs");
    // Shared buffers stay bound from one step to the next while they are the
    // session's KV; only the step's own inputs and the logits are rebound
    // (a binding by an already bound name replaces it).
    const bool kv_kept = !s.capture_bound && shared_kv_still_bound(s);
    // Taken on the first step, after a captured step, and after growth or an import has put other
    // buffers in the map. ZeroCopyRebind steps always come through here, as their past tensors
    // change with each run.
    if (!kv_kept) {
      if (auto st = s.binding.clear(); !st) return tl::unexpected(st.error());
      s.bound_kv.clear();
    }
    // From here on the binding holds this step's tensors, so the next captured step has to bind
    // its outputs again as well.
    s.capture_bound = false;
    if (auto st = bind_step_inputs(s, *tokens, *mask, *positions); !st) return tl::unexpected(st.error());
    if (!kv_kept)
      if (auto st = bind_past_kv(s, scratch); !st) return tl::unexpected(st.error());
    // Applies when one token per row is fed: with batch size 1 a single id matches a {1, 1, vocab}
    // buffer, while a 12-token prompt does not. The tensor is new for each step because it is
    // handed to the caller.
    if (kv_kept && s.step_logits_allocator && !s.step_logits_shape.empty() &&
        input_ids.size() == static_cast<uint64_t>(s.step_logits_shape[0])) {
      auto t = OrtTensor::allocate(s.step_logits_shape, s.step_logits_type, *s.step_logits_allocator);
      if (!t) return tl::unexpected(t.error());
      own_logits.emplace(std::move(*t));
    }
    // Shared KV goes back into its own buffer and the logits into own_logits when there is one.
    // What remains is bound to CPU memory by device only, so the runtime allocates it at the size
    // the run produces; in ZeroCopyRebind mode that includes the present KV.
    const auto& outputs = s.ort_session().output_names();
    for (size_t i = 0; i < outputs.size(); ++i) {
      const std::string& name = outputs[i];
      const KvIoPair* p = nullptr;
      // The prepared table saves a name search per output; the search is the fallback should the
      // table not match the output list in size.
      if (s.kv_mode == DecodeKvMode::SharedBuffer)
        p = s.output_pairs.size() == outputs.size() ? s.output_pairs[i] : pair_by_output(s, name);
      // Subtracting the start of kv_pairs turns the pointer into the pair's index, which is also
      // its index in bound_kv.
      if (p && kv_kept) {
        // Still bound (checked above): the held buffer is the pair's own.
        shared_outputs.push_back(s.bound_kv[static_cast<size_t>(p - s.kv_pairs.data())]->value());
      } else if (p) {
        auto it = s.kv_tensors.find(p->input_name);
        if (it == s.kv_tensors.end())
          return invalid_argument(fmt::format("missing shared KV buffer for '{}'", p->input_name));
        // The same tensor was bound as the past input by bind_past_kv, so the run updates the
        // cache in place.
        if (auto st = s.binding.bind_output(name, *it->second); !st) return tl::unexpected(st.error());
        shared_outputs.push_back(it->second->value());
      } else if (own_logits && name == s.logits_output) {
        if (auto st = s.binding.bind_output(name, *own_logits); !st) return tl::unexpected(st.error());
      } else if (auto st = s.binding.bind_output_to_device(name, s.cpu_info); !st) {
        return tl::unexpected(st.error());
      }
    }
    // Recorded last: had a binding above failed, bound_kv would still be empty and the next step
    // would start from a cleared binding.
    if (!kv_kept && s.kv_mode == DecodeKvMode::SharedBuffer) remember_bound_kv(s);
  }
  // Must come before the run, and before add_length moves s.length, as the rows start at the old
  // length.
  touch_kv_rows(s, input_ids.size());
  {
    CORVANE_PROFILE_SPAN(span, "ort.session_run");
    // A session with graph capture that arrives here, for a prompt or a multi-token step, runs
    // with -1 rather than the session's own graph id, so the captured single-token graph is not
    // mixed up with it.
    if (s.ort_session().graph_capture() && !s.capture_disabled) {
      if (auto st = s.ort_session().run_graph(s.binding, -1); !st) return tl::unexpected(st.error());
    } else if (auto st = s.ort_session().run_with_binding(s.binding); !st) {
      return tl::unexpected(st.error());
    }
  }
  std::optional<OrtTensor> logits;
  if (own_logits) {
    // Shared-buffer mode keeps no other output of the run.
    logits = std::move(own_logits);
  } else {
    CORVANE_PROFILE_SPAN(span, "ort.extract_outputs");
    auto values = s.binding.output_values(shared_outputs);
    if (!values) return tl::unexpected(values.error());
    auto got = collect_present_kv(s, std::move(*values));
    if (!got) return tl::unexpected(got.error());
    logits = std::move(*got);
  }
  // Only a finished run advances the length; after a failed one it still points at the first row
  // that was fed, so the step can be repeated. Missing logits are reported afterwards, because the
  // KV already contains these tokens by then.
  if (auto st = add_length(s, input_ids.size()); !st) return tl::unexpected(st.error());
  if (!logits) return invalid_argument("model did not produce logits");
  return std::move(*logits);
}

namespace {

// Builds the bare error for places that wrap it in their own variant, where the Result from
// invalid_argument would not fit.
OrtError arg_error(std::string text) { return OrtError{OrtError::InvalidArgument{std::move(text)}}; }

// A type of its own around the same payload, so that the variant in captured_step can tell a
// failed setup from a failed run.
struct SetupFailure {
  OrtError error;
};

// Makes the fixed-size tensors that captured steps reuse: {1, 1} for the id and the position, {1,
// capacity} for the mask and {1, 1, vocab} for the logits. As a side effect it gives the session a
// graph id, after everything that can fail.
Result<DecodeCaptureState> make_capture_state(DecodeSession& s) {
  if (s.capacity == 0) return invalid_argument("captured decode requires an allocated KV bucket");
  const TensorDecl* decl = nullptr;
  for (const auto& d : s.ort_session().outputs())
    if (d.name == s.logits_output) decl = &d;
  if (!decl) return invalid_argument(fmt::format("resolved logits output '{}' is not exposed", s.logits_output));
  // The logits tensor is allocated before the run, so the last axis has to be known: {-1, -1,
  // 32000} gives a vocab of 32000, while a dynamic last axis is refused.
  if (decl->shape.empty() || decl->shape.back() <= 0) return invalid_argument("logits output has no static vocab dim");
  const int64_t vocab = decl->shape.back();
  auto ids = OrtTensor::from_vec_i64({0}, {1, 1});
  if (!ids) return tl::unexpected(ids.error());
  auto pos = OrtTensor::from_vec_i64({0}, {1, 1});
  if (!pos) return tl::unexpected(pos.error());
  // The vector starts as zeros, which agrees with the mask_filled of 0 set below: ones in front,
  // mask_filled of them, and zeros behind.
  auto mask = OrtTensor::from_vec_i64(std::vector<int64_t>(s.capacity), {1, static_cast<int64_t>(s.capacity)});
  if (!mask) return tl::unexpected(mask.error());
  auto logits = OrtTensor::allocate_cpu({1, 1, vocab}, decl->element_type);
  if (!logits) return tl::unexpected(logits.error());
  s.graph_id = next_capture_graph_id();
  return DecodeCaptureState{std::move(*ids), std::move(*pos), std::move(*mask), std::move(*logits), s.capacity, 0,
                            static_cast<uint64_t>(vocab)};
}

// The captured single-token path. A setup failure comes back as
// SetupFailure so that the caller can fall back; run errors pass through.
tl::expected<StepOutput, std::variant<OrtError, SetupFailure>> captured_step(DecodeSession& s, int64_t token,
                                                                            uint64_t attention_len, int64_t position,
                                                                            bool greedy) {
  using Out = tl::expected<StepOutput, std::variant<OrtError, SetupFailure>>;
  auto setup = [](OrtError e) -> Out { return tl::unexpected(std::variant<OrtError, SetupFailure>(SetupFailure{e})); };
  auto run_error = [](OrtError e) -> Out { return tl::unexpected(std::variant<OrtError, SetupFailure>(std::move(e))); };
  // The state is moved out and put back only once the run has succeeded. An early return therefore
  // leaves s.capture empty, and a later captured step would build it anew rather than go on with
  // half-written inputs. The reset is needed because a moved-from optional still counts as
  // engaged.
  std::optional<DecodeCaptureState> state = std::move(s.capture);
  s.capture.reset();
  if (!state) {
    auto made = make_capture_state(s);
    if (!made) return setup(made.error());
    state.emplace(std::move(*made));
  }
  // The mask tensor has a fixed width, so a longer attention length has no place in it.
  if (attention_len > state->capacity)
    return setup(arg_error(fmt::format("attention length {} exceeds captured mask capacity {}", attention_len,
                                       state->capacity)));
  {
    CORVANE_PROFILE_SPAN(span, "ort.write_step_inputs");
    const int64_t t[1] = {token};
    const int64_t p[1] = {position};
    if (auto st = state->input_ids.write_i64_prefix(t); !st) return setup(st.error());
    if (auto st = state->position_ids.write_i64_prefix(p); !st) return setup(st.error());
    // Writes only the difference to the last step. Going from 5 to 6 sets entry 5 to 1; going from
    // 6 down to 4 sets entries 4 and 5 back to 0; an equal length writes nothing.
    if (attention_len > state->mask_filled) {
      if (auto st = state->attention_mask.fill_i64_range(state->mask_filled, attention_len - state->mask_filled, 1);
          !st)
        return setup(st.error());
    } else if (attention_len < state->mask_filled) {
      if (auto st = state->attention_mask.fill_i64_range(attention_len, state->mask_filled - attention_len, 0); !st)
        return setup(st.error());
    }
    state->mask_filled = attention_len;
  }
  {
    CORVANE_PROFILE_SPAN(span, "ort.bind_inputs");
    std::vector<OrtTensor> scratch;
    // The binding is about to change, so the record the standard path relies on is dropped; its
    // next step then binds from scratch.
    s.bound_kv.clear();
    // After a captured run the outputs are still bound to the same KV buffers and logits tensor,
    // so only the inputs are cleared and bound again.
    if (!s.capture_bound) {
      if (auto st = s.binding.clear(); !st) return setup(st.error());
    } else if (auto st = s.binding.clear_inputs(); !st) {
      return setup(st.error());
    }
    if (auto st = bind_step_inputs(s, state->input_ids, state->attention_mask, state->position_ids); !st)
      return setup(st.error());
    if (auto st = bind_past_kv(s, scratch); !st) return setup(st.error());
    // Needed for the first captured step and after anything that cleared capture_bound. Unlike in
    // the standard step, the logits go to the state's own reused tensor.
    if (!s.capture_bound) {
      for (const auto& name : s.ort_session().output_names()) {
        Status st;
        if (const KvIoPair* p = pair_by_output(s, name)) {
          auto it = s.kv_tensors.find(p->input_name);
          if (it == s.kv_tensors.end())
            return setup(arg_error(fmt::format("missing shared KV buffer for '{}'", p->input_name)));
          st = s.binding.bind_output(name, *it->second);
        } else if (name == s.logits_output) {
          st = s.binding.bind_output(name, state->logits);
        } else {
          st = s.binding.bind_output_to_device(name, s.cpu_info);
        }
        if (!st) return setup(st.error());
      }
    }
  }
  {
    CORVANE_PROFILE_SPAN(span, "ort.session_run");
    if (!s.graph_id) return setup(arg_error("capture graph id assigned in ensure_capture_state"));
    touch_kv_rows(s, 1);
    auto outcome = s.ort_session().run_with_binding_graph(s.binding, static_cast<int32_t>(*s.graph_id));
    // NotRun counts as a setup failure, which lets decode_step feed the same token through the
    // standard path. RunFailed is passed on as it is, since the run may already have written KV
    // rows.
    if (outcome.kind == ort::GraphRunOutcomeKind::NotRun) return setup(*outcome.error);
    if (outcome.kind == ort::GraphRunOutcomeKind::RunFailed) return run_error(*outcome.error);
    // Set only after a run that succeeded, so a failure at any earlier point makes the next
    // captured step bind its outputs anew.
    s.capture_bound = true;
    if (auto st = add_length(s, 1); !st) return run_error(st.error());
  }
  CORVANE_PROFILE_SPAN(span, "ort.extract_outputs");
  // Wrapped in a lambda so that the state is put back below even when reading the logits fails;
  // the run itself was fine and its tensors can be used again.
  Out result = [&]() -> Out {
    if (greedy) {
      // Picks the token straight from the captured logits, which saves copying a whole vocab row
      // to the caller.
      auto t = state->logits.argmax_last_row();
      if (!t) return run_error(t.error());
      return StepOutput(*t);
    }
    // A copy is needed because the next captured step overwrites state->logits.
    auto copy = state->logits.clone_to_host();
    if (!copy) return run_error(copy.error());
    return StepOutput(std::move(*copy));
  }();
  s.capture = std::move(state);
  return result;
}

}  // namespace

// The common entry of step and step_and_sample. With `greedy` the captured path returns a token
// id; the standard path returns logits in either case, and step_and_sample then does the picking.
Result<StepOutput> decode_step(DecodeSession& s, std::span<const int64_t> input_ids,
                               std::span<const int64_t> attention_mask, std::span<const int64_t> position_ids,
                               bool greedy) {
  if (input_ids.empty()) return invalid_argument("decode step requires at least one input id");
  if (position_ids.size() != input_ids.size())
    return invalid_argument("position_ids length must match input_ids length");
  if (s.kv_mode == DecodeKvMode::SharedBuffer) {
    // The rows needed are those already valid plus the new ones: length 120 with 10 ids asks for
    // 130. This happens before a path is chosen, since growth swaps the buffers that both paths
    // bind. ZeroCopyRebind has no fixed capacity and skips it.
    uint64_t required = 0;
    if (__builtin_add_overflow(s.length, input_ids.size(), &required)) return invalid_argument("decode length overflow");
    if (auto grown = ensure_kv_capacity(s, required); !grown) return tl::unexpected(grown.error());
  }
  // A captured graph has fixed shapes, so it serves single-token steps only. The first step of a
  // session, at length 0, goes the standard way even with one token.
  const bool captured = s.kv_mode == DecodeKvMode::SharedBuffer && input_ids.size() == 1 &&
                        s.ort_session().graph_capture() && !s.capture_disabled && s.length != 0;
  if (captured) {
    // Hands over the length of the mask, not its values: the captured path writes that many ones
    // by itself.
    auto r = captured_step(s, input_ids[0], attention_mask.size(), position_ids[0], greedy);
    if (r) return std::move(*r);
    // A failed run is returned without a second attempt, and capture stays enabled.
    if (auto* e = std::get_if<OrtError>(&r.error())) return tl::unexpected(std::move(*e));
    const OrtError& why = std::get<SetupFailure>(r.error()).error;
    runtime_config::warn(kTargetDecodeDynamic,
                         "CUDA graph decode setup failed; disabling graph capture and falling back to the standard "
                         "decode path for the rest of this session",
                         {{"error", why.message()}});
    // Capture is off from here on, so no later step tries it again. The failed setup did not
    // advance s.length and the capacity was ensured above, so the same token can be fed directly.
    s.capture_disabled = true;
    s.capture.reset();
    auto logits = standard_decode_step(s, input_ids.first(1), attention_mask, position_ids.first(1));
    if (!logits) return tl::unexpected(logits.error());
    return StepOutput(std::move(*logits));
  }
  auto logits = standard_decode_step(s, input_ids, attention_mask, position_ids);
  if (!logits) return tl::unexpected(logits.error());
  return StepOutput(std::move(*logits));
}

// Asks for no greedy pick, so the variant holds logits; the last line only covers the other
// alternative.
Result<OrtTensor> DecodeSession::step(std::span<const int64_t> input_ids, std::span<const int64_t> attention_mask,
                                      std::span<const int64_t> position_ids) {
  auto out = decode_step(*this, input_ids, attention_mask, position_ids, false);
  if (!out) return tl::unexpected(out.error());
  if (auto* t = std::get_if<OrtTensor>(&*out)) return std::move(*t);
  return invalid_argument("step produced a token id");
}

// A captured step has already picked the token; after a standard step the argmax is taken here,
// over the last row of the logits, so a prompt of several tokens yields the token that follows its
// end.
Result<uint32_t> DecodeSession::step_and_sample(std::span<const int64_t> input_ids,
                                                std::span<const int64_t> attention_mask,
                                                std::span<const int64_t> position_ids) {
  auto out = decode_step(*this, input_ids, attention_mask, position_ids, true);
  if (!out) return tl::unexpected(out.error());
  if (auto* token = std::get_if<uint32_t>(&*out)) return *token;
  CORVANE_PROFILE_SPAN(span, "ort.sampling");
  return std::get<OrtTensor>(*out).argmax_last_row();
}

// ---------------------------------------------------------------------------
// Rewind, export, import

namespace {
// Copies the leading corner of a tensor into a packed vector. Both shapes need the same rank, and
// no new dimension may be larger than the old one. A zero dimension makes `total` 0, so the loop
// and its modulo are not entered.
template <typename T>
std::vector<T> gather_prefix(const std::vector<T>& old, const Shape& old_dims, const Shape& new_dims) {
  const size_t rank = old_dims.size();
  std::vector<uint64_t> stride(rank, 1);
  // Strides come from the old shape, in elements: {2, 4, 3} gives {12, 3, 1}.
  for (size_t i = rank; i-- > 1;) stride[i - 1] = stride[i] * static_cast<uint64_t>(old_dims[i]);
  const uint64_t total = ort::shape_element_count(new_dims);
  std::vector<T> out(total);
  // Rows of the last axis stay contiguous, so copy them whole.
  const uint64_t row = rank ? static_cast<uint64_t>(new_dims[rank - 1]) : 1;
  std::vector<uint64_t> coord(rank, 0);
  for (uint64_t j = 0; j < total; j += row) {
    // Splits the output position into coordinates of the new shape and weighs them with the old
    // strides. From {2, 4, 3} to {2, 2, 3}, j = 6 has coordinates (1, 0, 0), so src = 12 and three
    // elements are copied from there.
    uint64_t rem = j, src = 0;
    for (size_t i = rank; i-- > 0;) {
      const auto d = static_cast<uint64_t>(new_dims[i]);
      src += (rem % d) * stride[i];
      rem /= d;
    }
    std::memcpy(out.data() + j, old.data() + src, row * sizeof(T));
  }
  return out;
}

// Cuts a KV tensor to the first rows of its sequence axis. When the axes ahead of it are all 1,
// those rows are one block at the start of memory, and an alias does without a copy: {1, 100, 8,
// 64} on axis 1. For {1, 8, 100, 64} on axis 2 the rows lie in 8 separate slices and must be
// gathered.
Result<OrtTensor> shortened(const std::shared_ptr<OrtTensor>& t, const Shape& new_dims, size_t axis) {
  bool prefix = true;
  for (size_t i = 0; i < axis; ++i)
    if (t->shape()[i] != 1) prefix = false;
  if (prefix) return OrtTensor::alias_at(t, 0, new_dims);
  switch (t->element_type()) {
    case ElementType::Float32: {
      auto v = t->to_vec_f32();
      if (!v) return tl::unexpected(v.error());
      return OrtTensor::from_vec_f32(gather_prefix(*v, t->shape(), new_dims), new_dims);
    }
    case ElementType::Float16:
    case ElementType::BFloat16: {
      // Both 16-bit types are moved as raw bits, so no value is converted; the type only decides
      // which tensor is built at the end.
      auto v = t->element_type() == ElementType::Float16 ? t->to_vec_f16_bits() : t->to_vec_bf16_bits();
      if (!v) return tl::unexpected(v.error());
      auto data = gather_prefix(*v, t->shape(), new_dims);
      return t->element_type() == ElementType::Float16 ? OrtTensor::from_vec_f16_bits(std::move(data), new_dims)
                                                       : OrtTensor::from_vec_bf16_bits(std::move(data), new_dims);
    }
    // Concerns the gathering path only; an alias was returned above for any element type.
    default:
      return invalid_argument(
          fmt::format("cannot rewind KV tensor with dtype {}", element_type_name(t->element_type())));
  }
}
}  // namespace

// Ends the use of the captured graph after KV buffers or length changed outside a step. The next
// captured step then binds its outputs again and runs under a new id. Without a captured run in
// the binding there is nothing to undo. s.capture is kept, so callers that need new input tensors
// reset it themselves.
void reset_capture_binding(DecodeSession& s) {
  if (!s.capture_bound) return;
  if (s.graph_id) release_captured_graph(s.ort_session(), *s.graph_id);
  s.graph_id = next_capture_graph_id();
  s.capture_bound = false;
}

// Drops the positions from `target` on. A target equal to the length does nothing, and a larger
// one is an error, as there are no rows to go forward to.
Status rewind_kv(DecodeSession& s, uint64_t target) {
  if (target > s.length)
    return invalid_argument(fmt::format("cannot rewind from {} to larger length {}", s.length, target));
  if (target == s.length) return {};
  // Without tensors, a ZeroCopyRebind session binds empty past inputs on its next step. Shared
  // buffers stay allocated and are written again from row 0.
  if (target == 0) {
    if (s.kv_mode == DecodeKvMode::ZeroCopyRebind) s.kv_tensors.clear();
    s.length = 0;
    reset_capture_binding(s);
    return {};
  }
  if (s.kv_mode == DecodeKvMode::SharedBuffer) {
    // Moving the length is enough: the old rows stay in the buffer and are overwritten by later
    // steps. kv_rows_touched is not lowered, so take_shared_kv still knows how far to clear.
    s.length = target;
  } else {
    if (target > kI64Max) return invalid_argument("target rewind length exceeds i64");
    // The shortened tensors are collected first and swapped in together, so an error part way
    // leaves both the KV and the length as they were.
    KvTensorMap next;
    for (const auto& pair : s.kv_pairs) {
      auto it = s.kv_tensors.find(pair.input_name);
      if (it == s.kv_tensors.end()) return invalid_argument(fmt::format("missing KV tensor '{}'", pair.input_name));
      Shape dims = it->second->shape();
      if (pair.seq_axis >= dims.size())
        return invalid_argument(fmt::format("KV tensor '{}' has shape {} without its sequence axis {}",
                                            pair.input_name, render_shape(dims), pair.seq_axis));
      dims[pair.seq_axis] = static_cast<int64_t>(target);
      auto t = shortened(it->second, dims, pair.seq_axis);
      if (!t) return tl::unexpected(t.error());
      next[pair.input_name] = std::make_shared<OrtTensor>(std::move(*t));
    }
    s.kv_tensors = std::move(next);
    s.length = target;
  }
  reset_capture_binding(s);
  // Clears the ones and the count together, as captured_step derives its writes from mask_filled;
  // its next call fills the mask again from entry 0.
  if (s.capture && s.capture->mask_filled != 0) {
    if (auto st = s.capture->attention_mask.fill_i64_range(0, s.capture->mask_filled, 0); !st) return st;
    s.capture->mask_filled = 0;
  }
  return {};
}

// Returns host copies in the order of kv_pairs, which later steps do not change. The entries carry
// input names, so the result can go straight into import_kv along with the length.
Result<KvExport> export_kv(const DecodeSession& s) {
  if (s.kv_mode == DecodeKvMode::SharedBuffer)
    return invalid_argument("export_kv is only supported in ZeroCopyRebind mode");
  KvExport out;
  out.reserve(s.kv_pairs.size());
  for (const auto& pair : s.kv_pairs) {
    auto it = s.kv_tensors.find(pair.input_name);
    if (it == s.kv_tensors.end())
      return invalid_argument(
          fmt::format("cannot export KV: missing tensor '{}' (run a prefill/decode step first)", pair.input_name));
    auto copy = clone_kv_to_host(*it->second);
    if (!copy) return tl::unexpected(copy.error());
    out.emplace_back(pair.input_name, std::move(*copy));
  }
  return out;
}

namespace {

// Copies imported rows into the shared buffers the session holds when they
// are its alone and of the imported rows' layout, rather than making a new
// set: a prefix taken from KV pages then costs its rows, not buffers of the
// whole capacity. Rows the session wrote past the import are cleared, so the
// buffers read as freshly made ones would. False when the buffers cannot take
// the rows; nothing is written then.
bool copy_rows_into_held_kv(DecodeSession& s, const std::vector<OrtTensor*>& rows, uint64_t length) {
  // Device memory cannot be reached with memcpy, so such a session is turned away at once.
  if (s.kv_allocator || rows.size() != s.kv_pairs.size()) return false;
  // Describes the copy for one pair. The list is completed before the first byte is written, which
  // is how a mismatch in the last pair still leaves the buffers untouched.
  struct Target {
    char* dst;
    const char* src;
    uint64_t outer, row_bytes, capacity;
  };
  std::vector<Target> targets;
  for (size_t i = 0; i < s.kv_pairs.size(); ++i) {
    const KvIoPair& pair = s.kv_pairs[i];
    auto it = s.kv_tensors.find(pair.input_name);
    if (it == s.kv_tensors.end() || !it->second) return false;
    // The session's map accounts for one reference and bound_kv, if it has this buffer, for a
    // second. Any further holder would see its data change, so the buffer is then not reused.
    const bool bound = i < s.bound_kv.size() && s.bound_kv[i] == it->second;
    if (it->second.use_count() != (bound ? 2 : 1)) return false;
    const OrtTensor& held = *it->second;
    const OrtTensor& src = *rows[i];
    Shape want = held.shape();
    if (pair.seq_axis >= want.size() || held.element_type() != src.element_type()) return false;
    // The source must match the held shape on all axes but the sequence axis, where it has exactly
    // `length` rows: {1, 8, 10, 64} fits a held {1, 8, 256, 64}.
    want[pair.seq_axis] = static_cast<int64_t>(length);
    if (src.shape() != want) return false;
    uint64_t outer = 1, row_bytes = ort::element_type_size(held.element_type());
    for (size_t d = 0; d < want.size(); ++d) {
      if (want[d] < 0) return false;
      if (d == pair.seq_axis) continue;
      uint64_t& product = d < pair.seq_axis ? outer : row_bytes;
      if (__builtin_mul_overflow(product, static_cast<uint64_t>(want[d]), &product)) return false;
    }
    auto dst = held.data_ptr();
    auto from = src.data_ptr();
    if (!dst || !from) return false;
    targets.push_back({static_cast<char*>(*dst), static_cast<const char*>(*from), outer, row_bytes,
                       static_cast<uint64_t>(held.shape()[pair.seq_axis])});
  }
  // Rows from the import's end up to the highest touched row still hold old values. With length
  // 10, 25 touched rows and capacity 256, 15 rows are cleared. The subtraction relies on length
  // being no larger than the capacity; otherwise it would wrap.
  const uint64_t touched = std::max(length, s.kv_rows_touched);
  for (const Target& t : targets) {
    const uint64_t clear = std::min(touched, t.capacity) - length;
    for (uint64_t o = 0; o < t.outer; ++o) {
      // Slices in the buffer are spaced by the full capacity, while those in the source are packed
      // at `length` rows, hence the two different offsets.
      char* slice = t.dst + o * t.capacity * t.row_bytes;
      std::memcpy(slice, t.src + o * length * t.row_bytes, length * t.row_bytes);
      std::memset(slice + length * t.row_bytes, 0, clear * t.row_bytes);
    }
  }
  // What lay beyond the import is zero now, so this is the one place where the mark may go down.
  s.kv_rows_touched = length;
  return true;
}

}  // namespace

// Replaces the session's KV with `entries`, which hold exactly `length` positions. Names, types
// and lengths are checked before anything is changed, and a failure to build the new buffers
// leaves the session as it was too.
Status import_kv(DecodeSession& s, uint64_t length, KvExport entries) {
  // Shared buffers take the rows by copy into host buffers of their
  // capacity; device-resident ones have no host copy path.
  const bool shared = s.kv_mode == DecodeKvMode::SharedBuffer;
  if (shared && s.kv_allocator)
    return invalid_argument("import_kv into device-resident shared KV buffers is not supported");
  // The capacity is kept when the rows fit and raised to a larger bucket otherwise. An unset
  // max_length counts as 0, so nothing could be raised then.
  uint64_t capacity = s.capacity;
  if (shared && length > capacity) {
    const uint64_t maximum = s.max_length.value_or(0);
    if (length > maximum)
      return invalid_argument(fmt::format("requested KV capacity {} exceeds model max_length {}", length, maximum));
    capacity = kv::kv_capacity_bucket(length, maximum);
  }
  if (shared && capacity > kI64Max) return invalid_argument("KV capacity exceeds i64");
  // Points into `entries`, which must stay in place until the tensors are copied or moved. Of two
  // entries with one name the later wins, and names that belong to no pair are ignored.
  std::unordered_map<std::string, OrtTensor*> by_name;
  for (auto& [name, t] : entries) by_name[name] = &t;
  std::vector<OrtTensor*> taken;
  for (const auto& pair : s.kv_pairs) {
    auto it = by_name.find(pair.input_name);
    if (it == by_name.end()) return invalid_argument(fmt::format("import_kv missing KV tensor '{}'", pair.input_name));
    OrtTensor& t = *it->second;
    if (t.element_type() != pair.input.element_type)
      return invalid_argument(fmt::format("import_kv dtype mismatch for '{}': got {}, expected {}", pair.input_name,
                                          element_type_name(t.element_type()),
                                          element_type_name(pair.input.element_type)));
    // A tensor without the sequence axis gives -1, which the next check reports as a length
    // mismatch instead of reading past the shape.
    const int64_t found = pair.seq_axis < t.shape().size() ? t.shape()[pair.seq_axis] : -1;
    if (found < 0 || static_cast<uint64_t>(found) != length)
      return invalid_argument(fmt::format("import_kv length mismatch for '{}': seq axis {} = {}, expected {}",
                                          pair.input_name, pair.seq_axis, found, length));
    taken.push_back(&t);
  }
  // The cheap way: the same tensors stay in the map, so a standard step can go on with its
  // existing KV binding. The capture state is dropped, and the next captured step starts with a
  // new mask.
  if (shared && capacity == s.capacity && copy_rows_into_held_kv(s, taken, length)) {
    reset_capture_binding(s);
    s.capture.reset();
    s.length = length;
    return {};
  }
  KvTensorMap next;
  for (size_t i = 0; i < s.kv_pairs.size(); ++i) {
    const KvIoPair& pair = s.kv_pairs[i];
    OrtTensor& t = *taken[i];
    if (shared) {
      // Makes a buffer of full capacity with the imported rows in front: 10 rows of {1, 8, 10, 64}
      // go into {1, 8, 256, 64}.
      Shape dims = t.shape();
      dims[pair.seq_axis] = static_cast<int64_t>(capacity);
      auto buffer = grow_kv_tensor_host(t, dims, pair.seq_axis, length, false, nullptr);
      if (!buffer) return tl::unexpected(buffer.error());
      next[pair.input_name] = std::make_shared<OrtTensor>(std::move(*buffer));
      continue;
    }
    // In ZeroCopyRebind mode the tensor itself is taken over, without a copy of its data.
    next[pair.input_name] = std::make_shared<OrtTensor>(std::move(t));
  }
  // Done only after all the new buffers exist. The captured graph and its mask belong to the old
  // buffers and capacity, so they go before the new map is installed.
  if (shared) {
    reset_capture_binding(s);
    s.capture.reset();
    s.capacity = capacity;
  }
  s.kv_tensors = std::move(next);
  s.length = length;
  return {};
}

// ---------------------------------------------------------------------------
// Capacity growth

Result<std::optional<KvGrowth>> ensure_kv_capacity(DecodeSession& s, uint64_t requested) {
  // Returns an empty optional when the present buffers are large enough. Everything that can fail,
  // the buffers and the mask, is prepared first; only then are the capture binding and the session
  // touched, so a failed growth leaves it usable at its old size.
  const uint64_t maximum = s.max_length.value_or(0);
  if (requested > maximum)
    return invalid_argument(fmt::format("requested KV capacity {} exceeds model max_length {}", requested, maximum));
  if (requested <= s.capacity) return std::optional<KvGrowth>{};
  const uint64_t target = kv::kv_capacity_bucket(requested, maximum);
  // Guards against a bucket no larger than the present one, for which a copy would gain nothing.
  if (target <= s.capacity) return std::optional<KvGrowth>{};
  auto grown = grow_shared_kv_buffers(s, target, s.length);
  if (!grown) return tl::unexpected(grown.error());
  auto mask = grow_capture_mask(s, target);
  if (!mask) return tl::unexpected(mask.error());
  reset_capture_binding(s);
  // Must be taken before install_grown_kv overwrites s.capacity, which is reported as the old
  // size.
  const KvGrowth growth{s.capacity, target, s.length};
  install_grown_kv(s, target, std::move(*grown), std::move(*mask));
  return std::optional<KvGrowth>(growth);
}

// Makes larger copies of the shared buffers and leaves the session alone. `keep` is the number of
// leading rows to carry over. The old set stays alive meanwhile, so both have to fit into memory
// at once.
Result<GrownKv> grow_shared_kv_buffers(const DecodeSession& s, uint64_t new_capacity, uint64_t keep) {
  const bool device = s.kv_allocator.has_value();
  if (device) {
    bool cuda = false;
    for (const auto& p : s.ort_session().providers())
      if (p.is_nvidia() && p.descriptor.device_class == 1) cuda = true;
    if (!cuda)
      return invalid_argument(
          "shared-buffer KV growth is only implemented for CPU and CUDA devices; this session's device EP has no "
          "device-to-device KV copy path");
  }
  GrownKv grown;
  grown.tensors.reserve(s.kv_pairs.size());
  for (const auto& pair : s.kv_pairs) {
    // Called on the spot, so that the different failures inside all pass through the
    // kv_growth_error call below and come out with the same context.
    auto cause = [&]() -> Result<OrtTensor> {
      auto it = s.kv_tensors.find(pair.input_name);
      if (it == s.kv_tensors.end())
        return invalid_argument(fmt::format("cannot grow KV: missing shared buffer for '{}'", pair.input_name));
      if (new_capacity > kI64Max) return invalid_argument("KV capacity exceeds i64");
      Shape dims = it->second->shape();
      dims[pair.seq_axis] = static_cast<int64_t>(new_capacity);
      // Used only to describe the allocation; saturating keeps an oversized shape from showing up
      // as a small, wrapped number.
      const uint64_t bytes = support::saturating_mul(ort::shape_element_count(dims),
                                                     ort::element_type_size(it->second->element_type()));
      return support::while_allocating(
          fmt::format("the shared KV buffer of '{}' grown from {} to {} positions", pair.input_name, s.capacity,
                      new_capacity),
          bytes, [&] {
            return grow_kv_tensor_host(*it->second, dims, pair.seq_axis, keep, device,
                                       s.kv_allocator ? &*s.kv_allocator : nullptr);
          });
    }();
    if (!cause) return tl::unexpected(kv_growth_error(s, s.capacity, new_capacity, cause.error()));
    grown.tensors[pair.input_name] = std::make_shared<OrtTensor>(std::move(*cause));
  }
  return grown;
}

// The captured mask is as wide as the capacity and has to grow with it. The new one starts with
// the ones already filled in: mask_filled 5 and capacity 512 give 5 ones and 507 zeros. Without a
// capture state there is nothing to grow.
Result<std::optional<OrtTensor>> grow_capture_mask(const DecodeSession& s, uint64_t new_capacity) {
  if (!s.capture) return std::optional<OrtTensor>{};
  if (new_capacity > kI64Max) return invalid_argument("KV capacity exceeds i64");
  std::vector<int64_t> mask(new_capacity, 0);
  std::fill_n(mask.begin(), std::min(new_capacity, s.capture->mask_filled), int64_t{1});
  auto t = OrtTensor::from_vec_i64(std::move(mask), {1, static_cast<int64_t>(new_capacity)});
  if (!t) return tl::unexpected(kv_growth_error(s, s.capacity, new_capacity, t.error()));
  return std::optional<OrtTensor>(std::move(*t));
}

// Puts the prepared pieces in place and has no way to report an error, so whatever can fail
// belongs before it.
void install_grown_kv(DecodeSession& s, uint64_t new_capacity, GrownKv grown, std::optional<OrtTensor> mask) {
  // bound_kv still refers to the old buffers, which keeps them alive until the next step. That
  // step sees that the pointers differ, clears the binding and binds the new set.
  s.kv_tensors = std::move(grown.tensors);
  s.capacity = new_capacity;
  // mask_filled stays as it is, because the new mask was filled up to the same point.
  if (s.capture && mask) {
    s.capture->attention_mask = std::move(*mask);
    s.capture->capacity = new_capacity;
  }
}

// Wraps the cause of a failed growth with an estimate of the memory involved. An empty per_token
// means the estimate could not be made, because of a missing buffer, a negative dimension or an
// overflow; the text then says so instead of giving numbers.
OrtError kv_growth_error(const DecodeSession& s, uint64_t old_capacity, uint64_t new_capacity, const OrtError& cause) {
  // A captured session also grows its int64_t mask, at 8 bytes per position.
  std::optional<uint64_t> per_token = s.capture ? 8 : 0;
  for (const auto& pair : s.kv_pairs) {
    if (!per_token) break;
    auto it = s.kv_tensors.find(pair.input_name);
    if (it == s.kv_tensors.end()) {
      per_token.reset();
      break;
    }
    // Bytes per position of one buffer: the product of its axes without the sequence axis, times
    // the element size. Float16 {1, 8, 256, 64} with seq_axis 2 gives 2 * 8 * 64 = 1024.
    uint64_t product = ort::element_type_size(it->second->element_type());
    const Shape& dims = it->second->shape();
    for (size_t i = 0; i < dims.size() && per_token; ++i) {
      if (i == pair.seq_axis) continue;
      if (dims[i] < 0 || __builtin_mul_overflow(product, static_cast<uint64_t>(dims[i]), &product)) per_token.reset();
    }
    if (per_token && __builtin_add_overflow(*per_token, product, &*per_token)) per_token.reset();
  }
  auto sat_mul = [](uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
  };
  std::string size_text;
  if (!per_token) {
    size_text = "KV bytes/token could not be derived from the current shared buffers.";
  } else {
    // The peak covers the old and the new set together. At 2048 bytes per token, growing from 256
    // to 512 asks for 1048576 bytes and peaks at 2048 * 768 = 1572864. Sums and products stop at
    // the uint64_t maximum rather than wrap.
    uint64_t both = 0;
    if (__builtin_add_overflow(new_capacity, old_capacity, &both)) both = std::numeric_limits<uint64_t>::max();
    size_text = fmt::format(
        "The attempted new KV allocation is approximately {} bytes and the transient peak is approximately {} bytes "
        "because growth keeps the old bucket live until the new bucket and valid-prefix copy are complete. KV "
        "bytes/token: {}.",
        sat_mul(new_capacity, *per_token), sat_mul(both, *per_token), *per_token);
  }
  return OrtError{OrtError::InvalidArgument{fmt::format(
      "shared-buffer KV capacity growth failed while growing from {} to {} tokens: {}. {} {}. The session state was "
      "left unchanged; reset or retry with a shorter prompt/max_new_tokens, set an explicit KV max length cap, or "
      "free VRAM used by other processes.",
      old_capacity, new_capacity, cause.message(), size_text, "device free-memory query unavailable")}};
}

}  // namespace corvane::decode
