// Candidate trees of tree speculation and their verification: a proposer's
// flattened tree (one token per node, with a parent index per node or an
// ancestor mask) checked into a `CandidateTree`, the derived ancestor mask
// and depths, the per-row checks of verifier rows (row 0 scores the roots,
// row k + 1 the children of node k), greedy verification along the target's
// argmax and distribution-preserving sampling verification along one
// proposed path. Also the small vector steps these share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/decode/decode_values.h"

namespace corvane::speculative {

using decode::Boxed;
using decode::BoxedStatus;

struct CandidateNode {
  uint32_t token = 0;
  std::optional<size_t> parent;  // none for a root
  uint64_t depth = 0;
};

class CandidateTree {
 public:
  // Parents must precede their children.
  static Boxed<CandidateTree> from_parents(std::vector<uint32_t> tokens, std::vector<std::optional<size_t>> parents);

  const std::vector<CandidateNode>& nodes() const { return nodes_; }
  size_t size() const { return nodes_.size(); }
  // Row i marks node i and every ancestor of node i.
  std::vector<std::vector<bool>> ancestor_mask() const;
  // Root first, ending at the node's parent.
  std::vector<size_t> ancestors(size_t node) const;
  std::vector<uint64_t> depths() const;
  std::vector<std::optional<size_t>> parents() const;

 private:
  std::vector<CandidateNode> nodes_;
};

// Version-1 parent values: -1 for a root, else a node index.
Boxed<std::vector<std::optional<size_t>>> parent_from_version1(std::span<const int64_t> values);
Boxed<std::vector<uint32_t>> token_from_value(std::span<const int64_t> values);
// The tree a transitive ancestor mask encodes; refused unless the mask is
// exactly that tree's own mask.
Boxed<CandidateTree> validate_ancestor_mask(std::vector<uint32_t> tokens, const std::vector<std::vector<bool>>& rows);

// Indices in [start, end) whose parent is none, ascending.
std::vector<size_t> candidate_tree_roots(std::span<const std::optional<size_t>> parents, size_t start, size_t end);
// Indices in [lo, hi) whose parent is `node`, ascending.
std::vector<size_t> candidate_tree_children(std::span<const std::optional<size_t>> parents, size_t node, size_t lo,
                                            size_t hi);
// Columns in [start, end) of mask row `row` holding exactly 1, ascending.
std::vector<size_t> ancestor_mask_row_members(const std::vector<std::vector<bool>>& rows, size_t row, size_t start,
                                              size_t end);
std::optional<size_t> find_child_by_token(const CandidateTree& tree, std::span<const size_t> nodes, uint32_t token);
// The tokens of the listed nodes, then the bonus token when there is one.
std::vector<uint32_t> collect_path_tokens(const CandidateTree& tree, std::span<const size_t> nodes,
                                          std::optional<uint32_t> bonus);
// Cuts `values` into rows of `vocabulary`, each checked: finite, and for
// distributions non-negative and summing to 1 within 1e-4. `name` is how
// messages call the tensor ("target logits", "proposal probabilities", ...).
Boxed<std::vector<std::vector<float>>> validate_probability_rows(const std::string& name, std::span<const float> values,
                                                                 size_t vocabulary, bool distributions);

struct TreeVerification {
  std::vector<size_t> accepted;   // node indices, root first
  std::vector<uint32_t> tokens;   // the accepted nodes' tokens, then one more
};

struct TreeVerificationMode {
  enum class Kind : uint8_t { Greedy, Sampling, Threshold };
  Kind kind = Kind::Greedy;
  float threshold = 0;
};

Boxed<TreeVerification> verify_tree_greedy(const CandidateTree& tree, TreeVerificationMode mode,
                                           std::span<const float> anchor_row,
                                           const std::vector<std::vector<float>>& node_rows);

struct SamplingVerificationInput {
  const std::vector<std::vector<float>>* proposal = nullptr;  // nodes + 1 rows
  const std::vector<std::vector<float>>* target = nullptr;    // nodes + 1 rows
  std::vector<size_t> path;                                   // root first
  std::vector<std::pair<float, float>> randoms;               // (acceptance, correction), path + 1 pairs at least
};
Boxed<TreeVerification> verify_tree_sampling(const CandidateTree& tree, const SamplingVerificationInput& input);

}  // namespace corvane::speculative
