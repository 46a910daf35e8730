// The per-sequence operations of the page table: slot mapping, advance,
// writes, materialisation, rewind and the sliding window with sinks.
#include <algorithm>

#include "corvane/kv/page_table.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace corvane::kv {

namespace {
// Testing the remainder instead of adding b - 1 first keeps a large a from wrapping. ceil_div(9,
// 4) is 2 + 1 = 3. b must be non-zero, which check_page_size settles for the callers.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
void check_page_size(uint64_t page_size) { support::check_invariant(page_size != 0, "page_size must be non-zero"); }
}  // namespace

uint64_t PageTable::new_sequence() {
  uint64_t id = next_sequence_id_++;
  sequences_.insert_or_assign(id, Sequence{});
  return id;
}

// Hands the page ids to the caller without releasing them; drop_sequence is the variant that also
// releases. An unknown sequence gives an empty list, just like one that has no pages.
std::vector<uint32_t> PageTable::remove_sequence(uint64_t seq) {
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return {};
  // Moved out before the erase, which destroys the Sequence that holds the list.
  std::vector<uint32_t> pages = std::move(it->second.pages);
  sequences_.erase(it);
  return pages;
}

void PageTable::drop_sequence(uint64_t seq) {
  std::vector<uint32_t> pages = remove_sequence(seq);
  release_listed(pages);
}

// Points at the live list inside the table, so the pointer must not be used after the sequence is
// removed.
const std::vector<uint32_t>* PageTable::page_list(uint64_t seq) const {
  auto it = sequences_.find(seq);
  return it == sequences_.end() ? nullptr : &it->second.pages;
}

// Appends to the list and leaves length alone, so the caller has to set that separately. An
// unknown sequence is ignored.
void PageTable::attach_page(uint64_t seq, uint32_t page) {
  if (auto it = sequences_.find(seq); it != sequences_.end()) it->second.pages.push_back(page);
}

// Overwrites one list entry in place. The previous id is not released here, and an index past the
// end of the list is ignored.
void PageTable::set_page(uint64_t seq, uint64_t index, uint32_t page) {
  if (auto it = sequences_.find(seq); it != sequences_.end() && index < it->second.pages.size()) {
    it->second.pages[index] = page;
  }
}

// This setter and the two below store the value unchecked, so the caller must keep length,
// retained_start and sink_len consistent with the page list and with one another.
void PageTable::set_length(uint64_t seq, uint64_t value) {
  if (auto it = sequences_.find(seq); it != sequences_.end()) it->second.length = value;
}
void PageTable::set_retained_start(uint64_t seq, uint64_t value) {
  if (auto it = sequences_.find(seq); it != sequences_.end()) it->second.retained_start = value;
}
void PageTable::set_sink_len(uint64_t seq, uint64_t value) {
  if (auto it = sequences_.find(seq); it != sequences_.end()) it->second.sink_len = value;
}

std::optional<uint64_t> PageTable::length(uint64_t seq) const {
  auto it = sequences_.find(seq);
  return it == sequences_.end() ? std::nullopt : std::optional<uint64_t>(it->second.length);
}
std::optional<uint64_t> PageTable::retained_start(uint64_t seq) const {
  auto it = sequences_.find(seq);
  return it == sequences_.end() ? std::nullopt : std::optional<uint64_t>(it->second.retained_start);
}
std::optional<uint64_t> PageTable::sink_len(uint64_t seq) const {
  auto it = sequences_.find(seq);
  return it == sequences_.end() ? std::nullopt : std::optional<uint64_t>(it->second.sink_len);
}

// Sink positions map to themselves and later ones close up behind the sink. With sink_len 4 and
// retained_start 12, position 3 is slot 3, 12 is slot 4 and 14 is slot 6. The caller must rule out
// the evicted range first: position 8 would wrap around to slot 0, which belongs to the sink.
uint64_t PageTable::slot_of(const Sequence& s, uint64_t position) const {
  if (position < s.sink_len) return position;
  return s.sink_len + (position - s.retained_start);
}

// Does not compare the position with the length, so a position past the end gets the slot it would
// take under the current window.
tl::expected<uint64_t, KvError> PageTable::physical_slot(uint64_t seq, uint64_t position) const {
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return tl::unexpected(KvError::sequence_not_found(seq));
  const Sequence& s = it->second;
  // An evicted position has no slot.
  if (position >= s.sink_len && position < s.retained_start) {
    return tl::unexpected(KvError::position_evicted(position, s.retained_start));
  }
  return slot_of(s, position);
}

// Extends the sequence by n positions, giving them writable pages but no tensor data. On a failure
// part way the length stays as it was, although pages prepared for earlier positions remain.
tl::expected<void, KvError> PageTable::advance(uint64_t seq, uint64_t n) {
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return tl::unexpected(KvError::sequence_not_found(seq));
  uint64_t len = it->second.length;
  auto end = support::checked_add(len, n);
  // The true end does not fit in 64 bits, so the error carries UINT64_MAX in its place.
  if (!end) return tl::unexpected(KvError::invalid_position(UINT64_MAX, len));
  if (n == 0) return {};
  check_page_size(page_size_);
  for (uint64_t p = len; p < *end; ++p) {
    // Looked up again for each position because the page calls below work on this same table.
    auto sit = sequences_.find(seq);
    if (sit == sequences_.end()) return tl::unexpected(KvError::sequence_not_found(seq));
    uint64_t slot = slot_of(sit->second, p);
    auto page = ensure_writable_page(seq, slot / page_size_);
    if (!page) return tl::unexpected(page.error());
    if (auto r = ensure_gpu_resident(*page); !r) return tl::unexpected(r.error());
    Page* pg = find(*page);
    // filled counts slots used from the start of the page. With 4 slots per page, slot 6 lies in
    // page index 1 and raises filled to 3; max keeps a fuller page from shrinking.
    pg->filled = std::max(pg->filled, slot % page_size_ + 1);
  }
  sequences_[seq].length = *end;
  return {};
}

// Writes one position by wrapping each layer's key and value as a single-row source for
// write_kv_rows. Each span must hold num_kv_heads * head_dim floats.
tl::expected<void, KvError> PageTable::write_layer_kv_at(
    uint64_t seq, uint64_t position,
    std::span<const std::pair<std::span<const float>, std::span<const float>>> layers) {
  if (!tensor_config_) return tl::unexpected(KvError::tensor_storage_not_configured());
  if (layers.size() != layer_configs_.size()) return tl::unexpected(KvError::invalid_tensor_shape("wrong number of layers"));
  std::vector<KvRowSource> tensors;
  tensors.reserve(2 * layers.size());
  for (size_t l = 0; l < layers.size(); ++l) {
    const uint64_t heads = layer_configs_[l].num_kv_heads, dim = layer_configs_[l].head_dim;
    if (layers[l].first.size() != heads * dim || layers[l].second.size() != heads * dim) {
      return tl::unexpected(KvError::invalid_tensor_shape("layer key/value length must be num_kv_heads * head_dim"));
    }
    // Key then value per layer, so tensor k belongs to layer k / 2. write_kv_rows checks shapes in
    // that order and materialize reads back with the same numbering.
    tensors.push_back(KvRowSource{layers[l].first.data(), heads, dim, dim, 0, 1});
    tensors.push_back(KvRowSource{layers[l].second.data(), heads, dim, dim, 0, 1});
  }
  return write_kv_rows(seq, position, 1, tensors);
}

// Writes count rows from position on, one page-sized run at a time, and may overwrite existing
// rows or append. Runs finished before an error stay written and stay counted in the length;
// written tells the caller how many rows those are.
tl::expected<void, KvError> PageTable::write_kv_rows(uint64_t seq, uint64_t position, uint64_t count,
                                                     std::span<const KvRowSource> tensors, uint64_t* written) {
  // Cleared before the checks so that an early error reports zero rows.
  if (written) *written = 0;
  if (!tensor_config_) return tl::unexpected(KvError::tensor_storage_not_configured());
  if (tensors.size() != 2 * layer_configs_.size())
    return tl::unexpected(KvError::invalid_tensor_shape("wrong number of layers"));
  for (size_t k = 0; k < tensors.size(); ++k) {
    const KvLayerConfig& c = layer_configs_[k / 2];
    if (tensors[k].heads != c.num_kv_heads || tensors[k].head_dim != c.head_dim)
      return tl::unexpected(KvError::invalid_tensor_shape("layer key/value length must be num_kv_heads * head_dim"));
  }
  if (count == 0) return {};
  if (sequences_.find(seq) == sequences_.end()) return tl::unexpected(KvError::sequence_not_found(seq));
  check_page_size(page_size_);
  uint64_t done = 0;
  while (done < count) {
    const Sequence& s = sequences_.find(seq)->second;
    const uint64_t first = position + done;
    // Tested on each pass, since a write that starts inside the sink can run into the evicted
    // range later on.
    if (first >= s.sink_len && first < s.retained_start) {
      return tl::unexpected(KvError::position_evicted(first, s.retained_start));
    }
    // first == length appends. Anything beyond it would leave a hole of unwritten positions.
    if (first > s.length) return tl::unexpected(KvError::invalid_position(first, s.length));
    // The run of positions that land on consecutive slots of one page.
    const uint64_t slot = slot_of(s, first);
    const uint64_t offset = slot % page_size_;
    uint64_t run = 1;
    // With 4 slots per page, 5 rows starting at slot 6 become a run of 2 at offset 2 and then a
    // run of 3 at offset 0 of the next page.
    while (done + run < count && offset + run < page_size_) {
      const uint64_t next = first + run;
      // Ends the run just before the evicted range, so the rows ahead of it are written before the
      // next pass returns the error.
      if (next >= s.sink_len && next < s.retained_start) break;
      if (slot_of(s, next) != slot + run) break;
      ++run;
    }
    auto page = ensure_writable_page(seq, slot / page_size_);
    if (!page) return tl::unexpected(page.error());
    if (auto r = ensure_gpu_resident(*page); !r) return tl::unexpected(r.error());
    for (size_t k = 0; k < tensors.size(); ++k) {
      const KvRowSource& t = tensors[k];
      for (uint64_t h = 0; h < t.heads; ++h) {
        KvRowSource rows = t;
        // Moves the source to head h and skips the rows that earlier runs have already written.
        rows.data = t.data + h * t.head_stride + done * t.row_stride;
        if (auto r = write_rows(*page, page_size_, k, h, offset, run, rows); !r) return r;
      }
    }
    Page* pg = find(*page);
    pg->filled = std::max(pg->filled, offset + run);
    touch_page(*page);
    Sequence& sm = sequences_[seq];
    // max keeps the length when existing positions are overwritten. Updating it per run lets the
    // next pass accept first == length.
    sm.length = std::max(sm.length, first + run);
    done += run;
    if (written) *written = done;
  }
  return {};
}

// Appends one position at the current end and returns that position, which is the length before
// the write.
tl::expected<uint64_t, KvError> PageTable::write_layer_kv(
    uint64_t seq, std::span<const std::pair<std::span<const float>, std::span<const float>>> layers) {
  auto len = length(seq);
  if (!len) return tl::unexpected(KvError::sequence_not_found(seq));
  if (auto r = write_layer_kv_at(seq, *len, layers); !r) return tl::unexpected(r.error());
  return *len;
}

// Copies the sink and the retained rows below position into dense per-layer blocks, in slot order
// and without a gap for evicted positions.
tl::expected<MaterializedKv, KvError> PageTable::materialize(uint64_t seq, uint64_t position) const {
  if (!tensor_config_) return tl::unexpected(KvError::tensor_storage_not_configured());
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return tl::unexpected(KvError::sequence_not_found(seq));
  const Sequence& s = it->second;
  if (position > s.length) return tl::unexpected(KvError::invalid_position(position, s.length));
  if (position < s.sink_len) return tl::unexpected(KvError::rewind_below_sink(position, s.sink_len));
  if (position < s.retained_start) return tl::unexpected(KvError::position_evicted(position, s.retained_start));
  check_page_size(page_size_);
  // Equals slot_of(position): with sink_len 4 and retained_start 12, position 14 gives 6 tokens.
  // The checks above put position at or past both bounds, so the result cannot drop below zero.
  uint64_t tokens = position + s.sink_len - s.retained_start;
  MaterializedKv out;
  out.retained_start = s.retained_start;
  out.sink_len = s.sink_len;
  out.tokens = tokens;
  out.layers.resize(layer_configs_.size());
  for (size_t l = 0; l < layer_configs_.size(); ++l) {
    auto n = support::checked_product<uint64_t>({layer_configs_[l].num_kv_heads, layer_configs_[l].head_dim, tokens});
    support::check_invariant(n.has_value(), "materialized KV size overflows");
    out.layers[l].first.assign(*n, 0.0f);
    out.layers[l].second.assign(*n, 0.0f);
  }
  // A page's rows of one head are consecutive in its store and in the
  // output, so each page, layer and head is one run of rows.
  for (uint64_t r = 0; r < tokens;) {
    uint64_t index = r / page_size_;
    // There is no page id to name here, so the error carries UINT32_MAX.
    if (index >= s.pages.size()) return tl::unexpected(KvError::page_not_found(UINT32_MAX));
    uint32_t id = s.pages[index];
    if (find(id) == nullptr) return tl::unexpected(KvError::page_not_found(id));
    const uint64_t t = r % page_size_;
    // Stops at the page end or at the last token: 6 tokens on 4-slot pages are read as runs of 4
    // and 2.
    const uint64_t count = std::min(page_size_ - t, tokens - r);
    for (size_t l = 0; l < layer_configs_.size(); ++l) {
      uint64_t heads = layer_configs_[l].num_kv_heads;
      uint64_t dim = layer_configs_[l].head_dim;
      if (heads == 0 || dim == 0) continue;
      for (uint64_t h = 0; h < heads; ++h) {
        // The output is laid out head by head, then by token. With dim 2 and 6 tokens, row 4 of
        // head 1 starts at float 2 * (4 + 6) = 20.
        const uint64_t at = dim * (r + h * tokens);
        if (auto k = read_rows(id, page_size_, dim, 2 * l, h, t, count, out.layers[l].first.data() + at); !k)
          return tl::unexpected(k.error());
        if (auto v = read_rows(id, page_size_, dim, 2 * l + 1, h, t, count, out.layers[l].second.data() + at); !v)
          return tl::unexpected(v.error());
      }
    }
    r += count;
  }
  return out;
}

tl::expected<MaterializedKv, KvError> PageTable::materialize_all(uint64_t seq) const {
  auto len = length(seq);
  if (!len) return tl::unexpected(KvError::sequence_not_found(seq));
  return materialize(seq, *len);
}

// Changes nothing, so rewind can refuse before touching any page. Positions inside the sink are
// accepted, and so is the current length.
tl::expected<void, KvError> PageTable::check_rewind(uint64_t seq, uint64_t position) const {
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return tl::unexpected(KvError::sequence_not_found(seq));
  const Sequence& s = it->second;
  if (position >= s.sink_len && position < s.retained_start) {
    return tl::unexpected(KvError::position_evicted(position, s.retained_start));
  }
  if (position > s.length) return tl::unexpected(KvError::invalid_position(position, s.length));
  return {};
}

// Cuts the sequence back to position, releasing pages that lie wholly past the cut and trimming
// the last one kept.
tl::expected<void, KvError> PageTable::rewind(uint64_t seq, uint64_t position) {
  if (auto r = check_rewind(seq, position); !r) return r;
  check_page_size(page_size_);
  Sequence& s = sequences_[seq];
  // The slot of the first removed position is also the number of slots kept. With 4-slot pages,
  // sink_len 4 and retained_start 12, position 14 keeps 6 slots in 2 pages, the last filled to 2.
  uint64_t keep = slot_of(s, position);
  uint64_t keep_pages = ceil_div(keep, page_size_);
  if (keep_pages < s.pages.size()) {
    // Copied first because the resize discards these ids; they are released once the sequence no
    // longer lists them.
    std::vector<uint32_t> dropped(s.pages.begin() + static_cast<ptrdiff_t>(keep_pages), s.pages.end());
    s.pages.resize(keep_pages);
    release_listed(dropped);
  }
  if (keep > 0 && keep_pages - 1 < s.pages.size()) {
    // Subtracting 1 before the modulo makes a cut on a page boundary count as full: keep 8 gives
    // 4, not 0. The keep > 0 test stops that subtraction from wrapping.
    if (Page* last = find(s.pages[keep_pages - 1])) last->filled = (keep - 1) % page_size_ + 1;
  }
  s.length = position;
  // A cut inside the sink removes everything after the gap. What is left is a plain prefix, so the
  // window state goes back to zero.
  if (position < s.sink_len) {
    s.sink_len = 0;
    s.retained_start = 0;
  }
  return {};
}

// Drops whole pages that have fallen out of the window and returns how many. Since partial pages
// stay, more than window positions can remain.
tl::expected<uint64_t, KvError> PageTable::apply_sliding_window(uint64_t seq, uint64_t window, uint64_t sink_tokens) {
  if (window == 0) return tl::unexpected(KvError::invalid_window_size());
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return tl::unexpected(KvError::sequence_not_found(seq));
  check_page_size(page_size_);
  Sequence& s = it->second;
  uint64_t excess = s.length > window ? s.length - window : 0;
  if (sink_tokens == 0) {
    // With length 20, window 10 and 4-slot pages, excess is 10, so 2 pages go, retained_start
    // becomes 8 and 12 positions remain.
    uint64_t drop = excess > s.retained_start ? excess - s.retained_start : 0;
    if (drop < page_size_) return 0;
    uint64_t k = std::min<uint64_t>(drop / page_size_, s.pages.size());
    std::vector<uint32_t> dropped(s.pages.begin(), s.pages.begin() + static_cast<ptrdiff_t>(k));
    s.pages.erase(s.pages.begin(), s.pages.begin() + static_cast<ptrdiff_t>(k));
    // Moves by exactly the slots dropped, so the surviving positions still map to the pages that
    // hold their rows.
    s.retained_start += k * page_size_;
    release_listed(dropped);
    return k;
  }
  // The sink is rounded up to whole pages, so pages behind it can be erased without moving its
  // rows: 3 sink tokens on 4-slot pages keep 4.
  uint64_t sink_pages = ceil_div(sink_tokens, page_size_);
  uint64_t sink_slots = sink_pages * page_size_;
  if (sink_slots >= excess) return 0;
  uint64_t start = s.sink_len != 0 ? s.retained_start : sink_slots;
  // Rounded down to a page edge. With length 20, window 10 and a 4-slot sink, excess 10 gives
  // boundary 8, and the one page holding positions 4 to 7 is dropped.
  uint64_t boundary = excess / page_size_ * page_size_;
  if (start >= boundary) {
    s.sink_len = sink_slots;
    s.retained_start = start;
    return 0;
  }
  uint64_t n = s.pages.size();
  // The extra 1 keeps at least one page after the sink: 5 pages with a one-page sink leave 3
  // droppable.
  uint64_t droppable = n > sink_pages ? n - sink_pages - 1 : 0;
  uint64_t k = std::min(droppable, (boundary - start) / page_size_);
  std::vector<uint32_t> dropped;
  if (k > 0) {
    auto first = s.pages.begin() + static_cast<ptrdiff_t>(sink_pages);
    dropped.assign(first, first + static_cast<ptrdiff_t>(k));
    s.pages.erase(first, first + static_cast<ptrdiff_t>(k));
  }
  s.sink_len = sink_slots;
  s.retained_start = start + k * page_size_;
  release_listed(dropped);
  return k;
}

}  // namespace corvane::kv
