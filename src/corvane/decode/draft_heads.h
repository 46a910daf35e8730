// The draft heads of speculative decoding on ONNX Runtime: an MTP head
// (token embedding + target hidden state -> next hidden state) and an
// EAGLE-3 head (token embedding + fused target hidden states + recycled
// hidden state -> draft logits and next hidden state). Both find their ports
// by role names, pair their past and present KV by layer name, and carry
// their own KV from one step to the next without copying it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/decode/decoder_io.h"
#include "corvane/ort/memory.h"
#include "corvane/ort/session.h"

namespace corvane::decode {

using ort::OrtTensor;

// ---- ports and KV names ----------------------------------------------------

// The port name, ASCII-lowered, equals `role` or ends with "." + `role`.
bool port_name_matches(std::string_view port, std::string_view role);
// The layer part of a KV port name ("past_key_values.3.key" -> "3.key").
std::optional<std::string> kv_name_suffix(std::string_view name);
bool is_past_kv_name(std::string_view name);
// Pairs whose layer part ends in "key".
uint64_t count_kv_layers(const std::vector<KvIoPair>& pairs);

enum class DraftHeadKind : uint8_t { Mtp, Eagle3 };
Result<std::vector<KvIoPair>> discover_head_kv_pairs(const std::vector<TensorDecl>& inputs,
                                                     const std::vector<TensorDecl>& outputs, DraftHeadKind kind);

struct HeadKvGeometry {
  uint64_t layers = 0;
  uint64_t kv_heads = 0;
  uint64_t head_dim = 0;
  ElementType element_type = ElementType::Float32;
};
HeadKvGeometry head_kv_geometry(const std::vector<KvIoPair>& pairs);

// What both heads share: the session, its binding, the KV pairs and the
// carried cache (past input name -> the previous step's present output).
struct DraftHeadCore {
  DraftHeadKind kind = DraftHeadKind::Mtp;
  ort::SessionRef session;
  ort::IoBinding binding;
  ort::OrtMemoryInfo cpu_info;
  std::vector<KvIoPair> kv_pairs;
  HeadKvGeometry geometry;
  std::optional<std::string> attention_mask;
  std::optional<std::string> position_ids;
  std::map<std::string, std::shared_ptr<OrtTensor>> cache;
  // Empty past tensors bound for the current run.
  std::vector<std::shared_ptr<OrtTensor>> scratch;
  uint64_t past_length = 0;
  uint64_t batch = 1;
  bool stateless = false;

  const ort::OrtSession& ort_session() const { return *session.get(); }
  void reset() {
    cache.clear();
    past_length = 0;
  }
};

// Binds the cached tensor, or an empty past tensor, to every past input.
Status bind_head_kv_inputs(DraftHeadCore& head);

// ---- MTP head --------------------------------------------------------------

struct MtpHeadConfig {
  std::string hidden_output;
  std::optional<std::string> state_output;
  uint64_t batch = 1;
  uint64_t hc_mult = 1;
  bool stateless = false;
  bool bshc = false;  // hidden states [B, S, hc_mult, H]; else [B, S, H]
};

struct MtpHead {
  DraftHeadCore core;
  std::string inputs_embeds;
  std::string hidden_states;
  std::string hidden_output;
  std::optional<std::string> state_output;
  uint64_t hidden = 0;
  ElementType activation = ElementType::Float32;
  uint64_t hc_mult = 1;
  bool bshc = false;

  // Over a session the caller keeps alive for the head's lifetime.
  static Result<MtpHead> create(const ort::OrtSession& session, const MtpHeadConfig& config);
  static Result<MtpHead> create_shared(std::shared_ptr<const ort::OrtSession> session, const MtpHeadConfig& config);
  void reset() { core.reset(); }
  // Shortens the cached KV to its first `length` positions (views, no copy).
  Status rewind(uint64_t length);
};

struct MtpStepOutput {
  std::vector<float> hidden;  // S x hidden
  std::vector<float> state;   // S x hc_mult x hidden
};
Result<MtpStepOutput> mtp_head_step(MtpHead& head, std::span<const float> embeds, std::span<const float> hidden,
                                    uint64_t start_position);

// ---- EAGLE-3 head ----------------------------------------------------------

struct Eagle3HeadFacts {
  uint64_t hidden = 0;
  uint64_t fused_width = 0;
  uint64_t vocab = 0;
  uint64_t kv_heads = 0;
  uint64_t head_dim = 0;
  uint64_t layers = 0;
  ElementType activation = ElementType::Float32;
  ElementType kv_type = ElementType::Float32;
};

// None when the ports do not form an EAGLE-3 head; an error when they do but
// break a rule.
Result<std::optional<Eagle3HeadFacts>> probe_eagle3_head(const std::vector<TensorDecl>& inputs,
                                                         const std::vector<TensorDecl>& outputs);

struct Eagle3Head {
  DraftHeadCore core;
  std::string inputs_embeds;
  std::string fused_hidden;
  std::string recycled_hidden;
  std::string draft_logits;
  std::string next_hidden;
  Eagle3HeadFacts facts;

  static Result<Eagle3Head> create_shared(std::shared_ptr<const ort::OrtSession> session, uint64_t batch,
                                          bool stateless);
  void reset() { core.reset(); }
};

struct Eagle3StepOutput {
  std::vector<float> logits;       // vocab values of the last position
  std::vector<float> next_hidden;  // hidden values of the last position
};
Result<Eagle3StepOutput> eagle3_head_step(Eagle3Head& head, std::span<const float> embeds,
                                          std::span<const float> fused, std::span<const float> recycled,
                                          uint64_t start_position);

// The last `width` values of a tensor copied to f32.
Result<std::vector<float>> last_row_f32(const OrtTensor& tensor, uint64_t width);

}  // namespace corvane::decode
