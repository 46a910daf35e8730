// The kernel object of an operator whose compute entry has not been built
// yet: it keeps the record its factory parsed (so creation refuses bad nodes
// exactly as the finished kernel will) and refuses to execute with
// "<Op>: not implemented". When the operator's computation exists, its
// registration row gets a factory that builds the real kernel type.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "ostrel/ep_api/kernel.h"

namespace ostrel::cpu {

// The record of kernel types that hold nothing.
struct NoRecord {};

template <typename Record>
class PendingKernel final : public ep::Kernel {
 public:
  PendingKernel(std::string_view op, Record record, std::optional<uint64_t> hint = std::nullopt)
      : op_(op), record_(std::move(record)), hint_(hint) {}

  ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
  ep::EpResult<void> execute(std::span<const ep::TensorView>, std::span<ep::TensorViewMut>) const override {
    return ep::kernel_failed(fmt::format("{}: not implemented", op_));
  }
  std::optional<uint64_t> size_hint() const override { return hint_; }

  std::string_view op() const { return op_; }
  const Record& record() const { return record_; }

 private:
  std::string_view op_;  // points into the static registration table
  Record record_;
  std::optional<uint64_t> hint_;
};

}  // namespace ostrel::cpu
