// Rebuilding a batched workflow value for a new batch of requests: keep a
// selection of rows in a new order, or drop one finished request.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "corvane/decode/decode_values.h"

namespace corvane::decode {

struct BatchShared {};
struct BatchRequestAligned {
  size_t axis = 0;
};
struct BatchRequestExpanded {
  size_t axis = 0;
  uint64_t factor = 1;
};
struct BatchTokenPacked {
  size_t axis = 0;
  uint32_t levels = 0;
};
struct BatchRuntimeSequenceState {};
using BatchLayout =
    std::variant<BatchShared, BatchRequestAligned, BatchRequestExpanded, BatchTokenPacked, BatchRuntimeSequenceState>;

struct RowSelect {
  std::vector<uint64_t> rows;
  uint64_t source_rows = 0;
};
struct RowDrop {
  uint64_t source_rows = 0;
  uint64_t row = 0;
};
using RowPlan = std::variant<RowSelect, RowDrop>;

Boxed<OrtTensor> apply_row_plan(const OrtTensor& value, const BatchLayout& layout, const RowPlan& plan);

// Every destination of a row selection must name one of `rows` carried rows.
BoxedStatus check_row_selection(std::span<const uint64_t> dest, uint64_t rows);

}  // namespace corvane::decode
