/*
 * Finds the weights a draft head borrows from its target model and reads them one value at a time
 * as float. Loading resolves the embedding and the LM head by name, checks their shapes against
 * each other, and wraps each in a view that shares ownership of the model, so the spans stay valid
 * after the loader returns. The embedding is checked first because its row count becomes the
 * vocabulary the head is measured against. Separate helpers read raw float files and compare a
 * flat list's length with the shape expected of it.
 */
#include "corvane/engine/speculative/head_weights.h"

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "ostrel/loader/pipeline.h"
#include "support/half.h"

namespace corvane::speculative {

using decode::boxed;

namespace {

constexpr int32_t kFloat = 1, kFloat16 = 10, kBFloat16 = 16;

const char* onnx_type_name(int32_t t) {
  switch (t) {
    case kFloat: return "FLOAT";
    case kFloat16: return "FLOAT16";
    case kBFloat16: return "BFLOAT16";
    default: return "UNSUPPORTED";
  }
}

std::string dims_text(const std::vector<uint64_t>& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// The span borrows from the model it was found in. has_bytes keeps a zero-length tensor apart from
// one whose bytes could not be reached.
struct FoundInitializer {
  std::span<const uint8_t> bytes;
  int32_t onnx_type = 0;
  std::vector<uint64_t> dims;
  bool has_bytes = false;
};

Boxed<FoundInitializer> find_target_initializer(const ostrel::loader::LoadedModel& model, const std::string& name) {
  for (const auto& [id, data] : model.graph.initializers) {
    const auto* value = model.graph.try_value(id);
    // Initializers are keyed by id, so the name has to be looked up through the graph's value for
    // that id.
    if (!value || value->name != name) continue;
    FoundInitializer out;
    if (const auto* in = data.as<ostrel::ir::InitializerData::Inline>()) {
      out.onnx_type = static_cast<int32_t>(in->tensor.dtype);
      out.dims = in->tensor.dims;
    } else if (const auto* ext = data.as<ostrel::ir::InitializerData::External>()) {
      out.onnx_type = static_cast<int32_t>(ext->dtype);
      out.dims = ext->dims;
    }
    // The weight store is asked first for both kinds; data held inline serves as the fallback,
    // while an external tensor the store cannot supply goes back with has_bytes false.
    if (model.weights)
      if (auto bytes = model.weights->tensor_bytes(data)) {
        out.bytes = *bytes;
        out.has_bytes = true;
      }
    if (!out.has_bytes)
      if (const auto* in = data.as<ostrel::ir::InitializerData::Inline>()) {
        out.bytes = in->tensor.data;
        out.has_bytes = true;
      }
    return out;
  }
  return boxed(fmt::format("target model initializer '{}' was not found", name));
}

Boxed<TargetInitializer> target_initializer_view(std::shared_ptr<const ostrel::loader::LoadedModel> model,
                                                 const FoundInitializer& data, uint64_t rows, uint64_t cols) {
  if (data.onnx_type != kFloat && data.onnx_type != kFloat16 && data.onnx_type != kBFloat16)
    return boxed(fmt::format(
        "MTP target initializer dtype {} is not supported; Phase 1 supports Float32, Float16, and BFloat16 shared "
        "weights",
        data.onnx_type));
  if (!data.has_bytes) return boxed("target initializer bytes are not available");
  uint64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count)) return boxed("target initializer element count overflow");
  // A [3, 2] view must have 24 bytes as FLOAT and 12 in either 16-bit type.
  const uint64_t size = data.onnx_type == kFloat ? 4 : 2;
  if (data.bytes.size() != count * size)
    return boxed(fmt::format("target initializer byte length {} != expected {} for [{}, {}] {}", data.bytes.size(),
                             count * size, rows, cols, onnx_type_name(data.onnx_type)));
  return TargetInitializer{std::move(model), data.bytes, data.onnx_type, rows, cols};
}

}  // namespace

// Values are laid out row by row: with 2 columns, row 2 and col 1 give index 5, which is byte 20
// in FLOAT. The caller keeps row and col inside the view.
Boxed<float> target_initializer_value(const TargetInitializer& view, uint64_t row, uint64_t col) {
  uint64_t index = 0;
  if (__builtin_mul_overflow(row, view.cols, &index) || __builtin_add_overflow(index, col, &index))
    return boxed("target initializer index overflow");
  if (view.bytes.data() == nullptr && !view.bytes.empty()) return boxed("target initializer bytes are not available");
  switch (view.onnx_type) {
    case kFloat: {
      float v;
      std::memcpy(&v, view.bytes.data() + index * 4, 4);
      return v;
    }
    case kFloat16:
    case kBFloat16: {
      uint16_t bits;
      std::memcpy(&bits, view.bytes.data() + index * 2, 2);
      return view.onnx_type == kFloat16 ? support::f16_bits_to_f32(bits) : support::bf16_bits_to_f32(bits);
    }
    default: return boxed(fmt::format("unsupported target initializer dtype {}", view.onnx_type));
  }
}

// Checking the token and the output length first keeps the indexes below inside the view. If a
// read fails part way, out keeps the values already written.
BoxedStatus embed_token_from_target(const TargetInitializer& view, uint32_t token, std::span<float> out) {
  if (token >= view.rows)
    return boxed(fmt::format("token {} out of range for target initializer vocabulary {}", token, view.rows));
  if (out.size() != view.cols) return boxed(fmt::format("embed output length {} != hidden {}", out.size(), view.cols));
  for (uint64_t j = 0; j < view.cols; ++j) {
    auto v = target_initializer_value(view, token, j);
    if (!v) return tl::unexpected(v.error());
    out[j] = *v;
  }
  return {};
}

Boxed<TargetHeadWeights> load_target_initializers(const std::filesystem::path& model_path, const std::string& embedding,
                                                  const std::string& lm_head, uint64_t hidden) {
  auto loaded = ostrel::loader::load_model_from_path(model_path.string());
  if (!loaded)
    return tl::unexpected(BoxedError::text(loaded.error().message())
                              .context(fmt::format("Failed to load target initializers from '{}'", model_path.string())));
  // Both views take a copy of this pointer, so the model lives at least as long as either of them.
  auto model = std::make_shared<const ostrel::loader::LoadedModel>(std::move(*loaded));
  auto emb = find_target_initializer(*model, embedding);
  if (!emb) return tl::unexpected(emb.error());
  auto head = find_target_initializer(*model, lm_head);
  if (!head) return tl::unexpected(head.error());
  if (emb->dims.size() != 2 || emb->dims[1] != hidden)
    return boxed(fmt::format("target embedding initializer '{}' shape {} must be [vocab, {}]", embedding,
                             dims_text(emb->dims), hidden));
  const uint64_t vocab = emb->dims[0];
  auto emb_view = target_initializer_view(model, *emb, vocab, hidden);
  if (!emb_view) return tl::unexpected(emb_view.error());
  // Tested ahead of the view so that a quantised head gets this longer explanation instead of the
  // general dtype error.
  if (head->dims.size() != 2 ||
      (head->onnx_type != kFloat && head->onnx_type != kFloat16 && head->onnx_type != kBFloat16))
    return boxed(fmt::format(
        "target LM-head initializer '{}' has shape {} dtype {}, which is not a dense f32/f16/bf16 [vocab, hidden] "
        "matrix. A quantised (e.g. int4 MatMulNBits) shared LM-head requires a GPU/CPU projection device (only the "
        "native backend supplies one); it cannot be dequantised host-side.",
        lm_head, dims_text(head->dims), head->onnx_type));
  bool vocab_major = false;
  uint64_t rows = 0, cols = 0;
  // With hidden 2 and vocab 3, [2, 3] is read as hidden rows and [3, 2] sets vocab_major. When the
  // two sizes are equal both layouts fit and this first branch wins, leaving vocab_major false.
  if (head->dims[0] == hidden && head->dims[1] == vocab) {
    rows = hidden;
    cols = vocab;
  } else if (head->dims[0] == vocab && head->dims[1] == hidden) {
    rows = vocab;
    cols = hidden;
    vocab_major = true;
  } else {
    return boxed(fmt::format("target LM-head initializer '{}' shape {} must be [{}, {}] or [{}, {}]", lm_head,
                             dims_text(head->dims), hidden, vocab, vocab, hidden));
  }
  auto head_view = target_initializer_view(model, *head, rows, cols);
  if (!head_view) return tl::unexpected(head_view.error());
  return TargetHeadWeights{std::move(*emb_view), std::move(*head_view), hidden, vocab, vocab_major};
}

Boxed<std::vector<float>> read_f32_weight_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A path that did not open leaves the stream failed but not at its end, which is what this test
  // picks out.
  if (!in && !in.eof())
    return boxed(fmt::format("Failed to read f32 weights from '{}': {}", path.string(), std::strerror(errno)));
  // A directory may open like a file on some platforms, so the kind of path is checked separately.
  if (!std::filesystem::is_regular_file(path))
    return boxed(fmt::format("Failed to read f32 weights from '{}': not a readable file", path.string()));
  if (bytes.size() % 4 != 0)
    return boxed(fmt::format("f32 weight file '{}' has byte length {}, which is not divisible by 4", path.string(),
                             bytes.size()));
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

// Hands the values back unchanged when the count fits; 3 tokens of width 2 need 6.
Boxed<std::vector<float>> check_embedder_weight(std::vector<float> values, uint64_t vocab, uint64_t hidden) {
  if (values.size() != vocab * hidden)
    return boxed(fmt::format("embedder weight length {} != vocab {} * hidden {}", values.size(), vocab, hidden));
  return values;
}

// A flat list has no shape, so only the count is compared and a transposed matrix has the same
// one; the layout is up to the caller.
Boxed<std::vector<float>> check_lm_head_weight(std::vector<float> values, uint64_t hidden, uint64_t vocab) {
  if (values.size() != hidden * vocab)
    return boxed(fmt::format("lm-head weight length {} != hidden {} * vocab {}", values.size(), hidden, vocab));
  return values;
}

}  // namespace corvane::speculative
