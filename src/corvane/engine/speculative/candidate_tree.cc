/*
 * Builds trees of proposed tokens from parent lists or ancestor masks, then checks them against
 * target rows to decide which nodes are accepted and which tokens are emitted. Both input forms
 * end in from_parents, which makes each parent precede its child; the upward and downward walks
 * rely on that order to finish. Greedy verification follows the target's best token from the roots
 * down, while sampling verification follows one given path with a pair of random numbers per step.
 * Both return the accepted nodes and their tokens, followed by one more token chosen at the
 * stopping point. Bad input comes back as a boxed error, whereas index ranges outside the tree or
 * mask throw InternalError.
 */
#include "corvane/engine/speculative/candidate_tree.h"

#include "corvane/engine/speculative/sampling_verification.h"

#include <cmath>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "support/internal_error.h"

namespace corvane::speculative {

namespace {

// The result converts to any Boxed<T>, so functions with different return types can share it.
template <typename... Args>
tl::unexpected<decode::BoxedError> failf(fmt::format_string<Args...> text, Args&&... args) {
  return decode::boxed(fmt::format(text, std::forward<Args>(args)...));
}

// Left to right, keeping the first maximum; a value unordered with the best
// (NaN on either side) replaces it.
size_t argmax_first(std::span<const float> row) {
  size_t best = 0;
  // The negated comparison gives both rules: {1, 3, 3} stays at index 1, while {2, NaN, 1} moves
  // to the NaN and then to index 2. An empty row would also yield 0, so callers must rule it out
  // first.
  for (size_t i = 1; i < row.size(); ++i)
    if (!(row[i] <= row[best])) best = i;
  return best;
}

}  // namespace

Boxed<CandidateTree> CandidateTree::from_parents(std::vector<uint32_t> tokens,
                                                 std::vector<std::optional<size_t>> parents) {
  if (tokens.size() != parents.size())
    return failf(
        "candidate-tree token count {} does not match parent topology count {}; the proposer must emit one parent "
        "entry per candidate token",
        tokens.size(), parents.size());
  CandidateTree tree;
  tree.nodes_.reserve(tokens.size());
  for (size_t k = 0; k < tokens.size(); ++k) {
    CandidateNode node{tokens[k], parents[k], 0};
    if (parents[k]) {
      // This one test rejects self-parents, forward references, cycles and indices past the end.
      // It also guarantees that the parent's node is already stored when its depth is read.
      // Parents {none, 0, 0, 1} give depths 0, 1, 1, 2.
      if (*parents[k] >= k)
        return failf("candidate-tree parent index {} for node {} is not a preceding candidate; emit nodes in "
                     "parent-before-child order",
                     *parents[k], k);
      node.depth = tree.nodes_[*parents[k]].depth + 1;
    }
    tree.nodes_.push_back(node);
  }
  return tree;
}

// Row i marks node i itself and every node on its path from the root. With parents {none, 0, 0},
// row 2 is 1 0 1: the sibling at 1 stays unmarked.
std::vector<std::vector<bool>> CandidateTree::ancestor_mask() const {
  const size_t n = nodes_.size();
  std::vector<std::vector<bool>> mask(n, std::vector<bool>(n, false));
  for (size_t i = 0; i < n; ++i) {
    mask[i][i] = true;
    for (size_t a : ancestors(i)) mask[i][a] = true;
  }
  return mask;
}

std::vector<size_t> CandidateTree::ancestors(size_t node) const {
  std::vector<size_t> chain;
  // Collects from the nearest ancestor upward, and the return reverses the chain so that the root
  // comes first. The node itself is not included, and a root gives an empty list.
  for (auto p = nodes_.at(node).parent; p; p = nodes_.at(*p).parent) chain.push_back(*p);
  return {chain.rbegin(), chain.rend()};
}

std::vector<uint64_t> CandidateTree::depths() const {
  std::vector<uint64_t> out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) out.push_back(n.depth);
  return out;
}

std::vector<std::optional<size_t>> CandidateTree::parents() const {
  std::vector<std::optional<size_t>> out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) out.push_back(n.parent);
  return out;
}

Boxed<std::vector<std::optional<size_t>>> parent_from_version1(std::span<const int64_t> values) {
  std::vector<std::optional<size_t>> out;
  out.reserve(values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    const int64_t v = values[k];
    // Only values below -1 are refused here. Whether an index really precedes its node is left to
    // from_parents, which knows the position.
    if (v < -1)
      return failf("candidate-tree parent at node {} is {}; version 1 uses -1 for roots and non-negative preceding "
                   "indices",
                   k, v);
    out.push_back(v == -1 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(v)));
  }
  return out;
}

Boxed<std::vector<uint32_t>> token_from_value(std::span<const int64_t> values) {
  std::vector<uint32_t> out;
  out.reserve(values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    // The range must be tested before the cast, which would otherwise wrap: 4294967296 would
    // become token 0.
    if (values[k] < 0 || values[k] > static_cast<int64_t>(UINT32_MAX))
      return failf("candidate-tree token at flattened node {} is {}, outside the non-negative u32 token domain", k,
                   values[k]);
    out.push_back(static_cast<uint32_t>(values[k]));
  }
  return out;
}

// Recovers the parent list from a mask in three stages: check the shape, self edges and order;
// take each row's nearest ancestor as parent; then rebuild the mask and compare. The row and
// column counts are checked first because the later steps index without bounds checks.
Boxed<CandidateTree> validate_ancestor_mask(std::vector<uint32_t> tokens, const std::vector<std::vector<bool>>& rows) {
  const size_t n = tokens.size();
  if (rows.size() != n) return failf("candidate-tree ancestor mask has {} rows for {} candidate tokens", rows.size(), n);
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].size() != n)
      return failf("candidate-tree ancestor mask row {} has {} columns for {} candidate tokens", i, rows[i].size(), n);
    if (!rows[i][i]) return failf("candidate-tree ancestor mask row {} must include its self edge", i);
    for (size_t j = i + 1; j < n; ++j)
      if (rows[i][j])
        return failf("candidate-tree ancestor mask makes later node {} an ancestor of node {}; emit a parent-before-child "
                     "topology",
                     j, i);
  }
  std::vector<std::optional<size_t>> parents(n);
  for (size_t i = 0; i < n; ++i) {
    // The range stops before i, which leaves out the self edge. Members come in ascending order
    // and a parent always has a higher index than its own ancestors, so the last one is the only
    // possible parent.
    const std::vector<size_t> marked = ancestor_mask_row_members(rows, i, 0, i);
    if (marked.empty()) continue;
    const size_t parent = marked.back();
    // Every other marked node must also be an ancestor of the parent. If row 2 marks 0 and 1 but
    // row 1 does not mark 0, then 0 and 1 lie on separate branches and no single parent fits.
    for (size_t a : marked)
      if (a != parent && !rows[parent][a])
        return failf("candidate-tree ancestor mask row {} contains ancestors {} and {} that are not on one root-to-node "
                     "path",
                     i, a, parent);
    parents[i] = parent;
  }
  auto tree = CandidateTree::from_parents(std::move(tokens), std::move(parents));
  if (!tree) return tree;
  // The loop above finds extra ancestors but not absent ones. If row 1 marks 0 and row 2 marks
  // only 1, it passes, yet the rebuilt row 2 also marks 0, so the comparison fails.
  if (tree->ancestor_mask() != rows)
    return decode::boxed(
        "candidate-tree ancestor mask does not exactly encode the declared parent topology; emit either one "
        "unambiguous parent vector or a transitive ancestor mask");
  return tree;
}

std::vector<size_t> candidate_tree_roots(std::span<const std::optional<size_t>> parents, size_t start, size_t end) {
  std::vector<size_t> out;
  for (size_t i = start; i < end; ++i) {
    // The bound is tested per visited index, so an empty range never throws.
    if (i >= parents.size()) throw support::InternalError("candidate-tree root scan beyond the tree");
    if (!parents[i]) out.push_back(i);
  }
  return out;
}

std::vector<size_t> candidate_tree_children(std::span<const std::optional<size_t>> parents, size_t node, size_t lo,
                                            size_t hi) {
  std::vector<size_t> out;
  for (size_t j = lo; j < hi; ++j) {
    if (j >= parents.size()) throw support::InternalError("candidate-tree child scan beyond the tree");
    // A root has no parent value and so never equals a node index. Children come out in ascending
    // order.
    if (parents[j] == node) out.push_back(j);
  }
  return out;
}

std::vector<size_t> ancestor_mask_row_members(const std::vector<std::vector<bool>>& rows, size_t row, size_t start,
                                              size_t end) {
  // Checked up front, so unlike the parent scans an end beyond the row throws even when start
  // leaves nothing to visit.
  if (row >= rows.size() || end > rows[row].size()) throw support::InternalError("ancestor mask scan beyond the mask");
  std::vector<size_t> out;
  for (size_t j = start; j < end; ++j)
    if (rows[row][j]) out.push_back(j);
  return out;
}

// When siblings carry the same token, the first in the given order wins and the others are not
// tried. The indices must belong to the tree.
std::optional<size_t> find_child_by_token(const CandidateTree& tree, std::span<const size_t> nodes, uint32_t token) {
  for (size_t n : nodes)
    if (tree.nodes()[n].token == token) return n;
  return std::nullopt;
}

std::vector<uint32_t> collect_path_tokens(const CandidateTree& tree, std::span<const size_t> nodes,
                                          std::optional<uint32_t> bonus) {
  std::vector<uint32_t> out;
  out.reserve(nodes.size() + 1);
  for (size_t n : nodes) out.push_back(tree.nodes().at(n).token);
  if (bonus) out.push_back(*bonus);
  return out;
}

Boxed<std::vector<std::vector<float>>> validate_probability_rows(const std::string& name, std::span<const float> values,
                                                                 size_t vocabulary, bool distributions) {
  std::vector<std::vector<float>> rows;
  // Without this return a width of 0 would satisfy the loop condition forever.
  if (vocabulary == 0) return rows;
  // Row r covers values r * vocabulary up to (r + 1) * vocabulary, and only whole rows are
  // visited. With a width of 3, six values give two rows.
  for (size_t r = 0; (r + 1) * vocabulary <= values.size(); ++r) {
    auto row = values.subspan(r * vocabulary, vocabulary);
    for (float v : row)
      if (!std::isfinite(v)) return failf("candidate-tree {} row {} contains a non-finite value", name, r);
    // Every value is finite here, so a value fault is a negative one.
    if (const auto fault = distributions ? distribution_fault(row) : std::nullopt) {
      if (fault->kind == DistributionFault::Kind::Value)
        return failf("candidate-tree {} row {} contains a negative probability", name, r);
      return failf("candidate-tree {} row {} sums to {}, expected 1", name, r, fault->value);
    }
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

// Each round takes the best token of the current row and looks for it among the children of the
// last accepted node. If the anchor row favours 7 and a root holds 7, that root is accepted; if
// its row then favours 9 and no child holds 9, the tokens are 7, 9.
Boxed<TreeVerification> verify_tree_greedy(const CandidateTree& tree, TreeVerificationMode mode,
                                           std::span<const float> anchor_row,
                                           const std::vector<std::vector<float>>& node_rows) {
  if (node_rows.size() != tree.size()) throw support::InternalError("greedy tree verification needs one row per node");
  const auto parents = tree.parents();
  std::vector<size_t> frontier = candidate_tree_roots(parents, 0, tree.size());
  std::span<const float> row = anchor_row;
  TreeVerification out;
  while (true) {
    if (row.empty()) return decode::boxed("target logits were empty");
    const size_t best = argmax_first(row);
    if (best > UINT32_MAX) return decode::boxed("token id exceeds u32");
    const auto token = static_cast<uint32_t>(best);
    bool accept = true;
    // Argmax says nothing about sampled acceptance, so this mode is refused in the first round,
    // before any node is accepted.
    if (mode.kind == TreeVerificationMode::Kind::Sampling)
      return decode::boxed(
          "sampling verification requires declared proposal and target probability distributions; call "
          "verify_tree_sampling instead of accepting argmax logits");
    if (mode.kind == TreeVerificationMode::Kind::Threshold) {
      // Subtracting the largest logit keeps exp from overflowing, as the top entry becomes exp(0)
      // = 1. For {0, 0} the sum is 2 and the probability 0.5, which a threshold of 0.5 accepts. A
      // NaN in the row makes the sum and the probability NaN, and the comparison then rejects.
      float m = -INFINITY;
      for (float x : row)
        if (!std::isnan(x)) m = std::fmax(m, x);
      float s = 0.0f;
      for (float x : row) s += std::exp(x - m);
      const float prob = s == 0.0f ? 0.0f : std::exp(row[best] - m) / s;
      accept = prob >= mode.threshold;
    }
    auto child = find_child_by_token(tree, frontier, token);
    // The target's token is emitted even when it matches no child or falls below the threshold, so
    // a successful call returns at least one token. Below a leaf the frontier is empty, and the
    // walk also ends here.
    if (!child || !accept) {
      out.tokens = collect_path_tokens(tree, out.accepted, token);
      return out;
    }
    out.accepted.push_back(*child);
    frontier = candidate_tree_children(parents, *child, 0, tree.size());
    // The next decision uses the row that belongs to the node just accepted.
    row = node_rows[*child];
  }
}

// Row 0 belongs to the anchor and row v + 1 to node v, hence n + 1 rows on each side. A path of
// length L needs L + 1 random pairs, the last kept for the bonus draw.
Boxed<TreeVerification> verify_tree_sampling(const CandidateTree& tree, const SamplingVerificationInput& input) {
  const auto& q_rows = *input.proposal;
  const auto& p_rows = *input.target;
  const size_t n = tree.size();
  const size_t length = input.path.size();
  if (q_rows.size() != n + 1)
    return failf("candidate-tree sampling requires one proposal probability row for the anchor and every candidate node; "
                 "got {} rows for {} nodes",
                 q_rows.size(), n);
  if (p_rows.size() != q_rows.size())
    return failf("candidate-tree sampling requires one target probability row for the anchor and every candidate node; "
                 "got {} rows for {} nodes",
                 p_rows.size(), n);
  if (input.randoms.size() < length + 1)
    return failf("candidate-tree sampling needs one random pair per proposed node plus one bonus draw; got {} pairs for "
                 "a {}-node path",
                 input.randoms.size(), length);
  TreeVerification out;
  // Path nodes are checked as they are reached, so entries after a rejected position are not
  // examined.
  for (size_t i = 0; i < length; ++i) {
    const size_t v = input.path[i];
    if (v >= n) return failf(failure_text::kCandidateTreeProposedPathPositionReferences, i, v);
    const CandidateNode& node = tree.nodes()[v];
    if (i == 0 && node.parent) return failf("candidate-tree proposed path starts at node {}, which is not a root", v);
    // A root in the middle of the path has no parent value, which compares unequal to any index,
    // so it is refused as well.
    if (i > 0 && node.parent != input.path[i - 1])
      return failf("candidate-tree proposed path node {} is not a child of preceding node {}", v, input.path[i - 1]);
    // A node is judged by the rows of its predecessor. For path {0, 2}, node 0 uses row 0 and node
    // 2 uses row 1.
    const size_t r = i == 0 ? 0 : input.path[i - 1] + 1;
    const auto [a, c] = input.randoms[i];
    auto correction = verify_sampled_position(i, v, node.token, q_rows[r], p_rows[r], VariatePair{a, c});
    if (!correction) return tl::unexpected(correction.error());
    // No correction means the proposed token was accepted. A correction replaces the rejected
    // token and ends the output, so no bonus is drawn.
    if (!*correction) {
      out.accepted.push_back(v);
      continue;
    }
    out.tokens = collect_path_tokens(tree, out.accepted, **correction);
    return out;
  }
  // Reached only when the whole path was accepted. Path {0, 2} draws its bonus from target row 3,
  // and an empty path draws from the anchor row and emits just that token.
  const size_t bonus_row = length == 0 ? 0 : input.path.back() + 1;
  const auto [a, c] = input.randoms[length];
  auto bonus = draw_bonus_token(length, p_rows[bonus_row], VariatePair{a, c});
  if (!bonus) return tl::unexpected(bonus.error());
  out.tokens = collect_path_tokens(tree, out.accepted, *bonus);
  return out;
}

}  // namespace corvane::speculative
