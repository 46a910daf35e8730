// Speculative sampling, the verification rule of sampled requests: a
// proposed token t is accepted with probability min(1, p[t] / q[t]) (p the
// target's distribution, q the proposer's), a rejection is replaced by a
// draw from the normalised positive part of p - q, and a fully accepted
// proposal earns a bonus token drawn from p. The emitted tokens then follow
// the target's own distribution whatever the proposer drafted.
//
// The rule is applied one path position at a time, so a caller builds each
// target row only when the position is reached (the linear rounds of the
// speculative drive, whose path is the proposal; a candidate tree, whose
// path the caller has drawn through the tree). Deterministic proposers pass
// a point mass as q. The uniform variates come from the caller's seeded
// generator, one (acceptance, correction) pair per position plus one pair
// for the bonus draw.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/decode/decode_values.h"

namespace corvane::speculative {

using decode::Boxed;
using decode::BoxedStatus;

struct VariatePair {
  float acceptance = 0.0f;
  float correction = 0.0f;
};

// Why a row is not a distribution: a value that is not finite or is negative
// (the first, in index order), or a single-precision sum (index order, from
// 0) further than 1e-4 from 1. Each caller words the fault for its tensor.
struct DistributionFault {
  enum class Kind : uint8_t { Value, Sum };
  Kind kind = Kind::Value;
  size_t index = 0;  // of the value
  float value = 0;   // the value, or the sum
};
std::optional<DistributionFault> distribution_fault(std::span<const float> row);

// A row fit for speculative sampling: not empty and a distribution. `name`
// is "proposal" or "target".
BoxedStatus require_probability_row(std::span<const float> row, uint64_t position, std::string_view name);

// The first index whose running single-precision sum exceeds `u`; the last
// index when rounding leaves the total at or below it.
Boxed<uint32_t> sample_index_from_row(std::span<const float> row, float u);

// Verifies the token `token` that node `node` proposes at path position
// `position`: nothing when accepted, else the correction token.
Boxed<std::optional<uint32_t>> verify_sampled_position(uint64_t position, uint64_t node, uint32_t token,
                                                       std::span<const float> proposal,
                                                       std::span<const float> target, VariatePair pair);

// The bonus token after a fully accepted path of `position` nodes, drawn
// from the target row with the pair's acceptance variate.
Boxed<uint32_t> draw_bonus_token(uint64_t position, std::span<const float> target, VariatePair pair);

// max(p[i] - q[i], 0) over the shorter of the two rows (a NaN difference
// gives 0).
std::vector<float> residual_distribution(std::span<const float> p, std::span<const float> q);

// The proposal distribution of a deterministic proposer: all mass on its
// token.
std::vector<float> point_mass(uint64_t vocabulary, uint32_t token);

}  // namespace corvane::speculative
