/*
 * Checks one drafted token against the proposer's and the target's probability rows and either
 * accepts it or returns a replacement. verify_sampled_position validates both rows, then their
 * sizes, the token and the variates, so the ratio test and the residual draw work only on checked
 * input. A failed ratio test goes to correction_from_residual, which normalises what
 * residual_distribution leaves and samples it. draw_bonus_token needs just the target row. No
 * state is kept between calls, and bad input comes back as an error value.
 */
#include "corvane/engine/speculative/sampling_verification.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane::speculative {

using decode::boxed;
using decode::BoxedError;

namespace {

// The single-precision value nearest to 0.0001.
constexpr float kSumTolerance = 1e-4f;

// Checks both variates even where one will not be used, so a bad correction variate fails a
// position that would have been accepted. The isfinite test catches NaN, for which both range
// comparisons are false.
BoxedStatus check_variates(uint64_t position, VariatePair pair) {
  for (const auto& [name, value] : {std::pair{"acceptance", pair.acceptance}, std::pair{"correction", pair.correction}})
    if (!std::isfinite(value) || value < 0.0f || value >= 1.0f)
      return boxed(fmt::format(
          "sampling random {} at candidate position {} is {}; deterministic variates must be finite and in [0, 1)",
          name, position, value));
  return {};
}

Boxed<uint32_t> correction_from_residual(std::span<const float> proposal, std::span<const float> target, float u) {
  // The arguments swap order here: the residual is target minus proposal, the mass the proposer
  // underdraws.
  std::vector<float> residual = residual_distribution(target, proposal);
  float mass = 0.0f;
  for (float r : residual) mass += r;
  // The mass is 0 when the target is nowhere above the proposal, which the row tolerance permits:
  // {0.5, 0.5} against {0.49995, 0.5}. Dividing by it would fill the row with NaN.
  if (!std::isfinite(mass) || !(mass > 0.0f))
    return boxed(fmt::format("the target-minus-proposal residual mass is {}", mass));
  for (float& r : residual) r /= mass;
  return sample_index_from_row(residual, u);
}

}  // namespace

std::optional<DistributionFault> distribution_fault(std::span<const float> row) {
  float sum = 0.0f;
  for (size_t i = 0; i < row.size(); ++i) {
    if (!std::isfinite(row[i]) || row[i] < 0.0f) return DistributionFault{DistributionFault::Kind::Value, i, row[i]};
    sum += row[i];
  }
  // Finite values can still overflow to an infinite sum, which is reported as a Sum fault.
  if (!(std::fabs(sum - 1.0f) <= kSumTolerance)) return DistributionFault{DistributionFault::Kind::Sum, 0, sum};
  return std::nullopt;
}

BoxedStatus require_probability_row(std::span<const float> row, uint64_t position, std::string_view name) {
  if (row.empty()) return boxed(fmt::format("candidate-tree {} probability row at position {} is empty", name, position));
  const auto fault = distribution_fault(row);
  if (!fault) return {};
  if (fault->kind == DistributionFault::Kind::Value)
    return boxed(fmt::format(
        "candidate-tree {} probability row at position {} contains invalid probability {}; probabilities must be "
        "finite and non-negative",
        name, position, fault->value));
  return boxed(fmt::format(
      "candidate-tree {} probability row at position {} sums to {}, not 1; normalize it before speculative sampling",
      name, position, fault->value));
}

Boxed<uint32_t> sample_index_from_row(std::span<const float> row, float u) {
  if (row.empty()) return boxed("cannot sample an empty distribution");
  size_t index = row.size() - 1;
  float total = 0.0f;
  for (size_t j = 0; j < row.size(); ++j) {
    total += row[j];
    // The strict comparison keeps a zero entry from being chosen here: for u = 0 and {0, 1}, the
    // total 0 does not exceed u, so index 1 is drawn.
    if (u < total) {
      index = j;
      break;
    }
  }
  if (index > std::numeric_limits<uint32_t>::max())
    return boxed(fmt::format("sampled token index {} exceeds u32", index));
  return static_cast<uint32_t>(index);
}

Boxed<std::optional<uint32_t>> verify_sampled_position(uint64_t position, uint64_t node, uint32_t token,
                                                       std::span<const float> proposal,
                                                       std::span<const float> target, VariatePair pair) {
  if (auto ok = require_probability_row(proposal, position, "proposal"); !ok) return tl::unexpected(ok.error());
  if (auto ok = require_probability_row(target, position, "target"); !ok) return tl::unexpected(ok.error());
  if (proposal.size() != target.size())
    return boxed(fmt::format(
        "candidate-tree sampling position {} has a proposal vocabulary of {} and target vocabulary of {}; declare a "
        "vocabulary mapping or use identical vocabularies",
        position, proposal.size(), target.size()));
  // Sizes are equal by now, so this one bound covers indexing both rows.
  if (token >= target.size())
    return boxed(fmt::format("candidate-tree node {} proposes token {} outside the declared probability vocabulary of {} entries",
                             node, token, target.size()));
  if (auto ok = check_variates(position, pair); !ok) return tl::unexpected(ok.error());
  const float q = proposal[token];
  if (!(q > 0.0f))
    return boxed(fmt::format(
        "candidate-tree node {} proposes token {} with zero declared proposal probability; the proposal path cannot be "
        "sampled from its own distribution",
        node, token));
  // The acceptance variate is below 1, so a ratio of 1 or more accepts; it is at least 0, so a
  // target probability of 0 rejects. Equality also rejects: 0.25 against 0.25 / 1.
  if (pair.acceptance < std::min(target[token] / q, 1.0f)) return std::optional<uint32_t>();
  auto corrected = correction_from_residual(proposal, target, pair.correction);
  if (!corrected)
    return tl::unexpected(corrected.error().context(
        fmt::format("candidate-tree rejection at node {} has no valid target-minus-proposal correction distribution", node)));
  return std::optional<uint32_t>(*corrected);
}

Boxed<uint32_t> draw_bonus_token(uint64_t position, std::span<const float> target, VariatePair pair) {
  if (auto ok = require_probability_row(target, position, "target"); !ok) return tl::unexpected(ok.error());
  if (auto ok = check_variates(position, pair); !ok) return tl::unexpected(ok.error());
  // The correction variate is checked above but does not affect the draw.
  return sample_index_from_row(target, pair.acceptance);
}

std::vector<float> residual_distribution(std::span<const float> p, std::span<const float> q) {
  const size_t n = std::min(p.size(), q.size());
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::fmax(p[i] - q[i], 0.0f);
  return out;
}

std::vector<float> point_mass(uint64_t vocabulary, uint32_t token) {
  std::vector<float> q(vocabulary, 0.0f);
  // A token outside the vocabulary leaves the row all zero, which require_probability_row refuses
  // because its sum is 0.
  if (token < vocabulary) q[token] = 1.0f;
  return q;
}

}  // namespace corvane::speculative
