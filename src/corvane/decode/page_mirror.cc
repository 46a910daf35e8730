/*
 * Moves key/value rows between a decoder's tensors, the paged cache and connector payloads, with
 * refused input reported as an error. Outbound, present tensors are found by output name, viewed
 * as float32, checked against the mirror's geometry and written to pages through strides. Inbound,
 * cached pages or fetched chunks are first arranged as head-major blocks, heads x tokens x head
 * size, and one shared helper then lays those out as the past input ports declare. Connector
 * payloads are cut from exported blocks in the same head-major order. Nothing is kept between
 * calls; the page table passed in is the only lasting state changed.
 */
#include "corvane/decode/page_mirror.h"
#include "corvane/decode/failure_texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "support/checked.h"

namespace corvane::decode {

namespace {
constexpr const char* kMirrorFailed = "Failed to mirror present KV into pages";

// Float32 values are read in place; other float types are widened once.
struct F32View {
  // Holds the widened copy, and stays empty when the tensor is read in place.
  std::vector<float> owned;
  // Points into either the tensor's host memory or `owned`. Moving the view keeps it valid because
  // a moved vector keeps its buffer; copying a widened view would leave it pointing at the
  // source's buffer.
  const float* data = nullptr;
};

// An in-place view borrows the tensor's memory, so the tensor must outlive it.
Boxed<F32View> f32_view(const OrtTensor& t) {
  F32View v;
  if (t.element_type() == ElementType::Float32) {
    auto bytes = t.host_bytes();
    // Reading in place needs enough bytes for every element and an address aligned for float. If
    // either fails, even a Float32 tensor takes the copying route below.
    if (bytes && bytes->size() >= t.element_count() * sizeof(float) &&
        reinterpret_cast<uintptr_t>(bytes->data()) % alignof(float) == 0) {
      v.data = reinterpret_cast<const float*>(bytes->data());
      return v;
    }
  }
  auto widened = t.to_vec_f32_lossy();
  if (!widened) return tl::unexpected(BoxedError::from(widened.error()));
  v.owned = std::move(*widened);
  v.data = v.owned.data();
  return v;
}
}  // namespace

// Key plus value bytes that one token takes across the mirrored layers, counted as float32. For 2
// layers, 2 heads and head size 8 that is 2 * 2 * 2 * 8 * 4 = 256. A product that overflows gives
// UINT64_MAX, so it reads as too large rather than as a small wrapped number.
uint64_t PageMirror::bytes_per_token() const {
  auto b = support::checked_product<uint64_t>({layers.size(), 2, heads, head_dim, sizeof(float)});
  return b.value_or(UINT64_MAX);
}

// `tensors` alternates key and value in layer order. `first_row` counts rows inside the tensors
// while `position` is where they land in the sequence; the two are independent. Every tensor is
// checked and viewed before the single cache write, so a bad shape in the last layer leaves the
// cache untouched.
BoxedStatus write_kv_rows_to_pages(const PageMirror& mirror, const std::vector<const OrtTensor*>& tensors,
                                   kv::PageTable& cache, uint64_t sequence, uint64_t first_row, uint64_t count,
                                   uint64_t position) {
  // Zero rows succeed before the tensor count is looked at.
  if (count == 0) return {};
  if (tensors.size() != 2 * mirror.layers.size())
    return boxed(fmt::format("expected {} KV tensors for {} layers, got {}", 2 * mirror.layers.size(),
                             mirror.layers.size(), tensors.size()));
  const auto& ax = mirror.past_axes;
  auto end_row = support::checked_add(first_row, count);
  if (!end_row) return boxed(fmt::format("KV rows {} + {} overflow", first_row, count));
  // Keeps widened copies alive until the write, since `sources` holds raw pointers into them.
  // Growth of this vector moves the views without moving their buffers.
  std::vector<F32View> views;
  std::vector<kv::KvRowSource> sources;
  for (size_t k = 0; k < tensors.size(); ++k) {
    const auto& l = mirror.layers[k / 2];
    const std::string& port = k % 2 == 0 ? l.present_key : l.present_value;
    const Shape& shape = tensors[k]->shape();
    const size_t top = std::max({ax.head, ax.seq, ax.head_dim});
    // A folded [batch, sequence, heads x head size] layout has one head.
    const uint64_t heads = ax.head == ax.seq ? 1 : (top < shape.size() ? static_cast<uint64_t>(shape[ax.head]) : 0);
    // The rank test must come first, because the later tests index `shape` by these axes. The
    // sequence axis may be longer than needed, but heads and head size must match exactly.
    if (shape.size() <= top || shape[ax.seq] < 0 || static_cast<uint64_t>(shape[ax.seq]) < *end_row ||
        heads != mirror.heads || static_cast<uint64_t>(shape[ax.head_dim]) != mirror.head_dim)
      return boxed(fmt::format("KV tensor '{}' has shape {}; rows {}..{} of {} heads of size {} do not fit", port,
                               ort::render_shape(shape), first_row, *end_row, mirror.heads, mirror.head_dim));
    auto v = f32_view(*tensors[k]);
    if (!v) return tl::unexpected(v.error().context(fmt::format("cannot read KV tensor '{}'", port)));
    views.push_back(std::move(*v));
    // Strides in elements, built from the last axis back. Shape [1, 2, 5, 8] gives [80, 40, 8, 1];
    // with axes head 1, sequence 2 and head size 3, a row step is 8 and `first_row` 3 starts at
    // element 24.
    std::vector<uint64_t> st(shape.size(), 1);
    for (size_t i = shape.size(); i-- > 1;) st[i - 1] = st[i] * static_cast<uint64_t>(shape[i]);
    // No batch offset is added, so rows come from batch index 0. A folded layout has a single
    // head, hence a head stride of 0.
    sources.push_back(kv::KvRowSource{views.back().data + first_row * st[ax.seq], mirror.heads, mirror.head_dim,
                                      ax.head == ax.seq ? 0 : st[ax.head], st[ax.seq], st[ax.head_dim]});
  }
  uint64_t written = 0;
  if (auto r = cache.write_kv_rows(sequence, position, count, sources, &written); !r)
    return boxed(fmt::format("cannot write KV position {} of sequence {}: {}", position + written, sequence,
                             r.error().message()));
  return {};
}

// Appends `count` rows of the present outputs to the end of the sequence. `position` is the first
// row to read from the present tensors; the place written is the cache's own length for that
// sequence.
BoxedStatus mirror_present_kv_into_pages(const ort::OrtSession& session, const PageMirror* mirror,
                                         kv::PageTable& cache, uint64_t sequence,
                                         const std::vector<std::shared_ptr<OrtTensor>>& outputs, uint64_t position,
                                         uint64_t count) {
  auto fail = [](BoxedError e) { return tl::unexpected(e.context(kMirrorFailed)); };
  if (!mirror) return fail(BoxedError::text("the decoder has no page mirror"));
  const auto& names = session.output_names();
  std::vector<const OrtTensor*> tensors;
  for (const auto& l : mirror->layers)
    for (const auto* name : {&l.present_key, &l.present_value}) {
      // `outputs` must run parallel to the session's output names, since an index found in one is
      // used in the other. A short list or a null entry is reported like an unknown name.
      auto at = std::find(names.begin(), names.end(), *name);
      const auto index = static_cast<size_t>(at - names.begin());
      if (at == names.end() || index >= outputs.size() || !outputs[index])
        return fail(BoxedError::text(fmt::format("missing output '{}'", *name)));
      tensors.push_back(outputs[index].get());
    }
  auto end = cache.length(sequence);
  if (!end) return fail(BoxedError::text(kv::KvError::sequence_not_found(sequence).message()));
  if (auto st = write_kv_rows_to_pages(*mirror, tensors, cache, sequence, position, count, *end); !st)
    return fail(st.error());
  return {};
}

namespace {
// Past KV input tensors of `length` rows from per-layer head-major key and
// value blocks (heads x length x head_dim each), laid out as the ports
// declare.
using KvBlocks = std::vector<std::pair<std::span<const float>, std::span<const float>>>;

// Exports each layer's key, then its value, under the port's declared name. Source blocks are
// head-major whatever the port's axis order, so the copy loop does any transposing.
Boxed<KvExport> past_kv_from_blocks(const PageMirror& mirror, const KvBlocks& layers, uint64_t length) {
  const auto& ax = mirror.past_axes;
  KvExport exported;
  for (size_t l = 0; l < mirror.layers.size(); ++l) {
    const auto& ports = mirror.layers[l];
    for (auto [decl, src] : {std::pair{&ports.past_key_decl, &layers[l].first},
                             std::pair{&ports.past_value_decl, &layers[l].second}}) {
      Shape shape = decl->shape;
      // Dynamic dimensions are negative and become 1; the sequence axis then takes `length`,
      // whatever was declared for it.
      for (auto& d : shape) d = d < 0 ? 1 : d;
      shape[ax.seq] = static_cast<int64_t>(length);
      std::vector<uint64_t> st(shape.size(), 1);
      for (size_t i = shape.size(); i-- > 1;) st[i - 1] = st[i] * static_cast<uint64_t>(shape[i]);
      std::vector<float> out(static_cast<size_t>(st[0] * static_cast<uint64_t>(shape[0])));
      const uint64_t head_stride = ax.head == ax.seq ? 0 : st[ax.head];
      // For 2 heads, 3 tokens and head size 4, head 1 of token 0 starts at source element 12. A
      // port shaped [1, 3, 2, 4], with sequence before heads, receives it at element 4.
      for (uint64_t h = 0; h < mirror.heads; ++h)
        for (uint64_t t = 0; t < length; ++t)
          for (uint64_t d = 0; d < mirror.head_dim; ++d)
            out[h * head_stride + t * st[ax.seq] + d * st[ax.head_dim]] = (*src)[(h * length + t) * mirror.head_dim + d];
      auto tensor = OrtTensor::from_f32_as(out, shape, decl->element_type);
      if (!tensor) return tl::unexpected(BoxedError::from(tensor.error()).context("Failed to load prefix KV"));
      exported.emplace_back(decl->name, std::move(*tensor));
    }
  }
  return exported;
}
}  // namespace

Boxed<KvExport> kv_tensors_from_pages(const PageMirror& mirror, const kv::PageTable& cache, uint64_t sequence,
                                      uint64_t length) {
  auto kv = cache.materialize(sequence, length);
  if (!kv) return boxed(fmt::format("Failed to materialize prefix KV: {}", kv.error().message()));
  // The past tensors number their rows from 0, so a sequence whose early tokens were dropped, or
  // that keeps sink tokens, cannot be expressed here and is refused.
  if (kv->retained_start != 0 || kv->sink_len != 0)
    return boxed(fmt::format(
        "cannot load paged KV starting at absolute position {} (sink_len {}) into a contiguous past/present graph; "
        "discontinuous attention-sink positions require explicit position_ids support",
        kv->retained_start, kv->sink_len));
  if (kv->layers.size() != mirror.layers.size()) return boxed("Failed to materialize prefix KV: layer count differs");
  KvBlocks blocks;
  // The blocks only view the materialized layers, so `kv` has to stay alive until the tensors are
  // built.
  for (const auto& [key, value] : kv->layers) blocks.emplace_back(key, value);
  return past_kv_from_blocks(mirror, blocks, length);
}

// Three outcomes: tensors on success, an empty optional when the staging buffer cannot be issued,
// and an error for sizes that overflow or chunks that do not fit.
Boxed<std::optional<KvExport>> fetch_connector_kv_into_inputs(const PageMirror& mirror,
                                                              std::span<const kv::FetchedPrefixChunk> chunks,
                                                              uint64_t total,
                                                              const ostrel::memory::BindingIssuer* staging) {
  const uint64_t dim = mirror.head_dim;
  // One block is one layer's key or value. With 2 heads, 4 tokens, head size 8 and 2 layers, a
  // block is 64 floats, the buffer 256 floats and 1024 bytes.
  auto block = support::checked_product<uint64_t>({mirror.heads, total, dim});
  auto elements = block ? support::checked_product<uint64_t>({*block, 2, mirror.layers.size()}) : std::nullopt;
  auto bytes = elements ? support::checked_mul<uint64_t>(*elements, sizeof(float)) : std::nullopt;
  if (!bytes) return boxed(fmt::format("connector KV of {} tokens overflows the past KV buffers", total));
  // Every layer's key then value block, heads x total x head_dim each, in one
  // staging buffer; binding-issued ones are given back on every path.
  std::vector<float> heap;
  // Declared before the guard that refers to it, so the guard's destructor runs first and releases
  // a buffer that still exists.
  std::optional<ostrel::memory::BindingBuffer> issued;
  struct ReleaseOnExit {
    std::optional<ostrel::memory::BindingBuffer>& buffer;
    ~ReleaseOnExit() {
      if (buffer) (void)buffer->release();  // a failure stays on the binding's account
    }
  } release_on_exit{issued};
  float* base = nullptr;
  if (staging) {
    auto b = staging->issue(*bytes, ostrel::memory::MemoryKind::workspace(true));
    if (!b) return std::optional<KvExport>();
    issued.emplace(std::move(*b));
    base = static_cast<float*>(issued->data());
    // Rows that no chunk covers stay zero, as in the heap branch.
    std::fill_n(base, *elements, 0.0f);
  } else {
    heap.assign(*elements, 0.0f);
    base = heap.data();
  }
  // These spans are taken before the chunks are copied and see the data afterwards, because the
  // staging memory is already at full size and does not move.
  KvBlocks layers;
  auto key_of = [&](size_t l) { return base + 2 * l * *block; };
  auto value_of = [&](size_t l) { return base + (2 * l + 1) * *block; };
  for (size_t l = 0; l < mirror.layers.size(); ++l)
    layers.emplace_back(std::span<const float>(key_of(l), *block), std::span<const float>(value_of(l), *block));
  for (const auto& chunk : chunks) {
    const kv::KvPayload& p = chunk.payload;
    // A chunk of another geometry, or one reaching past the cached tokens,
    // cannot be placed: it is refused, never copied in part.
    const auto end = support::checked_add(chunk.start, chunk.tokens);
    if (p.num_kv_heads != mirror.heads || p.head_dim != dim || p.tokens != chunk.tokens || !end || *end > total)
      return boxed(fmt::format(
          "fetched KV chunk at token {} holds {} tokens of {} heads of size {}; the decoder's past KV takes {} heads "
          "of size {} for {} tokens",
          chunk.start, p.tokens, p.num_kv_heads, p.head_dim, mirror.heads, dim, total));
    // Extra layers in a payload are ignored; fewer than the mirror has is an error.
    if (!p.consistent() || p.layers.size() < mirror.layers.size()) return boxed("fetched payload missing a layer");
    // Heads are spaced by `chunk.tokens` in the source but by `total` in the destination, so each
    // head is copied separately. With head size 8 and `total` 4, a 2-token chunk starting at 2 has
    // head 1 at source element 16 and puts it at (4 + 2) * 8 = 48.
    for (size_t l = 0; l < mirror.layers.size(); ++l)
      for (auto [src, dst] : {std::pair{&p.layers[l].key, key_of(l)}, std::pair{&p.layers[l].value, value_of(l)}})
        for (uint64_t h = 0; h < mirror.heads; ++h)
          std::copy_n(src->begin() + static_cast<ptrdiff_t>(h * chunk.tokens * dim), chunk.tokens * dim,
                      dst + (h * total + chunk.start) * dim);
  }
  auto inputs = past_kv_from_blocks(mirror, layers, total);
  if (!inputs) return tl::unexpected(std::move(inputs.error()));
  return std::optional<KvExport>(std::move(*inputs));
}

BoxedError kv_advance_error(uint64_t sequence, const kv::KvError& error) {
  return BoxedError::text(fmt::format(failure_text::kFailedAdvanceKVSequence, sequence, error.message()));
}

BoxedError kv_sliding_window_error(uint64_t sequence, const kv::KvError& error) {
  return BoxedError::text(fmt::format(failure_text::kFailedApplyKVSlidingWindowSequence, sequence, error.message()));
}

// Cuts rows `start` to `start + count` out of every layer, giving the head-major layout that
// `fetch_connector_kv_into_inputs` reads, with heads spaced by `count`.
Boxed<kv::KvPayload> build_connector_payload(const std::vector<LayerKvBlocks>& layers, uint64_t layer_count,
                                             const KvLayout& layout, uint64_t start, uint64_t count) {
  if (layers.size() != layer_count)
    return boxed(fmt::format("exported KV holds {} layers, expected {}", layers.size(), layer_count));
  auto end = support::checked_add(start, count);
  if (!end) return boxed(fmt::format("KV rows {} + {} overflow", start, count));
  kv::KvPayload payload;
  payload.tokens = count;
  payload.num_layers = layer_count;
  payload.num_kv_heads = layout.heads;
  payload.head_dim = layout.head_dim;
  const uint64_t dim = layout.head_dim;
  for (size_t l = 0; l < layers.size(); ++l) {
    const auto& b = layers[l];
    // Each layer may hold its own number of tokens, but its key and value must be exactly heads x
    // tokens x head size. That keeps the iterators below inside both vectors.
    auto block_len = support::checked_product<uint64_t>({layout.heads, b.tokens, dim});
    if (*end > b.tokens || !block_len || b.key.size() != *block_len || b.value.size() != *block_len)
      return boxed(fmt::format("exported KV layer {} holds {} tokens of {} heads of size {}; rows {}..{} do not fit", l,
                               b.tokens, layout.heads, dim, start, *end));
    kv::LayerKv out;
    out.key.reserve(layout.heads * count * dim);
    out.value.reserve(layout.heads * count * dim);
    for (uint64_t h = 0; h < layout.heads; ++h) {
      // With 5 tokens held, head size 8, `start` 2 and `count` 2, head 1 runs from (5 + 2) * 8 =
      // 56 to (5 + 4) * 8 = 72, which is 16 floats.
      const auto from = static_cast<ptrdiff_t>((h * b.tokens + start) * dim);
      const auto to = static_cast<ptrdiff_t>((h * b.tokens + *end) * dim);
      out.key.insert(out.key.end(), b.key.begin() + from, b.key.begin() + to);
      out.value.insert(out.value.end(), b.value.begin() + from, b.value.begin() + to);
    }
    payload.layers.push_back(std::move(out));
  }
  return payload;
}

}  // namespace corvane::decode
