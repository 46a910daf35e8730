/*
 * Turns a decoder graph's declared KV ports into a bridge, then uses that bridge to move KV rows
 * between a decoder and the paged cache. kv_port_pairs runs first: it resolves symbolic axes,
 * infers each layer's geometry and fixes the axis order from layer 0. The copy functions take the
 * finished bridge and rely on its layer order, with key before value. Mirroring goes from session
 * tensors to pages, loading goes from pages to the decoder state, and the export path wraps
 * decoder tensors as connector chunks. Failures travel back as EngineResult errors, some with
 * added context.
 */
#include "corvane/engine/core/kv_bridge.h"

#include <fmt/format.h>

#include <climits>
#include <map>
#include <memory>

#include "support/checked.h"

namespace corvane::engine {

namespace {
// Returns the bare unexpected value, so the same call converts to whichever EngineResult<T> the
// calling function returns.
tl::unexpected<BoxedError> fail(std::string m) { return tl::unexpected(BoxedError::text(std::move(m))); }

// Renders a shape for error messages. Symbolic axes appear as their negative value, as in [-1, 8,
// -1, 64], and an empty shape gives [].
std::string dims_text(const decode::Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

// Works on its own copy of the declaration, so the graph's record keeps its symbolic axes. For
// example, [-1, -1, -1, 64] with an attention node reporting 8 KV heads becomes [-1, 8, -1, 64],
// which leaves exactly one open axis for declared_sequence_axis.
decode::TensorDecl resolve_kv_port_dims(decode::TensorDecl d, const decode::GraphIo& io,
                                        const DeclaredKvGeometry& declared) {
  const size_t rank = d.shape.size();
  // Below rank 3 there is no axis between batch and head size to resolve. Returning here also
  // keeps shape.back() away from an empty shape.
  if (rank < 3) return d;
  auto it = io.attention_kv.find(d.name);
  const ort::AttentionKvFacts* graph = it == io.attention_kv.end() ? nullptr : &it->second;
  // The attention node's head size wins; the package's declared value is used only when the graph
  // supplies none.
  const std::optional<uint64_t> head_dim = graph && graph->head_size ? graph->head_size : declared.head_dim;
  // The upper bound keeps the cast from producing a negative extent, which would read as symbolic
  // again.
  if (d.shape.back() < 0 && head_dim && *head_dim > 0 && *head_dim <= uint64_t{INT64_MAX})
    d.shape.back() = static_cast<int64_t>(*head_dim);
  // One positive middle axis is taken to be the head axis already. In [-1, -1, 8, 64] axis 2 is
  // fixed, so axis 1 stays open as the sequence axis instead of being overwritten with a head
  // count.
  bool heads_fixed = false;
  for (size_t i = 1; i + 1 < rank; ++i) heads_fixed = heads_fixed || d.shape[i] > 0;
  // Only an attention node says which axis holds the heads: it lays KV out
  // as [batch, heads, sequence, head size].
  if (!heads_fixed && graph && rank == 4 && d.shape[1] < 0 && graph->kv_heads <= uint64_t{INT64_MAX})
    d.shape[1] = static_cast<int64_t>(graph->kv_heads);
  return d;
}

// Expects a declaration that has been through resolve_kv_port_dims, since an axis still symbolic
// here leads to a refusal. [-1, 8, -1, 64] yields 8 heads of size 64.
EngineResult<std::pair<uint64_t, uint64_t>> infer_kv_geometry(const decode::TensorDecl& d) {
  const bool float_type = d.element_type == decode::ElementType::Float32 ||
                          d.element_type == decode::ElementType::Float16 ||
                          d.element_type == decode::ElementType::BFloat16;
  // The rank test has to come before shape.back() is read below.
  if (!float_type || d.shape.size() < 3)
    return fail(fmt::format("present KV output '{}' must be Float32, Float16, or BFloat16 rank >= 3, got {} {}", d.name,
                            ort::element_type_name(d.element_type), dims_text(d.shape)));
  const int64_t head_dim = d.shape.back();
  if (head_dim <= 0)
    return fail(fmt::format(
        "cannot infer KV head_dim from '{}': its last axis is symbolic and neither the graph's attention nodes nor "
        "the package's declared head size fix it; give that axis its extent in the graph, or declare head_size in "
        "genai_config.json (model.attention.head_dim in inference_metadata.yaml)",
        d.name));
  // The scan skips axis 0, so a fixed batch extent is not mistaken for the head count, and stops
  // before the last axis, which is the head size.
  for (size_t i = 1; i + 1 < d.shape.size(); ++i)
    if (d.shape[i] > 0) return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(d.shape[i]), static_cast<uint64_t>(head_dim)};
  return fail(fmt::format(
      "cannot infer KV heads from '{}': no axis between its batch and head-size axes has a fixed extent and no "
      "attention node of the graph names its KV head count; give its head axis the number of KV heads in the graph",
      d.name));
}

// Needs the head axis resolved beforehand: [-1, 8, -1, 64] gives axis 2, while [-1, -1, -1, 64] is
// refused because two axes are open.
EngineResult<size_t> declared_sequence_axis(const decode::TensorDecl& d) {
  std::optional<size_t> axis;
  // Writing the bound as i + 1 < size avoids the unsigned wrap that size - 1 would give for an
  // empty shape.
  for (size_t i = 1; i + 1 < d.shape.size(); ++i) {
    if (d.shape[i] >= 0) continue;
    if (axis)
      return fail(fmt::format("KV port '{}' declares more than one open axis {}; its sequence axis is ambiguous", d.name,
                              dims_text(d.shape)));
    axis = i;
  }
  if (!axis) return fail(fmt::format("KV port '{}' declares no open sequence axis {}", d.name, dims_text(d.shape)));
  return *axis;
}

// Checks the element type alone and hands the declaration back unchanged; rank and axes are
// examined elsewhere.
EngineResult<decode::TensorDecl> past_kv_port_spec(const decode::TensorDecl& d) {
  if (d.element_type != decode::ElementType::Float32 && d.element_type != decode::ElementType::Float16 &&
      d.element_type != decode::ElementType::BFloat16)
    return fail(fmt::format(
        "past KV input '{}' has dtype {}, which the paged KV cache cannot store (its pages hold Float32, Float16, or "
        "BFloat16)",
        d.name, ort::element_type_name(d.element_type)));
  return d;
}

// Validates the lists, builds the layers, then infers geometry, so a bridge is returned only after
// each layer has passed. An empty optional is a success meaning the package declares no KV ports,
// which callers must tell apart from an error.
EngineResult<std::optional<KvBridge>> kv_port_pairs(const decode::GraphIo& io,
                                                    const std::optional<std::vector<std::string>>& kv_inputs,
                                                    const std::optional<std::vector<std::string>>& kv_outputs,
                                                    const DeclaredKvGeometry& declared) {
  if (!kv_inputs && !kv_outputs) return std::optional<KvBridge>{};
  if (!kv_inputs || !kv_outputs) return fail(std::string(decode::kKvPairingUndeclared));
  if (kv_inputs->size() != kv_outputs->size())
    return fail(decode::kv_pairing_length_text(kv_inputs->size(), kv_outputs->size()));
  // The loop below takes names two at a time; an odd count would leave the last port silently
  // unpaired.
  if (kv_inputs->size() % 2 != 0)
    return fail(fmt::format(
        "kv_inputs/kv_outputs declare {} KV ports; a paged self-attention cache pairs them as per-layer [key, value], "
        "which requires an even count",
        kv_inputs->size()));
  // Rows are copied with the first layer's geometry, so a bridge needs one.
  if (kv_inputs->empty()) return fail("kv_inputs and kv_outputs are declared empty; declare a key and a value port per layer");
  KvBridge bridge;
  // Index i is the key and i + 1 the value, so four names give layer 0 from names 0 and 1 and
  // layer 1 from names 2 and 3.
  for (size_t i = 0; i + 1 < kv_inputs->size(); i += 2) {
    KvLayerPorts l{(*kv_inputs)[i], (*kv_outputs)[i], (*kv_inputs)[i + 1], (*kv_outputs)[i + 1], {}, {}, {}, {}};
    // These lookups must succeed before the declarations are dereferenced below.
    for (const auto* name : {&l.present_key, &l.present_value})
      if (!io.output(*name)) return fail(fmt::format("declared kv_outputs port '{}' is not exposed by the graph", *name));
    for (const auto* name : {&l.past_key, &l.past_value})
      if (!io.input(*name)) return fail(fmt::format("declared kv_inputs port '{}' is not exposed by the graph", *name));
    l.present_key_decl = resolve_kv_port_dims(*io.output(l.present_key), io, declared);
    l.present_value_decl = resolve_kv_port_dims(*io.output(l.present_value), io, declared);
    l.past_key_decl = resolve_kv_port_dims(*io.input(l.past_key), io, declared);
    l.past_value_decl = resolve_kv_port_dims(*io.input(l.past_value), io, declared);
    bridge.layers.push_back(std::move(l));
  }
  // Every layer's geometry comes from its present key declaration, the first
  // failure ending the pairing.
  std::vector<std::pair<uint64_t, uint64_t>> geometries;
  // The later loop indexes geometries by layer, so this relies on one declaration per layer, in
  // layer order.
  for (const auto& decl : decode::collect_present_key_decls(bridge.layers)) {
    auto geometry = infer_kv_geometry(decl);
    if (!geometry) return tl::unexpected(geometry.error());
    geometries.push_back(*geometry);
  }
  for (size_t i = 0; i < bridge.layers.size(); ++i) {
    const auto& l = bridge.layers[i];
    const auto* geometry = &geometries[i];
    for (const auto* decl : {&l.past_key_decl, &l.past_value_decl})
      if (auto spec = past_kv_port_spec(*decl); !spec) return tl::unexpected(spec.error());
    // Layer 0 sets the head count, head size and axes for the whole bridge; later layers are
    // compared with it.
    if (i == 0) {
      bridge.heads = geometry->first;
      bridge.head_dim = geometry->second;
      auto seq = declared_sequence_axis(l.past_key_decl);
      if (!seq) return tl::unexpected(seq.error());
      decode::KvLayout layout{bridge.heads, bridge.head_dim, *seq};
      // Axes come from the declaration: the open axis gets an extent of its
      // own, so equal head and sequence sizes cannot be mixed up.
      decode::Shape probe = l.past_key_decl.shape;
      // The symbolic batch axis becomes 1 as well. With 8 heads of size 64, [-1, 8, -1, 64] is
      // probed as [1, 8, 1, 64], and the layout names axis 2 as the sequence.
      for (auto& dim : probe) dim = dim < 0 ? 1 : dim;
      auto axes = decode::locate_kv_axes(l.past_key_decl.name, probe, layout);
      if (!axes) return tl::unexpected(axes.error());
      bridge.past_axes = *axes;
    } else if (geometry->first != bridge.heads || geometry->second != bridge.head_dim) {
      return fail(fmt::format("present KV output '{}' has {} heads of size {}, but layer 0 has {} of size {}",
                              l.present_key, geometry->first, geometry->second, bridge.heads, bridge.head_dim));
    }
  }
  return std::optional<KvBridge>(std::move(bridge));
}

// Emits four declarations per layer: past key, past value, present key, present value.
std::vector<decode::TensorDecl> resolved_kv_decls(const KvBridge& bridge) {
  std::vector<decode::TensorDecl> out;
  for (const auto& l : bridge.layers)
    for (const auto* d : {&l.past_key_decl, &l.past_value_decl, &l.present_key_decl, &l.present_value_decl})
      out.push_back(*d);
  return out;
}

// Both checks run before the first page is attached, so a refused call leaves the sequence as it
// was. Pages are attached in the order given, and the length is set after the last one.
EngineResult<void> attach_prefix_pages(kv::PageTable& cache, uint64_t sequence, std::span<const uint32_t> pages,
                                       uint64_t length) {
  const auto* list = cache.page_list(sequence);
  if (!list) return fail("sequence not found");
  if (!list->empty() || cache.length(sequence).value_or(0) != 0)
    return fail("cannot attach prefix pages to a non-empty sequence");
  for (uint32_t page : pages) cache.attach_page(sequence, page);
  cache.set_length(sequence, length);
  return {};
}

namespace {
// Yields null when the state holds a different kind of runner, which the caller reports as an
// error.
const decode::DecodeSession* runner_session(const decode::DecoderState& state) {
  const auto* d = std::get_if<decode::DynamicRunner>(&state.runner);
  return d ? d->get() : nullptr;
}
}  // namespace

// Needs a decoder state with a dynamic runner. Tensors are gathered before anything is written, so
// a missing one fails without touching the pages.
EngineResult<void> mirror_session_kv_into_pages(const KvBridge& bridge, const decode::DecoderState& state,
                                                kv::PageTable& cache, uint64_t sequence, uint64_t from, uint64_t to) {
  // An empty or reversed range is a successful no-op; past this point to - from cannot wrap.
  if (from >= to) return {};
  const auto* s = runner_session(state);
  if (!s) return fail("Failed to mirror present KV into pages: the decoder holds no session KV");
  // Filled as key then value per layer, so layer i sits at entries 2i and 2i + 1. The session's
  // tensors are looked up by past input name, and the pointers are borrowed from it for the
  // duration of the call.
  std::vector<const ort::OrtTensor*> tensors;
  for (const auto& l : bridge.layers)
    for (const auto* name : {&l.past_key, &l.past_value}) {
      auto it = s->kv_tensors.find(*name);
      if (it == s->kv_tensors.end() || !it->second)
        return fail(fmt::format("Failed to mirror present KV into pages: no KV tensor for '{}'", *name));
      tensors.push_back(it->second.get());
    }
  // Row t of the session's KV is position t of the sequence.
  if (auto r = decode::write_kv_rows_to_pages(bridge, tensors, cache, sequence, from, to - from, from); !r)
    return tl::unexpected(r.error().context("Failed to mirror present KV into pages"));
  return {};
}

// The page export finishes before the decoder state is touched, so a failed export leaves the
// state unchanged. The exported tensors are then moved into the import.
EngineResult<void> load_prefix_kv_tensors(const KvBridge& bridge, decode::DecoderState& state,
                                          const kv::PageTable& cache, uint64_t sequence, uint64_t length) {
  auto exported = decode::kv_tensors_from_pages(bridge, cache, sequence, length);
  if (!exported) return tl::unexpected(exported.error());
  if (auto st = decode::import_kv_zero_copy(state, length, std::move(*exported)); !st)
    return tl::unexpected(st.error().context("Failed to load prefix KV"));
  return {};
}

// The chunk source interface carries errors as plain strings, so the boxed error is rendered here.
tl::expected<kv::KvPayload, std::string> ExportedKvChunks::extract(uint64_t start, uint64_t count) const {
  auto payload = decode::build_connector_payload(layers_, layers_.size(), layout_, start, count);
  if (!payload) return tl::unexpected(payload.error().render());
  return std::move(*payload);
}

// Takes the export by value so that its tensors can be moved out rather than copied.
EngineResult<ExportedKvChunks> map_present_kv_outputs(const KvBridge& bridge, decode::KvExport exported) {
  std::map<std::string, std::shared_ptr<decode::OrtTensor>> by_name;
  for (auto& [name, tensor] : exported) by_name[name] = std::make_shared<decode::OrtTensor>(std::move(tensor));
  // This list fixes the layer order of the resulting blocks, because by_name is sorted by port
  // name and not by layer.
  std::vector<decode::LayerKvNames> names;
  for (const auto& l : bridge.layers) names.push_back({l.past_key, l.past_value});
  auto outputs = decode::export_named_kv(names, by_name);
  if (!outputs) return tl::unexpected(outputs.error());
  // The sequence axis is the one located on layer 0's past key, and it is applied to all layers.
  const decode::KvLayout layout{bridge.heads, bridge.head_dim, bridge.past_axes.seq};
  auto blocks = decode::layer_kv_blocks(*outputs, names, layout);
  if (!blocks) return tl::unexpected(blocks.error());
  return ExportedKvChunks(std::move(*blocks), layout);
}

}  // namespace corvane::engine
