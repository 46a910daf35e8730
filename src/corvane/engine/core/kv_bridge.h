// The pairing of a decoder graph's past/present KV ports with the paged KV
// cache: per-layer port names, the KV geometry and the axes each port
// declares, copies of a session's KV into pages and of pages back into the
// decoder's past inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/decode/decoder_io.h"
#include "corvane/decode/decoder_state.h"
#include "corvane/decode/page_mirror.h"
#include "corvane/decode/turns.h"
#include "corvane/engine/core/engine.h"
#include "corvane/kv/connector_bridge.h"
#include "corvane/kv/page_table.h"

namespace corvane::engine {

// The engine's pairing of KV ports with pages is the decoder's page mirror.
using KvLayerPorts = decode::KvLayerPorts;
using KvBridge = decode::PageMirror;

// The KV geometry a package declares beside its graph (genai_config.json's
// head_size and num_key_value_heads, or the metadata's attention record).
struct DeclaredKvGeometry {
  std::optional<uint64_t> head_dim;
  std::optional<uint64_t> kv_heads;
};

// Fills the symbolic head and head-size axes of a KV port's declaration from
// what the package fixes elsewhere: the graph's attention nodes first, then
// the declared geometry. Fixed axes are kept as the graph declares them; an
// axis nothing fixes stays symbolic.
decode::TensorDecl resolve_kv_port_dims(decode::TensorDecl decl, const decode::GraphIo& io,
                                        const DeclaredKvGeometry& declared);

// (heads, head_dim) of a present key output: the last dimension is the head
// size, the first positive dimension after the batch axis the head count.
EngineResult<std::pair<uint64_t, uint64_t>> infer_kv_geometry(const decode::TensorDecl& present_key);

// The sequence axis a KV port declares: its one symbolic axis between the
// batch axis and the last. Refused when the declaration leaves it open.
EngineResult<size_t> declared_sequence_axis(const decode::TensorDecl& decl);

// A past KV input that pages can hold (a float type), or the refusal.
EngineResult<decode::TensorDecl> past_kv_port_spec(const decode::TensorDecl& past);

// Pairs the declared KV inputs and outputs by position (layer i: names 2i
// and 2i + 1); no bridge when neither list is declared. Symbolic head and
// head-size axes are resolved first (resolve_kv_port_dims).
EngineResult<std::optional<KvBridge>> kv_port_pairs(const decode::GraphIo& io,
                                                    const std::optional<std::vector<std::string>>& kv_inputs,
                                                    const std::optional<std::vector<std::string>>& kv_outputs,
                                                    const DeclaredKvGeometry& declared = {});

// The bridge's KV port declarations with their resolved axes, for the
// decoder session to take over where ONNX Runtime reports them symbolic.
std::vector<decode::TensorDecl> resolved_kv_decls(const KvBridge& bridge);

// Attaches cached prefix pages to an empty sequence and sets its length.
EngineResult<void> attach_prefix_pages(kv::PageTable& cache, uint64_t sequence, std::span<const uint32_t> pages,
                                       uint64_t length);

// Copies the KV of positions [from, to) that the decoder state holds into
// the sequence's pages.
EngineResult<void> mirror_session_kv_into_pages(const KvBridge& bridge, const decode::DecoderState& state,
                                                kv::PageTable& cache, uint64_t sequence, uint64_t from, uint64_t to);

// Loads the first `length` tokens of the sequence's pages into the decoder
// state's past KV.
EngineResult<void> load_prefix_kv_tensors(const KvBridge& bridge, decode::DecoderState& state,
                                          const kv::PageTable& cache, uint64_t sequence, uint64_t length);

// The decoder's exported KV as the source of connector chunks: rows
// [start, start + count) of every layer, head-major.
class ExportedKvChunks final : public kv::KvChunkSource {
 public:
  ExportedKvChunks(std::vector<decode::LayerKvBlocks> layers, decode::KvLayout layout)
      : layers_(std::move(layers)), layout_(layout) {}
  tl::expected<kv::KvPayload, std::string> extract(uint64_t start, uint64_t count) const override;

 private:
  std::vector<decode::LayerKvBlocks> layers_;
  decode::KvLayout layout_;
};

// Takes every layer's key and value out of a decoder's exported KV (keyed by
// its past input names) for the connector.
EngineResult<ExportedKvChunks> map_present_kv_outputs(const KvBridge& bridge, decode::KvExport exported);

}  // namespace corvane::engine
