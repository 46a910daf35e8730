/*
 * Brings a read speculative contract's shared weights into set form in place, and decides from its
 * probability outputs and its distribution claim whether sampling may be used.
 */
#include "corvane/metadata/schema/schema_speculative.h"

#include <algorithm>
#include <utility>

namespace corvane::metadata::schema {

void finish_speculative_contract(Value& contract) {
  auto& refs = contract.items.at(kSharedWeights).items;
  // The explicit pair of references compares component first and initializer second without
  // copying either string.
  auto key = [](const Value& r) { return std::pair<const std::string&, const std::string&>(r.items[0].s, r.items[1].s); };
  // Sorting must come first because std::unique drops only neighbouring equals: (b,x), (a,y),
  // (b,x) becomes (a,y), (b,x).
  std::stable_sort(refs.begin(), refs.end(), [&](const Value& a, const Value& b) { return key(a) < key(b); });
  refs.erase(std::unique(refs.begin(), refs.end(), [&](const Value& a, const Value& b) { return key(a) == key(b); }),
             refs.end());
}

std::optional<std::string> speculative_sampling_refusal(const Value& contract) {
  // Tested before the claim below, so a contract lacking both gets this message.
  if (contract.items.at(kVerificationKey).items.at(kProbabilities).absent())
    return "speculative sampling was requested, but speculative.verification.probabilities is absent. Declare both "
           "proposal and target probability outputs for distribution-preserving rejection sampling, or use greedy "
           "verification.";
  if (!contract.items.at(kDistributionPreserving).b)
    return "speculative sampling was requested, but this contract does not claim distribution_preserving. Use greedy "
           "verification or re-export a proposer with exact proposal/target probability correction.";
  return std::nullopt;
}

}  // namespace corvane::metadata::schema
