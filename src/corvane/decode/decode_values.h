// Values of the engine-side decode state: the one way decode state is
// copied (sharing memory where the backend allows), KV windows cut and
// joined along one axis, and the position-id inputs of a step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/decode/decoder_io.h"
#include "corvane/ort/tensor.h"

namespace corvane::decode {

using ort::OrtTensor;

// The engine-side decode error: a message, optionally wrapping the lower
// failure it came from.
struct BoxedError {
  std::string message;
  std::shared_ptr<const BoxedError> cause;
  // Set where the failure is running out of memory; the callers that report
  // it classify by this, never by the text.
  bool out_of_memory = false;

  static BoxedError text(std::string m) { return BoxedError{std::move(m), nullptr}; }
  static BoxedError memory(std::string m) { return BoxedError{std::move(m), nullptr, true}; }
  static BoxedError from(const OrtError& e) { return BoxedError{e.message(), nullptr, e.is_out_of_memory()}; }
  // ONNX Runtime's failure told in the engine's own words.
  static BoxedError from(const OrtError& e, std::string m) {
    return BoxedError{std::move(m), nullptr, e.is_out_of_memory()};
  }
  BoxedError context(std::string m) const {
    return BoxedError{std::move(m), std::make_shared<const BoxedError>(*this)};
  }
  // This failure or one of its causes ran out of memory.
  bool is_out_of_memory() const {
    for (const BoxedError* e = this; e; e = e->cause.get())
      if (e->out_of_memory) return true;
    return false;
  }
  // The message followed by its causes, ": "-separated.
  std::string render() const {
    std::string out = message;
    for (const BoxedError* c = cause.get(); c; c = c->cause.get()) out += ": " + c->message;
    return out;
  }
};

template <typename T>
using Boxed = tl::expected<T, BoxedError>;
using BoxedStatus = tl::expected<void, BoxedError>;

inline tl::unexpected<BoxedError> boxed(std::string message) { return tl::unexpected(BoxedError::text(std::move(message))); }

Boxed<OrtTensor> clone_ort_value(const OrtTensor& value);
// A value in an ONNX Runtime buffer (a session output) is shared, not copied.
Boxed<OrtTensor> clone_ort_value(const std::shared_ptr<OrtTensor>& value);
Boxed<OrtTensor> slice_kv_tensor(const OrtTensor& value, size_t axis, uint64_t start, uint64_t length);
Boxed<OrtTensor> concat_kv_tensors(const OrtTensor& first, const OrtTensor& second, size_t axis);

template <typename T>
std::vector<T> copy_axis_window(const std::vector<T>& data, const Shape& shape, size_t axis, uint64_t start,
                                uint64_t length);
template <typename T>
std::vector<T> join_along_axis(const std::vector<T>& first, const std::vector<T>& second, const Shape& first_shape,
                               const Shape& second_shape, size_t axis);

// `pipeline.positions`: the position input and how its axes continue.
struct PositionSpec {
  std::string input;
  uint32_t rank = 1;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<uint64_t>> sections;
  std::string dtype = "int64";
  std::optional<std::string> continuation;
};

// A position input is [batch, sequence] for one axis and [rank, batch,
// sequence] for more; the engine runs batch 1.
BoxedStatus check_position_input_shape(const TensorDecl& input, uint32_t rank);

struct PositionInput {
  OrtTensor tensor;
  std::vector<int64_t> next_bases;
};

// `ids` are the positions start .. start + count as the step computed them.
Boxed<PositionInput> build_position_input(const TensorDecl& input, const std::optional<PositionSpec>& spec,
                                          const std::optional<std::vector<int64_t>>& carried_bases, int64_t start,
                                          uint64_t count, const std::vector<int64_t>& ids);

// start .. start + count as signed positions.
Boxed<std::vector<int64_t>> position_id_range(uint64_t start, uint64_t count);

}  // namespace corvane::decode
