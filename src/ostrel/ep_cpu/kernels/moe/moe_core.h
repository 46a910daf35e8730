// Mixture-of-experts machinery shared by MoE, QMoE and BlockQuantizedMoE:
// routing of one token, the routing plan of MoE, the per-expert
// feed-forward block with its activations, and the two MoE strategies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/ep_error.h"

namespace ostrel::cpu {

enum class MoeActivationKind : uint8_t { Relu = 0, Gelu = 1, Silu = 2, SwiGlu = 3, Identity = 4 };

struct MoeActivation {
  uint64_t swiglu_fusion = 0;
  float activation_alpha = 1.0f;
  float activation_beta = 0.0f;
  float swiglu_limit = 3.4028235e38f;
  MoeActivationKind kind = MoeActivationKind::Relu;
};

// The kernel configuration of the mixture-of-experts kernels.
struct MoeConfig {
  uint64_t k = 1;
  MoeActivation activation;
  bool normalize_routing_weights = false;
};

struct MoeRoute {
  uint64_t expert = 0;
  float weight = 0.0f;
};

struct ExpertGroup {
  uint64_t expert = 0;
  uint64_t start = 0;
  uint64_t count = 0;
};

struct MoeRoutePlan {
  std::vector<uint32_t> token_ids;
  std::vector<uint32_t> expert_ids;
  std::vector<float> weights;
  std::vector<int32_t> token_slot_map;
  std::vector<ExpertGroup> groups;
  uint64_t rows = 0;
  uint64_t k = 0;
};

// The min(k, E) best experts of one token, best first; weights from the
// softmax of the logits or, when given, from `probabilities`.
std::vector<MoeRoute> route_token(std::span<const float> logits, std::optional<std::span<const float>> probabilities,
                                  uint64_t k, bool normalize);

MoeRoutePlan build_route_plan(std::span<const float> router, uint64_t rows, uint64_t experts, uint64_t k,
                              bool normalize);
void build_token_slot_map(MoeRoutePlan& plan);

// 2 × inter_size for a fused SwiGLU, else inter_size.
ep::EpResult<uint64_t> moe_fc1_width(uint64_t swiglu_fusion, MoeActivationKind kind, uint64_t inter_size,
                                     std::string_view op);

// Activations; exposed for the edge-case tests.
float moe_relu(float x);
float moe_gelu(float x);
float moe_silu(float x);
float moe_swiglu(float gate, float linear, const MoeActivation& a);

// Y (n × out) = X · Wᵀ plus the optional bias row.
ep::EpResult<std::vector<float>> dense_linear(std::span<const float> x, uint64_t n, std::span<const float> w,
                                              std::optional<std::span<const float>> bias, uint64_t out, uint64_t in);

// One expert's matrices and optional bias rows.
struct ExpertWeights {
  std::span<const float> w1, w2;
  std::optional<std::span<const float>> w3, b1, b2, b3;
};

// One expert's feed-forward block over n rows X (n × H); returns n × H.
ep::EpResult<std::vector<float>> expert_mlp(std::span<const float> x, uint64_t n, const ExpertWeights& w, uint64_t f1,
                                            uint64_t h, uint64_t inter, const MoeActivation& act);

// All experts' weights of MoE (whole banks).
struct MoeBanks {
  std::span<const float> w1, w2;
  std::optional<std::span<const float>> w3, b1, b2, b3;
};

ep::EpResult<std::vector<float>> run_experts_grouped(const MoeRoutePlan& plan, std::span<const float> x,
                                                     const MoeBanks& banks, uint64_t f1, uint64_t h, uint64_t inter,
                                                     const MoeConfig& cfg);
ep::EpResult<std::vector<float>> run_experts_per_expert(const MoeRoutePlan& plan, std::span<const float> x,
                                                        const MoeBanks& banks, uint64_t f1, uint64_t h,
                                                        uint64_t inter, const MoeConfig& cfg);

// The work threshold of the grouped strategy, read on every call.
uint64_t moe_grouped_threshold();
// Whether the grouped strategy pays off for this plan.
bool moe_grouped_min_work(const MoeRoutePlan& plan, uint64_t h, uint64_t f1, uint64_t inter);

}  // namespace ostrel::cpu
