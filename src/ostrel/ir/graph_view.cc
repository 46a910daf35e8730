/*
 * Turns a graph into dense arrays and groups chosen nodes into components. Building the view
 * numbers nodes in topological order and values in store order, then lays their edges out in flat
 * arrays that the accessors slice by range. The splitter asks a predicate which nodes to claim and
 * merges claimed neighbours through a union-find that refuses any merge closing a cycle. It then
 * reads the view again to list the values that cross each component's border. Positions, not ids,
 * are used throughout; the graph is needed again to get from an id to its node or value.
 */
#include "ostrel/ir/graph_view.h"

#include <algorithm>
#include <limits>

#include "ostrel/ir/graph.h"
#include "support/internal_error.h"

namespace ostrel::ir {

namespace {

// The largest count whose last position still fits in uint32_t: 4294967296 items have positions 0
// to 4294967295.
constexpr uint64_t kPositionLimit = uint64_t(std::numeric_limits<uint32_t>::max()) + 1;

// The span points into the given edge array, so it is valid only while that array lives and is not
// resized. Equal start and end give an empty span.
template <typename T>
std::span<const T> slice(const std::vector<T>& edges, const std::vector<EdgeRange>& ranges, size_t position,
                         const char* what) {
  if (position >= ranges.size()) throw support::InternalError(what);
  const EdgeRange r = ranges[position];
  // An inverted range must be caught before the subtraction below, which is unsigned and would
  // wrap to a huge length.
  if (r.start > r.end || r.end > edges.size()) throw support::InternalError("edge range outside its array");
  return std::span<const T>(edges.data() + r.start, r.end - r.start);
}

}  // namespace

// A cycle is returned as an error, while an input or output id that is not a live value throws
// InternalError. Callers should therefore have validated the links beforehand.
tl::expected<GraphView, IrError> GraphView::build(const Graph& graph) {
  auto order = graph.topological_order();
  if (!order) return tl::make_unexpected(IrError::CycleDetected{});

  GraphView view;
  view.nodes = std::move(*order);
  view.values.reserve(graph.values.len());
  for (const Value& v : graph.values) view.values.push_back(v.id);
  if (view.nodes.size() > kPositionLimit) throw support::InternalError("node count exceeds u32");
  if (view.values.size() > kPositionLimit) throw support::InternalError("value count exceeds u32");
  const size_t node_count = view.nodes.size();
  const size_t value_count = view.values.size();

  size_t node_slots = 0;
  // Topological order is not id order, so the highest index has to be searched for. With nodes 4
  // and 1 in view order there are 5 slots: slot 4 holds position 0, slot 1 holds position 1, and
  // the rest stay empty.
  for (NodeId id : view.nodes) node_slots = std::max<size_t>(node_slots, size_t(id.index) + 1);
  view.node_index.assign(node_slots, std::nullopt);
  for (size_t p = 0; p < node_count; ++p) view.node_index[view.nodes[p].index] = static_cast<uint32_t>(p);
  // Taking the last value's index as the highest relies on the store iterating in ascending index
  // order.
  const size_t value_slots = value_count == 0 ? 0 : size_t(view.values.back().index) + 1;
  view.value_index.assign(value_slots, std::nullopt);
  for (size_t q = 0; q < value_count; ++q) view.value_index[view.values[q].index] = static_cast<uint32_t>(q);

  auto position_of_value = [&](ValueId id, const char* what) -> uint32_t {
    if (id.index >= view.value_index.size() || !view.value_index[id.index]) throw support::InternalError(what);
    return *view.value_index[id.index];
  };

  // Edges of each node, in view order; count each value's readers.
  std::vector<size_t> consumer_count(value_count, 0);
  view.input_ranges.reserve(node_count);
  view.output_ranges.reserve(node_count);
  for (NodeId id : view.nodes) {
    const Node& node = graph.node(id);
    // Input slots are narrowed to uint32_t when the consumer edges are written.
    if (node.inputs.size() > kPositionLimit) throw support::InternalError("node input count exceeds u32");
    const size_t in_start = view.input_edges.size();
    for (const auto& in : node.inputs) {
      if (!in) {
        // An omitted input keeps its place, so the offset within a node's range equals its input
        // slot.
        view.input_edges.emplace_back(std::nullopt);
        continue;
      }
      const uint32_t q = position_of_value(*in, "validated node input must be a live value");
      view.input_edges.emplace_back(q);
      ++consumer_count[q];
    }
    view.input_ranges.push_back({in_start, view.input_edges.size()});
    const size_t out_start = view.output_edges.size();
    for (ValueId out : node.outputs) {
      view.output_edges.push_back(position_of_value(out, "validated node output must be a live value"));
    }
    view.output_ranges.push_back({out_start, view.output_edges.size()});
  }

  view.consumer_ranges.reserve(value_count);
  size_t running = 0;
  for (size_t q = 0; q < value_count; ++q) {
    // Running sums of the reader counts: counts 2, 0, 1 give the ranges {0, 2}, {2, 2}, {2, 3}.
    view.consumer_ranges.push_back({running, running + consumer_count[q]});
    running += consumer_count[q];
  }

  // Filled in NodeId order (not view order), so each value's readers are
  // ordered by NodeId, then slot.
  view.consumer_edges.resize(running);
  // Write cursor per value. Each one stops at the end of its range because this pass visits the
  // same inputs that were counted above.
  std::vector<size_t> next_free(value_count);
  for (size_t q = 0; q < value_count; ++q) next_free[q] = view.consumer_ranges[q].start;
  for (const Node& node : graph.nodes) {
    if (node.id.index >= view.node_index.size() || !view.node_index[node.id.index]) {
      throw support::InternalError("every live node must have a dense index");
    }
    const uint32_t p = *view.node_index[node.id.index];
    for (size_t k = 0; k < node.inputs.size(); ++k) {
      if (!node.inputs[k]) continue;
      const uint32_t q = position_of_value(*node.inputs[k], "validated node input must be a live value");
      view.consumer_edges[next_free[q]++] = ConsumerEdge{p, static_cast<uint32_t>(k)};
    }
  }

  view.producers.reserve(value_count);
  view.is_initializer.reserve(value_count);
  for (ValueId id : view.values) {
    const Value& v = graph.value(id);
    std::optional<uint32_t> producer;
    // A producer id past the table or in an empty slot yields no producer.
    if (v.producer && v.producer->index < view.node_index.size()) producer = view.node_index[v.producer->index];
    view.producers.push_back(producer);
    view.is_initializer.push_back(graph.initializers.contains(id));
  }
  return view;
}

std::span<const std::optional<uint32_t>> GraphView::node_inputs(size_t position) const {
  return slice(input_edges, input_ranges, position, "node position beyond the view");
}

std::span<const uint32_t> GraphView::node_outputs(size_t position) const {
  return slice(output_edges, output_ranges, position, "node position beyond the view");
}

std::span<const ConsumerEdge> GraphView::value_consumers(size_t position) const {
  return slice(consumer_edges, consumer_ranges, position, "value position beyond the view");
}

const Node& GraphView::node_at(const Graph& graph, size_t position) const {
  if (position >= nodes.size()) throw support::InternalError("node position beyond the view");
  return graph.node(nodes[position]);
}

const Value& GraphView::value_at(const Graph& graph, size_t position) const {
  if (position >= values.size()) throw support::InternalError("value position beyond the view");
  return graph.value(values[position]);
}

// ---- Components ------------------------------------------------------------

namespace {

// The graph of components: one vertex per disjoint set of node positions,
// an edge where a node of one set feeds a node of another. It starts as the
// view's node graph (acyclic) and stays acyclic: a merge is accepted only
// when no path of two or more edges joins the two sets. Each root carries a
// rank of a topological order of the vertices, repaired locally after every
// merge, which bounds the path search to the ranks between the two sets.
class ComponentGraph {
 public:
  // Needs a view in topological order, since positions serve as the first ranks. Several edges
  // between the same two nodes collapse into one, and pred_ is derived from the cleaned lists, so
  // it has no duplicates either.
  explicit ComponentGraph(const GraphView& view) {
    const size_t n = view.nodes.size();
    parent_.resize(n);
    size_.assign(n, 1);
    rank_.resize(n);
    succ_.resize(n);
    pred_.resize(n);
    mark_.assign(n, 0);
    for (uint32_t p = 0; p < n; ++p) {
      parent_[p] = p;
      rank_[p] = p;  // view order is topological
      for (uint32_t q : view.node_outputs(p)) {
        for (const ConsumerEdge& e : view.value_consumers(q)) {
          if (e.node != p) succ_[p].push_back(e.node);
        }
      }
      std::sort(succ_[p].begin(), succ_[p].end());
      succ_[p].erase(std::unique(succ_[p].begin(), succ_[p].end()), succ_[p].end());
      for (uint32_t h : succ_[p]) {
        if (h >= n) throw support::InternalError("edge target is a vertex");
        pred_[h].push_back(p);
      }
    }
  }

  // Path halving: each visited entry is pointed at its grandparent, so lookups also write. With
  // the chain 3, 2, 1, 0, find(3) links 3 to 1, moves there, then reaches root 0.
  uint32_t find(uint32_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  // Merges the sets of a and b unless that would close a cycle.
  void try_merge(uint32_t a, uint32_t b) {
    // Neighbour lists and ranks are kept current for roots only, so everything below works on
    // roots.
    uint32_t x = find(a);
    uint32_t y = find(b);
    if (x == y) return;
    if (rank_[x] > rank_[y]) std::swap(x, y);
    // Only y can be reached from x (ranks are topological). Look for a path
    // x -> v -> ... -> y through some other vertex; every vertex on it lies
    // strictly between the two ranks.
    forward_.clear();
    const uint32_t stamp = next_stamp();
    stack_.clear();
    for (uint32_t s : succ_[x]) {
      // The direct edge to y is left out because it merely becomes internal to the merged set. A
      // vertex ranked above y cannot lead to y and is not followed.
      if (s != y && rank_[s] < rank_[y] && mark_[s] != stamp) {
        mark_[s] = stamp;
        stack_.push_back(s);
      }
    }
    while (!stack_.empty()) {
      const uint32_t v = stack_.back();
      stack_.pop_back();
      forward_.push_back(v);
      for (uint32_t s : succ_[v]) {
        // Nothing but scratch data and marks has changed at this point, so a refusal leaves the
        // components intact. With edges 0 to 1, 1 to 2 and 0 to 2, merging 0 and 2 is refused
        // because vertex 1 would both follow and precede the set.
        if (s == y) return;  // refused: the merged set would lie on a cycle
        if (rank_[s] < rank_[y] && mark_[s] != stamp) {
          mark_[s] = stamp;
          stack_.push_back(s);
        }
      }
    }
    // Vertices between the ranks that reach y must come before the merged
    // vertex; those reached from x after it. The two groups are disjoint.
    backward_.clear();
    const uint32_t back_stamp = next_stamp();
    // The stack is empty here, as the forward search ran to its end.
    for (uint32_t s : pred_[y]) {
      if (s != x && rank_[s] > rank_[x] && mark_[s] != back_stamp) {
        mark_[s] = back_stamp;
        stack_.push_back(s);
      }
    }
    while (!stack_.empty()) {
      const uint32_t v = stack_.back();
      stack_.pop_back();
      backward_.push_back(v);
      for (uint32_t s : pred_[v]) {
        if (s != x && rank_[s] > rank_[x] && mark_[s] != back_stamp) {
          mark_[s] = back_stamp;
          stack_.push_back(s);
        }
      }
    }
    auto by_rank = [this](uint32_t l, uint32_t r) { return rank_[l] < rank_[r]; };
    // Sorting by the old ranks keeps the relative order within each group, so this and the filling
    // of the pool must come before any rank is overwritten.
    std::sort(backward_.begin(), backward_.end(), by_rank);
    std::sort(forward_.begin(), forward_.end(), by_rank);
    pool_.clear();
    pool_.push_back(rank_[x]);
    pool_.push_back(rank_[y]);
    for (uint32_t v : backward_) pool_.push_back(rank_[v]);
    for (uint32_t v : forward_) pool_.push_back(rank_[v]);
    std::sort(pool_.begin(), pool_.end());
    size_t slot = 0;
    // Only ranks already held by these vertices are handed out again, so the others keep theirs.
    // If x, b, f, y have ranks 1, 2, 3, 4, where b reaches y and x reaches f, then b gets 1, the
    // merged vertex 2 and f 3. Rank 4 falls out of use, which leaves a harmless gap.
    for (uint32_t v : backward_) rank_[v] = pool_[slot++];
    const uint32_t merged_rank = pool_[slot++];
    for (uint32_t v : forward_) rank_[v] = pool_[slot++];

    unite(x, y, merged_rank);
  }

 private:
  // A new stamp makes all earlier marks stale without clearing the array. On wrap-around the marks
  // are reset and 0 is skipped, because 0 means never marked.
  uint32_t next_stamp() {
    if (++stamp_ == 0) {
      std::fill(mark_.begin(), mark_.end(), 0);
      stamp_ = 1;
    }
    return stamp_;
  }

  // The smaller set goes under the larger; on a tie the smaller position
  // stays root.
  void unite(uint32_t x, uint32_t y, uint32_t merged_rank) {
    uint32_t root = x, gone = y;
    if (size_[y] > size_[x] || (size_[y] == size_[x] && y < x)) std::swap(root, gone);
    parent_[gone] = root;
    size_[root] += size_[gone];
    rank_[root] = merged_rank;

    // Neighbours are rewritten while the lists of the vanishing vertex are still intact. The
    // root's own lists are cleaned in absorb.
    for (uint32_t s : succ_[gone]) {
      if (s != root) redirect(pred_[s], gone, root);
    }
    for (uint32_t t : pred_[gone]) {
      if (t != root) redirect(succ_[t], gone, root);
    }
    absorb(succ_[root], succ_[gone], root, gone);
    absorb(pred_[root], pred_[gone], root, gone);
    // Swapping with an empty vector releases the memory, which clear() would not do.
    std::vector<uint32_t>().swap(succ_[gone]);
    std::vector<uint32_t>().swap(pred_[gone]);
  }

  // Replaces `from` by `to` in a neighbour list, keeping entries unique.
  static void redirect(std::vector<uint32_t>& list, uint32_t from, uint32_t to) {
    bool has_to = false;
    size_t from_at = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == to) has_to = true;
      if (list[i] == from) from_at = i;
    }
    if (from_at == list.size()) return;
    if (has_to) {
      // Order is not kept: replacing 3 by 5 in {3, 7, 5} gives {5, 7}.
      list[from_at] = list.back();
      list.pop_back();
    } else {
      list[from_at] = to;
    }
  }

  // Union of two neighbour lists without the merged pair itself.
  static void absorb(std::vector<uint32_t>& into, const std::vector<uint32_t>& from, uint32_t root, uint32_t gone) {
    into.insert(into.end(), from.begin(), from.end());
    // Either list may name the other vertex of the pair; left in, it would become a self-edge of
    // the merged one.
    std::erase_if(into, [&](uint32_t v) { return v == root || v == gone; });
    std::sort(into.begin(), into.end());
    into.erase(std::unique(into.begin(), into.end()), into.end());
  }

  std::vector<uint32_t> parent_;
  std::vector<uint32_t> size_;
  // Distinct among roots, and lower at the tail of an edge than at its head.
  std::vector<uint32_t> rank_;
  std::vector<std::vector<uint32_t>> succ_;
  std::vector<std::vector<uint32_t>> pred_;
  std::vector<uint32_t> mark_;
  uint32_t stamp_ = 0;
  // Scratch buffers of try_merge, kept as members to reuse their capacity.
  std::vector<uint32_t> stack_, forward_, backward_, pool_;
};

constexpr uint32_t kNoComponent = std::numeric_limits<uint32_t>::max();

}  // namespace

// Components come out in order of their smallest position, and the nodes inside each in
// topological order. Merging is greedy, so which nodes end up together can depend on the order in
// which edges are visited.
std::vector<GraphComponent> GraphView::split_components(const Graph& graph, const GraphView& view,
                                                        const ClaimPredicate& claim) {
  const size_t n = view.nodes.size();
  if (n > kPositionLimit) throw support::InternalError("node count exceeds u32");
  std::vector<bool> claimed(n, false);
  bool any = false;
  for (size_t p = 0; p < n; ++p) {
    // A node whose opset cannot be resolved is offered to the predicate with opset 0.
    const uint64_t opset = graph.node_opset(view.nodes[p]).value_or(0);
    claimed[p] = claim(graph, view, static_cast<uint32_t>(p), opset);
    any = any || claimed[p];
  }
  if (!any) return {};

  ComponentGraph components(view);
  for (uint32_t p = 0; p < n; ++p) {
    if (!claimed[p]) continue;
    for (uint32_t q : view.node_outputs(p)) {
      for (const ConsumerEdge& e : view.value_consumers(q)) {
        // Only a direct edge between claimed nodes starts a merge; two that merely share an input
        // are not joined for that reason.
        if (claimed[e.node] && components.find(p) != components.find(e.node)) components.try_merge(p, e.node);
      }
    }
  }

  // Group by root, in order of each group's smallest position.
  std::vector<uint32_t> component_of_root(n, kNoComponent);
  std::vector<uint32_t> component_of(n, kNoComponent);
  std::vector<std::vector<uint32_t>> members;
  for (uint32_t p = 0; p < n; ++p) {
    if (!claimed[p]) continue;
    const uint32_t root = components.find(p);
    if (component_of_root[root] == kNoComponent) {
      component_of_root[root] = static_cast<uint32_t>(members.size());
      members.emplace_back();
    }
    component_of[p] = component_of_root[root];
    members[component_of[p]].push_back(p);
  }

  std::vector<GraphComponent> out(members.size());
  // Holding the number of the last component that listed a value removes duplicates within a
  // component without a reset between components.
  std::vector<uint32_t> listed_in(view.values.size(), kNoComponent);
  std::vector<uint32_t> listed_out(view.values.size(), kNoComponent);
  for (uint32_t k = 0; k < members.size(); ++k) {
    GraphComponent& c = out[k];
    for (uint32_t p : members[k]) {
      c.node_ids.push_back(view.nodes[p]);
      for (const auto& in : view.node_inputs(p)) {
        if (!in) continue;
        const auto& producer = view.producers[*in];
        // Values without a producer, such as initializers, pass this test and are listed as
        // inputs.
        if (producer && component_of[*producer] == k) continue;
        if (listed_in[*in] == k) continue;
        listed_in[*in] = k;
        c.input_ids.push_back(view.values[*in]);
      }
    }
    for (uint32_t p : members[k]) {
      for (uint32_t q : view.node_outputs(p)) {
        if (listed_out[q] == k) continue;
        const auto readers = view.value_consumers(q);
        const bool read_outside = std::any_of(readers.begin(), readers.end(), [&](const ConsumerEdge& e) {
          // Unclaimed readers carry kNoComponent, which differs from k, so they count as outside.
          return component_of[e.node] != k;
        });
        // A graph output is listed even if all its readers are inside; other values without an
        // outside reader stay internal.
        if (read_outside || view.value_at(graph, q).is_graph_output) {
          listed_out[q] = k;
          c.output_ids.push_back(view.values[q]);
        }
      }
    }
  }
  return out;
}

}  // namespace ostrel::ir
