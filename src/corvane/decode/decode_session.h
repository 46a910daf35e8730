// A decoder model on an ONNX Runtime session, stepped token by token. KV
// state is either handed back from each run's present outputs without a copy
// (ZeroCopyRebind) or kept in fixed-capacity buffers bound as past input and
// present output at once and grown by capacity buckets (SharedBuffer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/decode/decoder_abi.h"
#include "corvane/decode/decoder_io.h"
#include "corvane/decode/kv_tensor.h"
#include "corvane/ort/memory.h"
#include "corvane/ort/session.h"

namespace corvane::decode {

inline constexpr std::string_view kTargetDecodeDynamic = "corvane_ort::decode::dynamic";

enum class DecodeKvMode : uint8_t { ZeroCopyRebind = 0, SharedBuffer = 1 };
const char* decode_kv_mode_name(DecodeKvMode mode);

using KvTensorMap = std::unordered_map<std::string, std::shared_ptr<OrtTensor>>;

// Host shared KV buffers of a finished session, cleared to the state of a
// fresh set, for the next session of the same model: their memory is
// already backed, so its first run does not fault it in row by row.
struct SpareSharedKv {
  KvTensorMap tensors;
  uint64_t capacity = 0;
};

struct DecodeSessionOptions {
  std::optional<uint64_t> max_length;
  uint64_t batch_size = 1;
  DecodeKvMode kv_mode = DecodeKvMode::ZeroCopyRebind;
  // Buffers a host shared-buffer session takes in place of new ones when
  // they are the set it would make.
  std::shared_ptr<const SpareSharedKv> spare;
};

// Preallocated tensors of the captured single-token path.
struct DecodeCaptureState {
  OrtTensor input_ids;
  OrtTensor position_ids;
  OrtTensor attention_mask;
  OrtTensor logits;
  uint64_t capacity = 0;
  uint64_t mask_filled = 0;
  uint64_t vocab_size = 0;
};

using KvExport = std::vector<std::pair<std::string, OrtTensor>>;

struct KvGrowth {
  uint64_t old_capacity = 0;
  uint64_t new_capacity = 0;
  uint64_t kept_length = 0;
};

struct GrownKv {
  KvTensorMap tensors;
};

using StepOutput = std::variant<OrtTensor, uint32_t>;

class DecodeSession {
 public:
  DecodeSession(ort::SessionRef session, ort::IoBinding binding, ort::OrtMemoryInfo cpu_info);
  DecodeSession(const DecodeSession&) = delete;
  DecodeSession& operator=(const DecodeSession&) = delete;
  ~DecodeSession();

  Result<OrtTensor> step(std::span<const int64_t> input_ids, std::span<const int64_t> attention_mask,
                         std::span<const int64_t> position_ids);
  Result<uint32_t> step_and_sample(std::span<const int64_t> input_ids, std::span<const int64_t> attention_mask,
                                   std::span<const int64_t> position_ids);

  const ort::OrtSession& ort_session() const { return *session.get(); }

  ort::SessionRef session;
  ort::IoBinding binding;
  std::optional<uint64_t> max_length;
  std::optional<ort::OrtAllocator> kv_allocator;
  std::vector<KvIoPair> kv_pairs;
  std::string token_input;
  std::string logits_output;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::optional<DecodeCaptureState> capture;
  std::optional<uint32_t> graph_id;
  KvTensorMap kv_tensors;
  // The shared KV buffers the binding holds as past inputs and present
  // outputs, in `kv_pairs` order; empty when the binding holds no such set.
  std::vector<std::shared_ptr<OrtTensor>> bound_kv;
  // For each of the session's outputs in order, its KV pair (null for the
  // logits and other outputs), so that a step finds them without a search.
  std::vector<const KvIoPair*> output_pairs;
  // Shape and type of a one-token step's logits when the graph fixes the
  // vocabulary (empty shape otherwise): such a step with the shared buffers
  // bound writes its logits into a buffer of its own, so nothing of the run's
  // outputs has to be fetched back.
  ort::Shape step_logits_shape;
  ort::ElementType step_logits_type{};
  std::optional<ort::OrtAllocator> step_logits_allocator;
  uint64_t length = 0;
  uint64_t capacity = 0;
  // Rows of the shared buffers that runs may have written (the furthest any
  // run was fed to): the rows to clear before the buffers serve again.
  uint64_t kv_rows_touched = 0;
  DecodeKvMode kv_mode = DecodeKvMode::ZeroCopyRebind;
  bool capture_bound = false;
  bool capture_disabled = false;
  ort::OrtMemoryInfo cpu_info;
};

Result<std::unique_ptr<DecodeSession>> build_decode_session(const ort::OrtSession& session,
                                                            const DecodeSessionOptions& options,
                                                            const DecoderAbi* abi);
Result<std::unique_ptr<DecodeSession>> build_decode_session_shared(std::shared_ptr<const ort::OrtSession> session,
                                                                   const DecodeSessionOptions& options,
                                                                   const DecoderAbi* abi);
Status allocate_shared_kv_buffers(DecodeSession& s, uint64_t batch, uint64_t capacity);

// Takes a finished session's host shared buffers, clearing the rows its
// runs wrote; nothing when it has none or another holder still has them.
std::optional<SpareSharedKv> take_shared_kv(DecodeSession& s);

// Steps.
Result<StepOutput> decode_step(DecodeSession& s, std::span<const int64_t> input_ids,
                               std::span<const int64_t> attention_mask, std::span<const int64_t> position_ids,
                               bool greedy);
Result<OrtTensor> standard_decode_step(DecodeSession& s, std::span<const int64_t> input_ids,
                                       std::span<const int64_t> attention_mask,
                                       std::span<const int64_t> position_ids);
// The next capture graph id: 1, 2, 3 ... never 0.
uint32_t next_capture_graph_id();

// Rewind, export and import.
Status rewind_kv(DecodeSession& s, uint64_t target);
Result<KvExport> export_kv(const DecodeSession& s);
Status import_kv(DecodeSession& s, uint64_t length, KvExport entries);

// Capacity and growth of shared buffers.
Result<std::optional<KvGrowth>> ensure_kv_capacity(DecodeSession& s, uint64_t requested);
Result<GrownKv> grow_shared_kv_buffers(const DecodeSession& s, uint64_t new_capacity, uint64_t keep);
Result<std::optional<OrtTensor>> grow_capture_mask(const DecodeSession& s, uint64_t new_capacity);
void reset_capture_binding(DecodeSession& s);
void install_grown_kv(DecodeSession& s, uint64_t new_capacity, GrownKv grown, std::optional<OrtTensor> mask);
OrtError kv_growth_error(const DecodeSession& s, uint64_t old_capacity, uint64_t new_capacity, const OrtError& cause);

}  // namespace corvane::decode
