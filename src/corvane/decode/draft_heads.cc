/*
 * Checks that an ONNX Runtime session has the ports of a small draft model, either MTP or EAGLE-3,
 * and runs it step by step on the CPU. Building a head resolves port names, element types and
 * past/present KV pairs once, and the step functions rely on those results. A step checks input
 * lengths, wraps the floats as tensors, and lets run_head add mask, positions and past KV before
 * running. Present outputs then replace the cache and past_length grows by the new positions, so
 * steps on one head depend on their order, and MtpHead::rewind takes positions back.
 */
#include "corvane/decode/draft_heads.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace corvane::decode {

using ort::invalid_argument;

namespace {

// Folds only ASCII A to Z, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Decides which element types a head may use for its activations. The MTP KV check uses the same
// set, while the EAGLE-3 KV check is narrower and leaves out BFloat16.
bool is_float_activation(ElementType t) {
  return t == ElementType::Float32 || t == ElementType::Float16 || t == ElementType::BFloat16;
}

// The first port that matches wins, and null means no port has the role. The pointer refers into
// the vector passed in, so it is good only as long as that vector is alive and unchanged.
const TensorDecl* find_role(const std::vector<TensorDecl>& ports, std::string_view role) {
  for (const auto& p : ports)
    if (port_name_matches(p.name, role)) return &p;
  return nullptr;
}

// Compares the whole name with case, unlike find_role, because the names it looks up come from the
// configuration and later have to equal the session's output names.
const TensorDecl* find_exact(const std::vector<TensorDecl>& ports, std::string_view name) {
  for (const auto& p : ports)
    if (p.name == name) return &p;
  return nullptr;
}

const char* head_label(DraftHeadKind kind) { return kind == DraftHeadKind::Mtp ? "MTP" : "EAGLE-3"; }

// A [batch, n] Int64 tensor whose every row is `row`.
Result<OrtTensor> i64_rows(uint64_t batch, const std::vector<int64_t>& row) {
  std::vector<int64_t> data;
  data.reserve(batch * row.size());
  for (uint64_t b = 0; b < batch; ++b) data.insert(data.end(), row.begin(), row.end());
  return OrtTensor::from_vec_i64(std::move(data), {static_cast<int64_t>(batch), static_cast<int64_t>(row.size())});
}

// Assembles the part both head kinds share. The mask and position inputs are optional: when the
// session lacks one, its name stays empty and run_head does not supply it.
Result<DraftHeadCore> make_core(ort::SessionRef session, DraftHeadKind kind, std::vector<KvIoPair> pairs,
                                uint64_t batch, bool stateless) {
  const ort::OrtSession& s = *session.get();
  auto binding = ort::IoBinding::create(session);
  if (!binding) return tl::unexpected(binding.error());
  auto cpu = ort::OrtMemoryInfo::cpu();
  if (!cpu) return tl::unexpected(cpu.error());
  const TensorDecl* mask = find_role(s.inputs(), "attention_mask");
  const TensorDecl* positions = find_role(s.inputs(), "position_ids");
  // The values must follow the field order of DraftHeadCore. The session handle is moved early in
  // this list, yet mask and positions can still be read after it, because they point into the
  // session object and not into the handle.
  DraftHeadCore core{kind,
                     std::move(session),
                     std::move(*binding),
                     std::move(*cpu),
                     std::move(pairs),
                     {},
                     mask ? std::optional<std::string>(mask->name) : std::nullopt,
                     positions ? std::optional<std::string>(positions->name) : std::nullopt,
                     {},
                     {},
                     0,
                     batch,
                     stateless};
  // Reads the pairs from core because the local vector has already been moved into it.
  core.geometry = head_kv_geometry(core.kv_pairs);
  return core;
}

// One run of the head: the activation inputs, the optional mask and
// positions, the past KV; every output bound to CPU memory. Returns the
// outputs with their names, in the session's order.
Result<std::vector<std::pair<std::string, OrtTensor>>> run_head(DraftHeadCore& h,
                                                                std::vector<std::pair<std::string, OrtTensor>>& inputs,
                                                                uint64_t new_positions, uint64_t start_position) {
  // The mask has to cover the past as well as the new positions. With past_length 5 and 2 new
  // positions each row holds 7 ones; a stateless head has no past, so its rows hold 2.
  const uint64_t total = h.stateless ? new_positions : h.past_length + new_positions;
  if (h.attention_mask) {
    auto mask = i64_rows(h.batch, std::vector<int64_t>(total, 1));
    if (!mask) return tl::unexpected(mask.error());
    inputs.emplace_back(*h.attention_mask, std::move(*mask));
  }
  if (h.position_ids) {
    std::vector<int64_t> row(new_positions);
    // Positions count up from start_position, which the caller passes separately from past_length.
    // A start of 5 with 3 new positions gives 5, 6, 7, repeated for each batch row.
    for (uint64_t i = 0; i < new_positions; ++i) row[i] = static_cast<int64_t>(start_position + i);
    auto pos = i64_rows(h.batch, row);
    if (!pos) return tl::unexpected(pos.error());
    inputs.emplace_back(*h.position_ids, std::move(*pos));
  }
  // The old bindings go first and the scratch tensors second, since the binding still refers to
  // those tensors until it is cleared.
  if (auto st = h.binding.clear(); !st) return tl::unexpected(st.error());
  h.scratch.clear();
  // Binding starts only after the mask and positions have been appended. Growing the vector can
  // relocate its tensors, so it must not change between here and the end of the run.
  for (const auto& [name, tensor] : inputs)
    if (auto st = h.binding.bind_input(name, tensor); !st) return tl::unexpected(st.error());
  if (auto st = bind_head_kv_inputs(h); !st) return tl::unexpected(st.error());
  const auto& names = h.ort_session().output_names();
  // Outputs are bound by device and not to buffers prepared here, so their sizes need not be known
  // before the run.
  for (const auto& name : names)
    if (auto st = h.binding.bind_output_to_device(name, h.cpu_info); !st) return tl::unexpected(st.error());
  if (auto st = h.ort_session().run_with_binding(h.binding); !st) return tl::unexpected(st.error());
  auto values = h.binding.take_outputs();
  if (!values) return tl::unexpected(values.error());
  std::vector<std::pair<std::string, OrtTensor>> out;
  // Values carry no names of their own and are matched to output_names by index, which works
  // because the outputs were bound in that same order.
  for (size_t i = 0; i < values->size() && i < names.size(); ++i) out.emplace_back(names[i], std::move((*values)[i]));
  return out;
}

// The present outputs become the next step's past, keyed by past input name.
std::map<std::string, std::shared_ptr<OrtTensor>> carry_present(const DraftHeadCore& h,
                                                                std::vector<std::pair<std::string, OrtTensor>>& outputs,
                                                                const std::vector<std::string>& claimed) {
  std::map<std::string, std::string> present_to_past;
  // Maps each present output to the past input it feeds, for example present.0.key to
  // past_key_values.0.key.
  for (const auto& p : h.kv_pairs) present_to_past.emplace(p.output_name, p.input_name);
  std::map<std::string, std::shared_ptr<OrtTensor>> next;
  for (auto& [name, value] : outputs) {
    // Claimed outputs are the activations the step reads for itself. Skipping them keeps them out
    // of the cache; the other matched values are moved out of outputs, so the caller must not read
    // those afterwards.
    if (std::find(claimed.begin(), claimed.end(), name) != claimed.end()) continue;
    auto it = present_to_past.find(name);
    if (it != present_to_past.end()) next[it->second] = std::make_shared<OrtTensor>(std::move(value));
  }
  return next;
}

// Cache and past_length change together because run_head sizes the mask from past_length while the
// cache supplies the tensors. The map is replaced as a whole, not merged, so no entry from an
// earlier step stays behind. A stateless head drops the new tensors and keeps its length.
void install_cache(DraftHeadCore& h, std::map<std::string, std::shared_ptr<OrtTensor>> next, uint64_t new_positions) {
  if (h.stateless) return;
  h.cache = std::move(next);
  h.past_length += new_positions;
}

Status check_embeds_length(uint64_t n_e, uint64_t hidden) {
  // The zero test on hidden comes before the remainder, which would otherwise divide by zero.
  // Passing means the quotient n_e / hidden is a whole sequence length of at least 1.
  if (hidden == 0 || n_e == 0 || n_e % hidden != 0)
    return invalid_argument(fmt::format("inputs_embeds length {} must be a non-zero multiple of hidden {}", n_e, hidden));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Ports and KV names

bool port_name_matches(std::string_view port, std::string_view role) {
  // Only the port name is lowered, so role must be given in lower case.
  const std::string p = lowered(port);
  if (p == role) return true;
  // A longer name matches only when the role is its last dot-separated part: model.inputs_embeds
  // matches inputs_embeds, but my_inputs_embeds does not. The strict size test guarantees that
  // there is a character before the role to inspect.
  return p.size() > role.size() && p.compare(p.size() - role.size(), role.size(), role) == 0 &&
         p[p.size() - role.size() - 1] == '.';
}

// Strips the past or present prefix so that both sides of a pair reduce to the same key:
// past_key_values.0.key and present.0.key both give 0.key. The suffix comes back in lower case,
// and a name with none of the prefixes gives nullopt.
std::optional<std::string> kv_name_suffix(std::string_view name) {
  const std::string n = lowered(name);
  for (std::string_view prefix : {"past_key_values.", "present_key_values.", "past.", "present."})
    if (n.starts_with(prefix)) return n.substr(prefix.size());
  return std::nullopt;
}

// A looser test than kv_name_suffix: the words may stand anywhere in the name and no dot is
// needed.
bool is_past_kv_name(std::string_view name) {
  const std::string n = lowered(name);
  return contains(n, "past") && (contains(n, "key") || contains(n, "value"));
}

uint64_t count_kv_layers(const std::vector<KvIoPair>& pairs) {
  uint64_t n = 0;
  // Counting only the suffixes that end in key counts a layer once although it has two tensors.
  // Outputs for 0.key, 0.value, 1.key and 1.value give 2.
  for (const auto& p : pairs)
    if (auto s = kv_name_suffix(p.output_name); s && s->ends_with("key")) ++n;
  return n;
}

// Pairs present outputs with past inputs by their common suffix, in output order. An output
// without a partner is skipped, whereas a pair with an unsupported type or rank fails the whole
// discovery.
Result<std::vector<KvIoPair>> discover_head_kv_pairs(const std::vector<TensorDecl>& inputs,
                                                     const std::vector<TensorDecl>& outputs, DraftHeadKind kind) {
  std::vector<KvIoPair> pairs;
  for (const auto& out : outputs) {
    const std::string n = lowered(out.name);
    if (!contains(n, "present") || !(contains(n, "key") || contains(n, "value"))) continue;
    auto layer = kv_name_suffix(out.name);
    if (!layer) continue;
    const TensorDecl* in = nullptr;
    for (const auto& candidate : inputs)
      if (kv_name_suffix(candidate.name) == layer) {
        in = &candidate;
        break;
      }
    if (!in) continue;
    const ElementType t = in->element_type;
    if (kind == DraftHeadKind::Mtp && !is_float_activation(t))
      return invalid_argument(fmt::format("MTP KV input '{}' must be Float32, Float16, or BFloat16, got {}", in->name,
                                          ort::element_type_name(t)));
    if (kind == DraftHeadKind::Eagle3 && t != ElementType::Float32 && t != ElementType::Float16)
      return invalid_argument(fmt::format("EAGLE-3 KV input '{}' must be Float32 or Float16, got {}", in->name,
                                          ort::element_type_name(t)));
    // At least three dimensions are needed because the sequence axis is taken as the second from
    // the end, and head_kv_geometry reads dims[1]. For a rank 4 tensor the axis is 2.
    if (in->shape.size() <= 2)
      return invalid_argument(fmt::format("{} KV input '{}' has unsupported shape {}", head_label(kind), in->name,
                                          ort::render_shape(in->shape)));
    pairs.push_back(KvIoPair{in->name, out.name, *in, in->shape.size() - 2});
  }
  return pairs;
}

// Takes the sizes and element type from the first pair alone and the layer count from all pairs.
// Without pairs the default geometry is returned.
HeadKvGeometry head_kv_geometry(const std::vector<KvIoPair>& pairs) {
  HeadKvGeometry g;
  if (pairs.empty()) return g;
  g.layers = count_kv_layers(pairs);
  const auto& dims = pairs.front().input.shape;
  // Turns a dynamic size, given as a negative number, into 1 so that the cast to unsigned cannot
  // produce a huge value. Zero becomes 1 as well, and sizes from 2 up are kept.
  const auto at_least_one = [](int64_t d) { return d < 2 ? uint64_t{1} : static_cast<uint64_t>(d); };
  g.kv_heads = at_least_one(dims[1]);
  g.head_dim = at_least_one(dims.back());
  g.element_type = pairs.front().input.element_type;
  return g;
}

// Gives each past input either its cached tensor or an empty one. The empty case covers a first
// step, a stateless head and an input that has no entry in the cache.
Status bind_head_kv_inputs(DraftHeadCore& head) {
  for (const auto& pair : head.kv_pairs) {
    if (!head.stateless) {
      auto it = head.cache.find(pair.input_name);
      if (it != head.cache.end()) {
        if (auto st = head.binding.bind_input(pair.input_name, *it->second); !st) return st;
        continue;
      }
    }
    // The empty tensor has batch 1, sequence length 0 and the declared size elsewhere: {-1, 8, -1,
    // 64} becomes {1, 8, 0, 64}. Other dimensions must be static, because nothing here tells what
    // size they should have.
    const auto& dims = pair.input.shape;
    Shape shape(dims.size());
    for (size_t i = 0; i < dims.size(); ++i) {
      if (i == 0) {
        shape[i] = 1;
      } else if (i == dims.size() - 2) {
        shape[i] = 0;
      } else if (dims[i] >= 1) {
        shape[i] = dims[i];
      } else {
        return invalid_argument(fmt::format("cannot infer static dimension {} for empty {} KV input '{}'", i,
                                            head_label(head.kind), pair.input_name));
      }
    }
    auto alloc = ort::OrtAllocator::default_cpu();
    if (!alloc) return tl::unexpected(alloc.error());
    auto empty = OrtTensor::allocate(std::move(shape), pair.input.element_type, *alloc);
    if (!empty) return tl::unexpected(empty.error());
    // Held until the next binding: the binding refers to it.
    head.scratch.push_back(std::make_shared<OrtTensor>(std::move(*empty)));
    if (auto st = head.binding.bind_input(pair.input_name, *head.scratch.back()); !st) return st;
  }
  return {};
}

// ---------------------------------------------------------------------------
// MTP head

namespace {
Result<MtpHead> build_mtp_head(ort::SessionRef ref, const MtpHeadConfig& config) {
  // A multiplier of zero would make the expected hidden_states length in mtp_head_step zero for
  // any input.
  if (config.hc_mult == 0) return invalid_argument("MTP hc_mult must be greater than zero");
  const ort::OrtSession& s = *ref.get();
  const TensorDecl* embeds = find_role(s.inputs(), "inputs_embeds");
  const TensorDecl* hidden = find_role(s.inputs(), "hidden_states");
  const TensorDecl* output = find_exact(s.outputs(), config.hidden_output);
  if (!embeds || !hidden || !output)
    return invalid_argument("model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden output)");
  // The last dimension becomes the head's width, from which each step derives its sequence length,
  // so a dynamic one cannot be used.
  if (embeds->shape.empty() || embeds->shape.back() < 0)
    return invalid_argument("inputs_embeds must have a static hidden dimension");
  // The embeddings set the activation type and the other activation ports must agree, since
  // mtp_head_step converts both float inputs to this one type.
  const ElementType act = embeds->element_type;
  if (!is_float_activation(act) || hidden->element_type != act || output->element_type != act)
    return invalid_argument(fmt::format(
        "MTP activation inputs/output must share Float32, Float16, or BFloat16 dtype; got embeds={}, hidden={}, "
        "output={}",
        ort::element_type_name(act), ort::element_type_name(hidden->element_type),
        ort::element_type_name(output->element_type)));
  // The state output is optional in the configuration, but once named it must exist and share the
  // activation type.
  if (config.state_output) {
    const TensorDecl* state = find_exact(s.outputs(), *config.state_output);
    if (!state) return invalid_argument(fmt::format("MTP recurrent state output '{}' was not found", *config.state_output));
    if (state->element_type != act)
      return invalid_argument(fmt::format("MTP recurrent state output '{}' dtype {} does not match activation dtype {}",
                                          *config.state_output, ort::element_type_name(state->element_type),
                                          ort::element_type_name(act)));
  }
  auto pairs = discover_head_kv_pairs(s.inputs(), s.outputs(), DraftHeadKind::Mtp);
  if (!pairs) return tl::unexpected(pairs.error());
  // The rank must fit the shape mtp_head_step builds: with bshc there is an extra hc_mult axis
  // before the width, otherwise just batch, sequence and width.
  if (config.bshc && hidden->shape.size() != 4)
    return invalid_argument(
        fmt::format("MTP hidden_states input must be rank 4 for BSHC, got rank {}", hidden->shape.size()));
  if (!config.bshc && hidden->shape.size() != 3)
    return invalid_argument(fmt::format("legacy MTP hidden_states input must be rank 3, got rank {}", hidden->shape.size()));
  // The names are copied while ref still holds the session, because embeds and hidden are pointers
  // into its port list.
  const std::string embeds_name = embeds->name, hidden_name = hidden->name;
  const uint64_t width = static_cast<uint64_t>(embeds->shape.back());
  auto core = make_core(std::move(ref), DraftHeadKind::Mtp, std::move(*pairs), config.batch, config.stateless);
  if (!core) return tl::unexpected(core.error());
  return MtpHead{std::move(*core), embeds_name, hidden_name, config.hidden_output, config.state_output,
                 width,            act,         config.hc_mult, config.bshc};
}
}  // namespace

// The session is borrowed, so the caller has to keep it alive for as long as the head is used.
Result<MtpHead> MtpHead::create(const ort::OrtSession& session, const MtpHeadConfig& config) {
  return build_mtp_head(ort::SessionRef::borrow(session), config);
}

// Hands the shared pointer to the head, so the caller need not keep a copy of its own.
Result<MtpHead> MtpHead::create_shared(std::shared_ptr<const ort::OrtSession> session, const MtpHeadConfig& config) {
  return build_mtp_head(ort::SessionRef::share(std::move(session)), config);
}

// Runs one step and returns the hidden values together with the state. With width 4 and hc_mult 2,
// 12 embedding floats mean 3 positions and call for 24 hidden floats, shaped {1, 3, 2, 4} when
// bshc is set and batch is 1.
Result<MtpStepOutput> mtp_head_step(MtpHead& head, std::span<const float> embeds, std::span<const float> hidden,
                                    uint64_t start_position) {
  const uint64_t n_e = embeds.size(), n_h = hidden.size();
  if (auto st = check_embeds_length(n_e, head.hidden); !st) return tl::unexpected(st.error());
  const uint64_t s = n_e / head.hidden;
  uint64_t expected_h = 0;
  // The product is checked for overflow so that a wrapped result cannot happen to equal the length
  // of hidden.
  if (__builtin_mul_overflow(n_e, head.hc_mult, &expected_h)) return invalid_argument("MTP hidden state length overflow");
  if (n_h != expected_h)
    return invalid_argument(fmt::format("hidden_states length {} must equal inputs_embeds length {} * hc_mult {}", n_h,
                                        n_e, head.hc_mult));
  const auto b = static_cast<int64_t>(head.core.batch);
  const auto seq = static_cast<int64_t>(s), width = static_cast<int64_t>(head.hidden);
  auto e = OrtTensor::from_f32_as(embeds, {b, seq, width}, head.activation);
  if (!e) return tl::unexpected(e.error());
  Shape hidden_shape = head.bshc ? Shape{b, seq, static_cast<int64_t>(head.hc_mult), width} : Shape{b, seq, width};
  auto h = OrtTensor::from_f32_as(hidden, std::move(hidden_shape), head.activation);
  if (!h) return tl::unexpected(h.error());
  std::vector<std::pair<std::string, OrtTensor>> inputs;
  inputs.emplace_back(head.inputs_embeds, std::move(*e));
  inputs.emplace_back(head.hidden_states, std::move(*h));
  auto outputs = run_head(head.core, inputs, s, start_position);
  if (!outputs) return tl::unexpected(outputs.error());
  std::optional<std::vector<float>> out_hidden, out_state;
  std::vector<std::string> claimed{head.hidden_output};
  if (head.state_output) claimed.push_back(*head.state_output);
  for (auto& [name, value] : *outputs) {
    if (name == head.hidden_output || (head.state_output && name == *head.state_output)) {
      // Conversion comes before install_cache, so a failure here returns with the cache and
      // past_length as they were.
      auto v = value.to_vec_f32_lossy();
      if (!v) return tl::unexpected(v.error());
      (name == head.hidden_output ? out_hidden : out_state) = std::move(*v);
    }
  }
  install_cache(head.core, carry_present(head.core, *outputs, claimed), s);
  if (!out_hidden) return invalid_argument(fmt::format("MTP head did not produce '{}'", head.hidden_output));
  // Without a separate state output the hidden output doubles as the state. That fits only when
  // hc_mult is 1, where both have n_e values; with a larger multiplier the state would be too
  // short, so it is an error.
  if (!out_state) {
    if (head.hc_mult != 1)
      return invalid_argument(fmt::format("MTP head did not produce recurrent state '{}' for hc_mult {}",
                                          head.state_output.value_or("mtp_state"), head.hc_mult));
    out_state = *out_hidden;
  }
  if (out_hidden->size() != n_e)
    return invalid_argument(fmt::format("MTP hidden output length {} != expected {}", out_hidden->size(), n_e));
  if (out_state->size() != n_h)
    return invalid_argument(fmt::format("MTP state output length {} != expected {}", out_state->size(), n_h));
  return MtpStepOutput{std::move(*out_hidden), std::move(*out_state)};
}

// Shortens the cached past to its first length positions. The length may equal the current one but
// not exceed it, because positions that were not run have no tensors.
Status MtpHead::rewind(uint64_t length) {
  auto& c = core;
  if (c.past_length < length)
    return invalid_argument(fmt::format("cannot rewind MTP cache from {} to larger length {}", c.past_length, length));
  if (c.stateless) {
    c.past_length = length;
    return {};
  }
  // Going back to zero drops the past through reset and needs no view, so the shape rule in the
  // loop below does not apply to it.
  if (length == 0) {
    c.reset();
    return {};
  }
  // The shortened tensors are collected aside and swapped in after the loop, so an error on one
  // pair leaves the cache and past_length untouched.
  std::map<std::string, std::shared_ptr<OrtTensor>> next;
  for (const auto& pair : c.kv_pairs) {
    auto it = c.cache.find(pair.input_name);
    if (it == c.cache.end()) return invalid_argument(fmt::format("missing MTP KV tensor '{}'", pair.input_name));
    if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return invalid_argument("rewind length exceeds i64");
    Shape shape = it->second->shape();
    if (pair.seq_axis >= shape.size()) return invalid_argument(fmt::format("missing MTP KV tensor '{}'", pair.input_name));
    shape[pair.seq_axis] = static_cast<int64_t>(length);
    // A view from offset 0 is a plain prefix of the data, which is right only if every axis before
    // the sequence has size 1. Cutting {1, 1, 10, 64} to 6 positions keeps the first 384 elements.
    // In {1, 2, 10, 64} the second block starts at element 640, so a prefix would hold the wrong
    // positions.
    for (size_t i = 0; i < pair.seq_axis; ++i)
      if (shape[i] != 1) return invalid_argument("MTP KV rewind requires a leading batch of 1");
    auto view = OrtTensor::alias_at(it->second, 0, std::move(shape));
    if (!view) return tl::unexpected(view.error());
    next[pair.input_name] = std::make_shared<OrtTensor>(std::move(*view));
  }
  c.cache = std::move(next);
  c.past_length = length;
  return {};
}

// ---------------------------------------------------------------------------
// EAGLE-3 head

namespace {
// Holds the result of discover_eagle3. The port pointers refer into the input and output lists
// given to that function, while facts and pairs are values that can outlive those lists.
struct Eagle3Ports {
  const TensorDecl* embeds;
  const TensorDecl* fused;
  const TensorDecl* recycled;
  const TensorDecl* logits;
  const TensorDecl* next;
  Eagle3HeadFacts facts;
  std::vector<KvIoPair> pairs;
};

constexpr const char* kNotEagle3 =
    "model is not an EAGLE-3 head (needs inputs_embeds, fused_hidden, recycled_hidden, draft_logits, and next_hidden)";

// None when a role is missing.
Result<std::optional<Eagle3Ports>> discover_eagle3(const std::vector<TensorDecl>& inputs,
                                                   const std::vector<TensorDecl>& outputs) {
  Eagle3Ports p{find_role(inputs, "inputs_embeds"), find_role(inputs, "fused_hidden"),
                find_role(inputs, "recycled_hidden"), find_role(outputs, "draft_logits"),
                find_role(outputs, "next_hidden"), {}, {}};
  // A missing role is an empty result and not an error, so a caller can try arbitrary models. Once
  // all five roles are present, a bad type or width is reported as an error.
  if (!p.embeds || !p.fused || !p.recycled || !p.logits || !p.next) return std::optional<Eagle3Ports>();
  const ElementType act = p.embeds->element_type;
  for (const TensorDecl* port : {p.embeds, p.fused, p.recycled, p.logits, p.next}) {
    if (!is_float_activation(port->element_type))
      return invalid_argument(fmt::format("chained proposer tensor '{}' must be Float32, Float16, or BFloat16, got {}",
                                          port->name, ort::element_type_name(port->element_type)));
    if (port->element_type != act)
      return invalid_argument(fmt::format("chained proposer activation tensors must share one dtype; '{}' is {}, expected {}",
                                          port->name, ort::element_type_name(port->element_type),
                                          ort::element_type_name(act)));
  }
  // A tensor without dimensions reports -1, so it fails the same tests as one with a dynamic last
  // dimension.
  const auto last = [](const TensorDecl* d) { return d->shape.empty() ? int64_t{-1} : d->shape.back(); };
  const int64_t hidden = last(p.embeds);
  if (hidden <= 0) return invalid_argument("inputs_embeds must have a static hidden dimension");
  // Comparing with hidden, already known to be positive, also rejects dynamic widths. Equal widths
  // let the next_hidden row of one step serve as a recycled_hidden row in a later one.
  if (last(p.recycled) != hidden || last(p.next) != hidden)
    return invalid_argument("EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden widths must match");
  if (last(p.fused) <= 0) return invalid_argument("fused_hidden must have a static last dimension");
  if (last(p.logits) <= 0) return invalid_argument("draft_logits must have a static vocabulary dimension");
  auto pairs = discover_head_kv_pairs(inputs, outputs, DraftHeadKind::Eagle3);
  if (!pairs) return tl::unexpected(pairs.error());
  const HeadKvGeometry g = head_kv_geometry(*pairs);
  // The KV element type is stored apart from the activation type because the two may differ:
  // BFloat16 is accepted for activations but not for EAGLE-3 KV.
  p.facts = Eagle3HeadFacts{static_cast<uint64_t>(hidden), static_cast<uint64_t>(last(p.fused)),
                            static_cast<uint64_t>(last(p.logits)), g.kv_heads, g.head_dim, g.layers, act,
                            g.element_type};
  p.pairs = std::move(*pairs);
  return std::optional<Eagle3Ports>(std::move(p));
}
}  // namespace

// Works from port declarations alone, without a session, and returns only the facts, so no pointer
// into the lists escapes.
Result<std::optional<Eagle3HeadFacts>> probe_eagle3_head(const std::vector<TensorDecl>& inputs,
                                                         const std::vector<TensorDecl>& outputs) {
  auto ports = discover_eagle3(inputs, outputs);
  if (!ports) return tl::unexpected(ports.error());
  if (!*ports) return std::optional<Eagle3HeadFacts>();
  return std::optional<Eagle3HeadFacts>((*ports)->facts);
}

Result<Eagle3Head> Eagle3Head::create_shared(std::shared_ptr<const ort::OrtSession> session, uint64_t batch,
                                             bool stateless) {
  auto ports = discover_eagle3(session->inputs(), session->outputs());
  if (!ports) return tl::unexpected(ports.error());
  if (!*ports) return invalid_argument(kNotEagle3);
  Eagle3Ports& p = **ports;
  // Names are copied before the session pointer is moved, since the ports in p point into that
  // session's lists.
  std::string embeds = p.embeds->name, fused = p.fused->name, recycled = p.recycled->name, logits = p.logits->name,
              next = p.next->name;
  const Eagle3HeadFacts facts = p.facts;
  auto core = make_core(ort::SessionRef::share(std::move(session)), DraftHeadKind::Eagle3, std::move(p.pairs), batch,
                        stateless);
  if (!core) return tl::unexpected(core.error());
  return Eagle3Head{std::move(*core), std::move(embeds), std::move(fused), std::move(recycled), std::move(logits),
                    std::move(next), facts};
}

// Returns the final width values, which belong to the last position. Twelve values with width 4
// give the last four. An empty tensor is accepted only when width is 0, and a length that is not a
// whole number of rows is an error.
Result<std::vector<float>> last_row_f32(const OrtTensor& tensor, uint64_t width) {
  auto values = tensor.to_vec_f32_lossy();
  if (!values) return tl::unexpected(values.error());
  const uint64_t l = values->size();
  if (width == 0 && l == 0) return std::vector<float>{};
  if (width > 0 && l >= width && l % width == 0)
    return std::vector<float>(values->end() - static_cast<ptrdiff_t>(width), values->end());
  return invalid_argument(fmt::format("EAGLE-3 output length {} is not a positive multiple of width {}", l, width));
}

// Runs one step over s positions and returns logits and next hidden for the last position only.
// With hidden 8 and fused_width 24, two positions take 16 embedding, 16 recycled and 48 fused
// floats.
Result<Eagle3StepOutput> eagle3_head_step(Eagle3Head& head, std::span<const float> embeds,
                                          std::span<const float> fused, std::span<const float> recycled,
                                          uint64_t start_position) {
  const uint64_t hidden = head.facts.hidden, fused_width = head.facts.fused_width;
  if (auto st = check_embeds_length(embeds.size(), hidden); !st) return tl::unexpected(st.error());
  const uint64_t s = embeds.size() / hidden;
  if (recycled.size() != embeds.size()) return invalid_argument("recycled_hidden length must match inputs_embeds length");
  if (fused.size() != fused_width * s)
    return invalid_argument(
        fmt::format("fused_hidden length {} != sequence {} * fused hidden {}", fused.size(), s, fused_width));
  const auto b = static_cast<int64_t>(head.core.batch), seq = static_cast<int64_t>(s);
  const ElementType act = head.facts.activation;
  auto e = OrtTensor::from_f32_as(embeds, {b, seq, static_cast<int64_t>(hidden)}, act);
  if (!e) return tl::unexpected(e.error());
  auto f = OrtTensor::from_f32_as(fused, {b, seq, static_cast<int64_t>(fused_width)}, act);
  if (!f) return tl::unexpected(f.error());
  auto r = OrtTensor::from_f32_as(recycled, {b, seq, static_cast<int64_t>(hidden)}, act);
  if (!r) return tl::unexpected(r.error());
  std::vector<std::pair<std::string, OrtTensor>> inputs;
  inputs.emplace_back(head.inputs_embeds, std::move(*e));
  inputs.emplace_back(head.fused_hidden, std::move(*f));
  inputs.emplace_back(head.recycled_hidden, std::move(*r));
  auto outputs = run_head(head.core, inputs, s, start_position);
  if (!outputs) return tl::unexpected(outputs.error());
  std::optional<std::vector<float>> logits, next;
  for (auto& [name, value] : *outputs) {
    if (name == head.draft_logits) {
      // Rows are cut out before the cache is installed, so an output of the wrong length returns
      // an error with the past unchanged.
      auto row = last_row_f32(value, head.facts.vocab);
      if (!row) return tl::unexpected(row.error());
      logits = std::move(*row);
    } else if (name == head.next_hidden) {
      auto row = last_row_f32(value, hidden);
      if (!row) return tl::unexpected(row.error());
      next = std::move(*row);
    }
  }
  // All s positions enter the cache, although only the last one is returned to the caller.
  install_cache(head.core, carry_present(head.core, *outputs, {head.draft_logits, head.next_hidden}), s);
  if (!logits) return invalid_argument("EAGLE-3 head did not produce draft_logits");
  if (!next) return invalid_argument("EAGLE-3 head did not produce next_hidden");
  return Eagle3StepOutput{std::move(*logits), std::move(*next)};
}

}  // namespace corvane::decode
