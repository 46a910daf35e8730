// Copies of a decoder's KV into the pages of its paged KV sequence: the
// per-layer pairing of past inputs with present outputs, the KV geometry
// and axes the pairing found, and the row copies themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvane/decode/controls.h"
#include "corvane/decode/turns.h"
#include "corvane/kv/connector.h"
#include "corvane/kv/connector_bridge.h"
#include "corvane/kv/kv_error.h"
#include "corvane/kv/page_table.h"
#include "corvane/ort/session.h"
#include "ostrel/memory/binding.h"

namespace corvane::decode {

// What a page mirror knows of the decoder's KV ports: every layer's four
// ports with their declarations, one head count and head size for all
// layers, and the axes of the KV tensors as their declarations give them.
struct PageMirror {
  std::vector<KvLayerPorts> layers;
  uint64_t heads = 0;
  uint64_t head_dim = 0;
  KvAxes past_axes;
  uint64_t bytes_per_token() const;  // key and value of every layer, f32
};

// Writes rows [first_row, first_row + count) of per-layer KV tensors (key
// then value of each layer, 2 x layers entries, laid out on the mirror's
// axes) to the sequence's positions from `position` on; a position at the
// sequence's length extends it.
BoxedStatus write_kv_rows_to_pages(const PageMirror& mirror, const std::vector<const OrtTensor*>& tensors,
                                   kv::PageTable& cache, uint64_t sequence, uint64_t first_row, uint64_t count,
                                   uint64_t position);

// Copies the present KV outputs of one step (`outputs` in the session's
// output order) into the sequence's pages: rows [position, position + count)
// of every layer's present key and value, appended after the sequence's
// last position. `position` is the row in the present tensors, which a
// sliding window keeps apart from the sequence's absolute positions.
BoxedStatus mirror_present_kv_into_pages(const ort::OrtSession& session, const PageMirror* mirror,
                                         kv::PageTable& cache, uint64_t sequence,
                                         const std::vector<std::shared_ptr<OrtTensor>>& outputs, uint64_t position,
                                         uint64_t count);

// The sequence's first `length` positions as past KV input tensors, one per
// past port, laid out as the ports declare with `length` rows.
Boxed<KvExport> kv_tensors_from_pages(const PageMirror& mirror, const kv::PageTable& cache, uint64_t sequence,
                                      uint64_t length);

// The past KV input tensors of `total` cached tokens assembled from chunks
// fetched through the KV connector, each placed at its start token. The
// chunks are staged in a buffer `staging` issues (released explicitly once
// the tensors hold the rows), or on the heap without one. No value (and no
// error) when `staging` refuses the buffer: the import is only a saving, so
// the caller computes the prompt instead.
Boxed<std::optional<KvExport>> fetch_connector_kv_into_inputs(const PageMirror& mirror, std::span<const kv::FetchedPrefixChunk> chunks,
                                                              uint64_t total,
                                                              const ostrel::memory::BindingIssuer* staging);

BoxedError kv_advance_error(uint64_t sequence, const kv::KvError& error);
BoxedError kv_sliding_window_error(uint64_t sequence, const kv::KvError& error);

// Rows [start, start + count) of every exported layer's head-major key and
// value blocks, packed as one connector payload.
Boxed<kv::KvPayload> build_connector_payload(const std::vector<LayerKvBlocks>& layers, uint64_t layer_count,
                                             const KvLayout& layout, uint64_t start, uint64_t count);

}  // namespace corvane::decode
