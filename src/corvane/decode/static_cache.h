// The decoder of a fixed-capacity cache [B, MAX_LEN, KV_DIM] per layer and
// per key/value, written by the graph at write indices. Buffers are bound as
// cache input and cache output at once; when ONNX Runtime refuses that, the
// decoder switches for good to double buffering and swaps after each run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/decode/decoder_abi.h"
#include "corvane/decode/decoder_io.h"
#include "corvane/decode/kv_tensor.h"
#include "corvane/ort/memory.h"
#include "corvane/ort/session.h"

namespace corvane::decode {

class StaticCacheDecoder {
 public:
  enum class InputRole : uint8_t { Token, Position, WriteIndices, KvLength, Other };

  static Result<std::unique_ptr<StaticCacheDecoder>> create(const ort::OrtSession& session, uint64_t batch,
                                                            const DecoderAbi* abi);
  static Result<std::unique_ptr<StaticCacheDecoder>> create_shared(std::shared_ptr<const ort::OrtSession> session,
                                                                   uint64_t batch, const DecoderAbi* abi);
  StaticCacheDecoder(const StaticCacheDecoder&) = delete;
  StaticCacheDecoder& operator=(const StaticCacheDecoder&) = delete;

  Result<OrtTensor> prefill(std::span<const int64_t> token_ids, std::span<const int64_t> position_ids);
  Result<OrtTensor> step(std::span<const int64_t> token_ids, std::span<const int64_t> position_ids);
  Status rewind(uint64_t length);

  Status run_with_fallback(std::span<const int64_t> token_ids, std::span<const int64_t> position_ids, uint64_t count,
                           uint64_t start);
  InputRole classify_input(const std::string& name) const;
  Result<OrtTensor> read_logits();

  uint64_t cursor() const { return cursor_; }
  uint64_t capacity() const { return io_.capacity; }
  uint64_t batch() const { return batch_; }
  bool handle_swap() const { return handle_swap_; }
  const std::string& logits_output() const { return logits_output_; }
  const std::vector<StaticCacheEntry>& entries() const { return entries_; }
  const StaticCacheIo& io() const { return io_; }

 private:
  StaticCacheDecoder(ort::SessionRef session, ort::IoBinding binding, ort::OrtMemoryInfo cpu)
      : session_(std::move(session)), binding_(std::move(binding)), cpu_(std::move(cpu)) {}
  static Result<std::unique_ptr<StaticCacheDecoder>> build(ort::SessionRef session, uint64_t batch,
                                                           const DecoderAbi* abi);
  Status run_static_cache_step(std::span<const int64_t> token_ids, std::span<const int64_t> position_ids,
                               uint64_t count, uint64_t start);
  const ort::OrtSession& session() const { return *session_.get(); }

  ort::SessionRef session_;
  ort::IoBinding binding_;
  ort::OrtMemoryInfo cpu_;
  std::vector<StaticCacheEntry> entries_;
  std::string logits_output_;
  StaticCacheIo io_;
  uint64_t batch_ = 1;
  uint64_t cursor_ = 0;
  bool handle_swap_ = false;
};

// The one graph output that is not a cache output.
Result<std::string> select_logits_output(const std::vector<std::string>& output_names,
                                         const std::vector<StaticCacheEntry>& entries);

}  // namespace corvane::decode
