// Small copies shared by kernels and the CPU provider's graph transformers:
// a once-per-kernel contiguous copy of a strided 16-bit constant weight, and
// byte-list helpers of the fusion passes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ir/graph.h"

namespace ostrel::ep {

using U16Copy = std::shared_ptr<const std::vector<uint16_t>>;

// The element patterns of a 2-byte view in row-major logical order. A view
// that fails its access check yields an empty copy, which callers never use
// (they use the copy only when its length equals the element count).
U16Copy contiguous_u16_copy_once(const TensorView& view);

// A once-initialised cell holding one such copy per kernel; concurrent first
// callers wait for the one that builds it.
class ContiguousU16Cell {
 public:
  const U16Copy& get_or_init(const TensorView& view) const {
    std::call_once(once_, [&] { value_ = contiguous_u16_copy_once(view); });
    return value_;
  }

 private:
  mutable std::once_flag once_;
  mutable U16Copy value_;
};

// Each f32 as four little-endian bytes.
std::vector<uint8_t> words_to_le_bytes(std::span<const float> values);

// An Int attribute that is present and positive: (true, value); otherwise
// (false, unspecified).
std::pair<bool, int64_t> positive_int_attribute(const ir::Node& node, std::string_view name);

// `dst` followed by `src`; nothing when the combined length overflows.
std::optional<std::vector<uint8_t>> append_bytes(std::vector<uint8_t> dst, std::vector<uint8_t> src);

}  // namespace ostrel::ep
