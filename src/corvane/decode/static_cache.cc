/*
 * Runs a decoder graph over preallocated cache buffers and hands back its logits. Building checks
 * the graph's inputs, allocates the buffers and finds the logits output. After that, prefill and
 * step share one path: run_with_fallback checks capacity, run_static_cache_step binds and runs,
 * and read_logits collects the result. The cursor links the calls, since it sets the slot where
 * the next step writes. The binding and the cache entries are also shared between calls, so logits
 * must be read before the next run rebinds them.
 */
#include "corvane/decode/static_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace corvane::decode {

using ort::invalid_argument;

// Collects the cache output names, then accepts exactly one name outside that set. Two such names
// are an error rather than a pick by position, because nothing here could tell which one holds
// logits.
Result<std::string> select_logits_output(const std::vector<std::string>& output_names,
                                         const std::vector<StaticCacheEntry>& entries) {
  std::set<std::string> cache;
  for (const auto& e : entries) cache.insert(e.output_name);
  std::optional<std::string> chosen;
  for (const auto& name : output_names) {
    if (cache.contains(name)) continue;
    if (chosen)
      return invalid_argument(
          "static-cache model exposes multiple non-cache outputs, so logits_output is ambiguous; give the port the "
          "logits role in pipeline.workflow.components.<component>.ports.roles");
    chosen = name;
  }
  if (!chosen) return invalid_argument("static-cache model exposes no non-cache output to read logits from");
  return *chosen;
}

// Each fallible part is made before the decoder exists, so a failure returns an error and no
// half-filled object. The entries must be allocated before the logits output is chosen, as their
// output names are what rules the cache outputs out.
Result<std::unique_ptr<StaticCacheDecoder>> StaticCacheDecoder::build(ort::SessionRef ref, uint64_t batch,
                                                                      const DecoderAbi* abi) {
  const ort::OrtSession& session = *ref.get();
  auto io = validate_static_cache_io(GraphIo::of(session), abi);
  if (!io) return tl::unexpected(io.error());
  if (!*io) return invalid_argument("model does not expose static-cache key_cache/write_indices inputs");
  if (batch > static_cast<uint64_t>(INT64_MAX)) return invalid_argument(fmt::format("batch_size must be positive, got {}", batch));
  auto entries = allocate_static_cache_entries(static_cast<int64_t>(batch), (*io)->layers);
  if (!entries) return tl::unexpected(entries.error());
  auto logits = select_logits_output(session.output_names(), *entries);
  if (!logits) return tl::unexpected(logits.error());
  auto binding = ort::IoBinding::create(ref);
  if (!binding) return tl::unexpected(binding.error());
  auto cpu = ort::OrtMemoryInfo::cpu();
  if (!cpu) return tl::unexpected(cpu.error());
  // The session reference is moved only here, after the binding has been created from it.
  std::unique_ptr<StaticCacheDecoder> d(new StaticCacheDecoder(std::move(ref), std::move(*binding), std::move(*cpu)));
  d->entries_ = std::move(*entries);
  d->logits_output_ = std::move(*logits);
  d->io_ = std::move(**io);
  d->batch_ = batch;
  return d;
}

// The session comes in as a plain reference with no owning pointer, so the caller has to keep it
// alive while the decoder uses it.
Result<std::unique_ptr<StaticCacheDecoder>> StaticCacheDecoder::create(const ort::OrtSession& session, uint64_t batch,
                                                                       const DecoderAbi* abi) {
  return build(ort::SessionRef::borrow(session), batch, abi);
}

Result<std::unique_ptr<StaticCacheDecoder>> StaticCacheDecoder::create_shared(
    std::shared_ptr<const ort::OrtSession> session, uint64_t batch, const DecoderAbi* abi) {
  return build(ort::SessionRef::share(std::move(session)), batch, abi);
}

// Writes from slot 0 whatever the cursor held before, so it starts a new sequence. The ids of all
// rows lie end to end: 6 ids with batch 2 are 3 tokens per row, and the cursor ends at 3.
Result<OrtTensor> StaticCacheDecoder::prefill(std::span<const int64_t> token_ids,
                                              std::span<const int64_t> position_ids) {
  const uint64_t n = token_ids.size();
  if (n == 0 || n % batch_ != 0)
    return invalid_argument(fmt::format("input_ids length {} is not a non-empty multiple of batch {}", n, batch_));
  const uint64_t count = n / batch_;
  if (auto st = run_with_fallback(token_ids, position_ids, count, 0); !st) return tl::unexpected(st.error());
  // The cursor is set only after a successful run, so a failed one leaves the old position in
  // place.
  cursor_ = count;
  return read_logits();
}

// Takes one token per batch row and writes them all at the cursor. With the cursor at 3, slot 3 is
// filled and the cursor becomes 4.
Result<OrtTensor> StaticCacheDecoder::step(std::span<const int64_t> token_ids, std::span<const int64_t> position_ids) {
  if (token_ids.size() != batch_)
    return invalid_argument(fmt::format("static-cache step expects {} token ids, got {}", batch_, token_ids.size()));
  if (auto st = run_with_fallback(token_ids, position_ids, 1, cursor_); !st) return tl::unexpected(st.error());
  cursor_ += 1;
  return read_logits();
}

// Moves only the cursor and leaves the buffers alone. After a rewind from 7 to 4, the next step
// overwrites slot 4 and passes a sequence length of 5, so the graph is told of no later slots.
// Moving forward is refused because those slots were not filled by this sequence.
Status StaticCacheDecoder::rewind(uint64_t length) {
  if (length > cursor_)
    return invalid_argument(
        fmt::format("cannot rewind static cache from {} to larger length {}", cursor_, length));
  cursor_ = length;
  return {};
}

// Tries the run with the current buffer mode and, if in-place binding was still in use, once more
// with separate output buffers. Both attempts get the same tokens and start slot.
Status StaticCacheDecoder::run_with_fallback(std::span<const int64_t> token_ids, std::span<const int64_t> position_ids,
                                             uint64_t count, uint64_t start) {
  uint64_t end = 0;
  // The end is exclusive, so a write may fill the cache exactly: start 5 and count 3 fit a
  // capacity of 8, start 6 does not. The overflow test keeps a wrapped sum from passing as a small
  // end.
  if (__builtin_add_overflow(start, count, &end) || end > io_.capacity)
    return invalid_argument(fmt::format("static-cache write {}..{} exceeds capacity {}", start, start + count,
                                        io_.capacity));
  auto first = run_static_cache_step(token_ids, position_ids, count, start);
  if (first) return {};
  // Already on separate buffers, so there is no other mode left to try.
  if (handle_swap_) return first;
  for (auto& e : entries_) {
    // An earlier call may have allocated some alternates before failing on a later one. Those are
    // kept, and only the gaps are filled.
    if (e.alternate) continue;
    auto alt = allocate_zeroed_tensor(e.primary->shape(), e.primary->element_type());
    if (!alt) return tl::unexpected(alt.error());
    e.alternate = std::make_shared<OrtTensor>(std::move(*alt));
  }
  // Set only once every entry has an alternate, because the run below binds outputs to them as
  // soon as this flag is true.
  handle_swap_ = true;
  auto second = run_static_cache_step(token_ids, position_ids, count, start);
  if (second) return {};
  return invalid_argument(fmt::format("static-cache in-place alias run failed ({}); handle-swap fallback also failed ({})",
                                      first.error().message(), second.error().message()));
}

// Compares against the names found when the graph was validated. Other is not an error yet: cache
// inputs land there too, and the caller looks them up in the entries.
StaticCacheDecoder::InputRole StaticCacheDecoder::classify_input(const std::string& name) const {
  if (name == io_.token_input) return InputRole::Token;
  if (io_.position_input && name == *io_.position_input) return InputRole::Position;
  if (name == io_.write_indices_input) return InputRole::WriteIndices;
  if (name == io_.kv_sequence_length_input) return InputRole::KvLength;
  return InputRole::Other;
}

// Builds the small input tensors, rebinds every graph input and output, and runs the session. It
// does not touch the cursor, which is left to prefill and step.
Status StaticCacheDecoder::run_static_cache_step(std::span<const int64_t> token_ids,
                                                 std::span<const int64_t> position_ids, uint64_t count,
                                                 uint64_t start) {
  const auto b = static_cast<int64_t>(batch_);
  const auto c = static_cast<int64_t>(count);
  auto tokens = OrtTensor::from_vec_i64(std::vector<int64_t>(token_ids.begin(), token_ids.end()), {b, c});
  if (!tokens) return tl::unexpected(tokens.error());
  std::optional<OrtTensor> positions;
  // Position ids are needed only if the graph takes them; otherwise the caller's span is ignored,
  // whatever its length.
  if (io_.has_position) {
    if (position_ids.size() != token_ids.size())
      return invalid_argument("position_ids length must match input_ids length");
    auto p = OrtTensor::from_vec_i64(std::vector<int64_t>(position_ids.begin(), position_ids.end()), {b, c});
    if (!p) return tl::unexpected(p.error());
    positions.emplace(std::move(*p));
  }
  // All rows advance together, so each gets the same numbers: batch 2, start 5 and count 1 give
  // write indices {5, 5} and lengths {6, 6}.
  auto write = OrtTensor::from_vec_i64(std::vector<int64_t>(batch_, static_cast<int64_t>(start)), {b});
  if (!write) return tl::unexpected(write.error());
  auto kv_len = OrtTensor::from_vec_i64(std::vector<int64_t>(batch_, static_cast<int64_t>(start + count)), {b});
  if (!kv_len) return tl::unexpected(kv_len.error());
  // Buffers trade places after a run in swap mode, so bindings from the previous run cannot be
  // reused.
  if (auto st = binding_.clear(); !st) return st;
  for (const auto& decl : session().inputs()) {
    const OrtTensor* t = nullptr;
    switch (classify_input(decl.name)) {
      case InputRole::Token:
        t = &*tokens;
        break;
      case InputRole::Position:
        if (!positions) return invalid_argument("model requires position_ids but none were prepared");
        t = &*positions;
        break;
      case InputRole::WriteIndices:
        t = &*write;
        break;
      case InputRole::KvLength:
        t = &*kv_len;
        break;
      case InputRole::Other: {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const StaticCacheEntry& e) { return e.input_name == decl.name; });
        if (it == entries_.end()) return invalid_argument(fmt::format("unsupported static-cache input '{}'", decl.name));
        t = it->primary.get();
        break;
      }
    }
    if (auto st = binding_.bind_input(decl.name, *t); !st) return st;
  }
  // Outputs are bound in the session's own order, which read_logits relies on when it pairs values
  // with names by index.
  for (const auto& name : session().output_names()) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const StaticCacheEntry& e) { return e.output_name == name; });
    Status st;
    if (it == entries_.end()) {
      // Outputs outside the cache have no buffer here, so ONNX Runtime allocates them on the CPU
      // device.
      st = binding_.bind_output_to_device(name, cpu_);
    } else if (!handle_swap_) {
      st = binding_.bind_output(name, *it->primary);
    } else if (!it->alternate) {
      return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", name));
    } else {
      st = binding_.bind_output(name, *it->alternate);
    }
    if (!st) return st;
  }
  if (auto st = session().run_with_binding(binding_); !st) return st;
  // The run wrote the new cache into the alternates, so the swap makes them the next run's inputs.
  // It must follow a successful run; after a failed one the primaries still hold the last good
  // state.
  if (handle_swap_) {
    for (auto& e : entries_) {
      if (!e.alternate) return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", e.output_name));
      std::swap(e.primary, e.alternate);
    }
  }
  return {};
}

// Passes the cache buffers along so that output_values can tell them from the logits. Both buffers
// of an entry are listed, because after a swap the one just written is the primary, while without
// swapping there is no second one.
Result<OrtTensor> StaticCacheDecoder::read_logits() {
  std::vector<ort::capi::OrtValue*> cache_values;
  for (const auto& e : entries_) {
    cache_values.push_back(e.primary->value());
    if (e.alternate) cache_values.push_back(e.alternate->value());
  }
  auto values = binding_.output_values(cache_values);
  if (!values) return tl::unexpected(values.error());
  const auto& names = session().output_names();
  for (size_t i = 0; i < values->size() && i < names.size(); ++i) {
    if (names[i] != logits_output_) continue;
    // An empty slot stands for an output that matched one of the cache buffers, so there is no
    // separate tensor to hand out.
    if (!(*values)[i]) return invalid_argument("logits unexpectedly aliased a KV buffer");
    return std::move(*(*values)[i]);
  }
  return invalid_argument("model did not produce logits");
}

}  // namespace corvane::decode
