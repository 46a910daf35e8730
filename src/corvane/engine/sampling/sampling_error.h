// SamplingError: the failure value of option validation, processor building,
// constrained token choice and the JSON completeness check. It carries the
// exact text the caller reports.
#pragma once

#include <string>
#include <utility>

namespace corvane::sampling {

class SamplingError {
 public:
  explicit SamplingError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  bool operator==(const SamplingError&) const = default;

 private:
  std::string message_;
};

}  // namespace corvane::sampling
