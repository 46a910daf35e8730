// Contraction trees of multi-operand Einsum nodes: candidate enumeration
// (exhaustive for few inputs, greedy beyond), lowering of a tree into view
// and GEMM steps with a temporary-slot schedule, and the cost model that
// ranks the candidates at plan time and again with concrete extents.
#include <algorithm>
#include <mutex>
#include <set>

#include "ostrel/ir/einsum.h"
#include "support/internal_error.h"

namespace ostrel::ir {

using u128 = unsigned __int128;

// Two unknown values tie, which lets the caller move on to its next criterion; a known value
// always sorts before an unknown one.
int compare_cost_values(const CostValue& a, const CostValue& b) {
  if (a.known != b.known) return a.known ? -1 : 1;
  if (!a.known) return 0;
  return a.value < b.value ? -1 : a.value > b.value ? 1 : 0;
}

// Compares field by field in this order, so a gain in a later field cannot make up for a loss in
// an earlier one. Slots have another type and are compared last.
int compare_contraction_costs(const ContractionCost& a, const ContractionCost& b) {
  const u128 x[] = {a.work, a.scalar_work, a.temporary_elements, a.temporary_bytes, a.peak_live_bytes,
                    a.temporary_traffic_bytes, a.copy_traffic_bytes, a.broadcast_elements};
  const u128 y[] = {b.work, b.scalar_work, b.temporary_elements, b.temporary_bytes, b.peak_live_bytes,
                    b.temporary_traffic_bytes, b.copy_traffic_bytes, b.broadcast_elements};
  for (int i = 0; i < 8; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return a.slots < b.slots ? -1 : a.slots > b.slots ? 1 : 0;
}

namespace {

using NodePtr = std::shared_ptr<const ContractionNode>;

// Names the quantity that overflowed or the axis that could not be lowered. The text ends up as
// the candidate's error, so one failing tree does not stop the others.
struct Fail {
  std::string what;
};

// Checked arithmetic on CostValues; unknown is sticky.
struct Acc {
  static std::optional<CostValue> add(CostValue a, CostValue b) {
    if (!a.known || !b.known) return CostValue::unknown();
    u128 r;
    if (__builtin_add_overflow(a.value, b.value, &r)) return std::nullopt;
    return CostValue::of(r);
  }
  // A known zero wins over an unknown factor, so an empty operand counts as zero even beside
  // symbolic extents. An empty result means that 128 bits overflowed, which is distinct from an
  // unknown value.
  static std::optional<CostValue> mul(CostValue a, CostValue b) {
    if ((a.known && a.value == 0) || (b.known && b.value == 0)) return CostValue::of(0);
    if (!a.known || !b.known) return CostValue::unknown();
    u128 r;
    if (__builtin_mul_overflow(a.value, b.value, &r)) return std::nullopt;
    return CostValue::of(r);
  }
};

// Context shared by lowering and search: extents and occurrences per axis.
struct SearchContext {
  // The number of inputs. Value ids below it name inputs, and the ids of step outputs start at it.
  size_t n = 0;
  std::vector<EinsumAxis> axis_list;
  // The extent of an axis over the whole equation. An input that broadcasts keeps its own extent
  // in input_axes, for example 1 where this map holds 5.
  std::map<EinsumAxis, Dim> extents;
  // A set of inputs for each axis, so a label repeated within one input counts once.
  std::map<EinsumAxis, std::set<size_t>> occurs;
  std::set<EinsumAxis> summed;
  std::vector<EinsumAxis> output_axes;
  // Per input: its unique axes with this run's extents, and diagonal flag.
  std::vector<std::vector<std::pair<EinsumAxis, Dim>>> input_axes;
  // True for an input with a repeated label, which has to be copied before a GEMM can read it.
  std::vector<bool> input_diagonal;
};

tl::expected<CostValue, Fail> product(const std::vector<std::pair<EinsumAxis, Dim>>& axes) {
  // Zeros are looked for first, so that neither an unknown extent nor an overflow earlier in the
  // list can hide an empty tensor. An empty list gives 1.
  for (const auto& [a, d] : axes)
    if (d.static_extent() == 0u) return CostValue::of(0);
  u128 p = 1;
  for (const auto& [a, d] : axes) {
    auto e = d.static_extent();
    if (!e) return CostValue::unknown();
    if (__builtin_mul_overflow(p, static_cast<u128>(*e), &p)) return tl::unexpected(Fail{"extent product"});
  }
  return CostValue::of(p);
}

// Takes the extents of the whole equation, so a broadcast axis gets its full size. The axes must
// be in the context, as the lookup throws otherwise.
std::vector<std::pair<EinsumAxis, Dim>> with_extents(const SearchContext& c, const std::vector<EinsumAxis>& axes) {
  std::vector<std::pair<EinsumAxis, Dim>> out;
  for (const auto& a : axes) out.emplace_back(a, c.extents.at(a));
  return out;
}

// An entry of the lowering stack: an input, or the output of a view or GEMM step.
struct Value {
  size_t id = 0;
  std::vector<std::pair<EinsumAxis, Dim>> axes;
  CostValue elements;
  // The inputs below this value in ascending order, which the set union and the binary searches
  // rely on.
  std::vector<size_t> operands;
  std::optional<size_t> input;
  // Set for inputs only; the output of a step starts without it, since no label repeats there.
  bool has_diagonal = false;
  bool has(const EinsumAxis& a) const {
    return std::any_of(axes.begin(), axes.end(), [&](const auto& p) { return p.first == a; });
  }
  std::vector<EinsumAxis> keys() const {
    std::vector<EinsumAxis> k;
    for (const auto& p : axes) k.push_back(p.first);
    return k;
  }
};

struct Lowered {
  std::vector<ContractionStep> steps;
  Value root;
  std::vector<Value> values;  // every step output, by emission order
};

// Walks the tree in post-order with an explicit stack. A leaf pushes its value, preceded by a view
// step if it has axes to sum alone, and an inner node pops two values and emits one GEMM step.
// Output ids rise in the order in which the steps are emitted. An overflowing extent product fails
// the whole tree.
tl::expected<Lowered, Fail> lower(const ContractionNode& root, const SearchContext& c) {
  Lowered out;
  size_t next_id = c.n;
  // The flag records whether the children of the node have been queued already.
  std::vector<std::pair<const ContractionNode*, bool>> work{{&root, false}};
  std::vector<Value> stack;
  auto inside = [](const std::vector<size_t>& ops, size_t i) { return std::binary_search(ops.begin(), ops.end(), i); };
  while (!work.empty()) {
    auto& [node, expanded] = work.back();
    if (!node->leaf && !expanded) {
      // The flag is set and the children are read before the pushes below, because growing the
      // vector may invalidate the references into it.
      expanded = true;
      const ContractionNode* l = node->left.get();
      const ContractionNode* r = node->right.get();
      // The right child is pushed first so that the left one is lowered first. The left value then
      // lies below the right one on the value stack, and the pops further down expect that order.
      work.push_back({r, false});
      work.push_back({l, false});
      continue;
    }
    // Copies the pointer, as the reference ends with the pop.
    const ContractionNode* cur = node;
    work.pop_back();
    if (cur->leaf) {
      size_t i = *cur->leaf;
      Value v;
      v.id = i;
      v.axes = c.input_axes.at(i);
      auto e = product(v.axes);
      if (!e) return tl::unexpected(e.error());
      v.elements = *e;
      v.operands = {i};
      v.input = i;
      v.has_diagonal = c.input_diagonal[i];
      std::vector<EinsumAxis> reduced, retained;
      for (const auto& [a, d] : v.axes) {
        const auto& occ = c.occurs.at(a);
        // An axis that is summed and occurs in this input alone can be reduced before any GEMM. In
        // "ij,jk->i" this takes k out of input 1, while j stays because input 0 has it too.
        if (c.summed.contains(a) && occ.size() == 1 && *occ.begin() == i)
          reduced.push_back(a);
        else
          retained.push_back(a);
      }
      // With nothing to reduce, the input itself goes on the stack under its own index and no step
      // is emitted.
      if (reduced.empty()) {
        stack.push_back(std::move(v));
        continue;
      }
      ContractionStep s;
      s.view.input = i;
      s.view.input_elements = v.elements;
      std::vector<std::pair<EinsumAxis, Dim>> ret, red;
      // Splitting in the input's own axis order keeps the retained axes in storage order, which
      // the later copy check looks at.
      for (const auto& p : v.axes) (std::find(reduced.begin(), reduced.end(), p.first) != reduced.end() ? red : ret).push_back(p);
      auto re = product(ret), rd = product(red);
      if (!re) return tl::unexpected(re.error());
      if (!rd) return tl::unexpected(rd.error());
      s.view.retained_elements = *re;
      s.view.reduced_extent = *rd;
      s.view.reduced_axes = reduced;
      s.view.input_axes = v.keys();
      s.view.retained_axes = retained;
      s.view.output = next_id++;
      Value o;
      o.id = s.view.output;
      o.axes = ret;
      o.elements = *re;
      o.operands = {i};
      out.steps.push_back(std::move(s));
      out.values.push_back(o);
      stack.push_back(std::move(o));
      continue;
    }
    support::check_invariant(!stack.empty(), "iterative post-order lowering produced the right child");
    Value rv = std::move(stack.back());
    stack.pop_back();
    support::check_invariant(!stack.empty(), "iterative post-order lowering produced the left child");
    Value lv = std::move(stack.back());
    stack.pop_back();
    std::vector<size_t> ops;
    std::set_union(lv.operands.begin(), lv.operands.end(), rv.operands.begin(), rv.operands.end(),
                   std::back_inserter(ops));
    // An axis may be summed at this node once all inputs that carry it lie below it; summing
    // earlier would drop a factor still to come.
    auto all_inside = [&](const EinsumAxis& a) {
      for (size_t i : c.occurs.at(a))
        if (!inside(ops, i)) return false;
      return true;
    };
    GemmStep g;
    g.output = next_id++;
    std::set<EinsumAxis> carried;
    for (const auto& p : lv.axes) carried.insert(p.first);
    for (const auto& p : rv.axes) carried.insert(p.first);
    std::set<EinsumAxis> contracted;
    for (const auto& a : carried) {
      if (c.summed.contains(a) && all_inside(a)) {
        // A GEMM sums over axes that both operands have, so an axis found on one side only makes
        // the tree fail.
        if (!lv.has(a) || !rv.has(a)) return tl::unexpected(Fail{"summed axis carried by one side: " + einsum_axis_text(a)});
        contracted.insert(a);
      }
    }
    // The node that covers all the inputs must deliver the node's output order; inner nodes are
    // free to choose theirs.
    const bool is_root = ops.size() == c.n;
    std::set<EinsumAxis> out_set(c.output_axes.begin(), c.output_axes.end());
    for (const auto& a : carried) {
      if (contracted.contains(a)) {
        g.k_axes.push_back(a);
        continue;
      }
      // An axis on both sides that is not summed here becomes a batch axis, even if a later step
      // sums it: joining inputs 0 and 1 of "ij,jk,jl->ikl" keeps j as batch because input 2 still
      // needs it. An output ellipsis axis is batch even when one side lacks it, and that side is
      // broadcast. The set iterates in sorted order, so batch and summed axes come out sorted.
      if ((lv.has(a) && rv.has(a)) || (a.ellipsis && out_set.contains(a))) g.batch_axes.push_back(a);
    }
    auto in_list = [](const std::vector<EinsumAxis>& l, const EinsumAxis& a) {
      return std::find(l.begin(), l.end(), a) != l.end();
    };
    // The m and n axes keep the order of their operand instead of the sorted one, which avoids
    // needless copies.
    for (const auto& p : lv.axes)
      if (!contracted.contains(p.first) && !in_list(g.batch_axes, p.first)) g.m_axes.push_back(p.first);
    for (const auto& p : rv.axes)
      if (!contracted.contains(p.first) && !in_list(g.batch_axes, p.first)) g.n_axes.push_back(p.first);
    g.left_elements = lv.elements;
    g.right_elements = rv.elements;
    CostValue* counts[] = {&g.batch, &g.m, &g.k, &g.n};
    const std::vector<EinsumAxis>* lists[] = {&g.batch_axes, &g.m_axes, &g.k_axes, &g.n_axes};
    for (int k = 0; k < 4; ++k) {
      auto p = product(with_extents(c, *lists[k]));
      if (!p) return tl::unexpected(p.error());
      *counts[k] = *p;
    }
    std::vector<EinsumAxis> bmn = g.batch_axes;
    bmn.insert(bmn.end(), g.m_axes.begin(), g.m_axes.end());
    bmn.insert(bmn.end(), g.n_axes.begin(), g.n_axes.end());
    if (is_root) {
      g.output_axes = c.output_axes;
      // Records where each output axis sits in the batch, m, n order. For "bij,bjk->bki" that
      // order is b, i, k, and the permutation becomes 0, 2, 1.
      for (const auto& a : c.output_axes) {
        auto it = std::find(bmn.begin(), bmn.end(), a);
        support::check_invariant(it != bmn.end(), "root retains exactly the requested output axes");
        g.output_permutation.push_back(static_cast<size_t>(it - bmn.begin()));
      }
      // Every output axis has been found above, so equal sizes mean that no unrequested axis is
      // left over.
      support::check_invariant(bmn.size() == c.output_axes.size(), "root retains exactly the requested output axes");
    } else {
      g.output_axes = bmn;
      for (size_t p = 0; p < bmn.size(); ++p) g.output_permutation.push_back(p);
    }
    auto oe = product(with_extents(c, g.output_axes));
    if (!oe) return tl::unexpected(oe.error());
    g.output_elements = *oe;
    // Tells whether an operand must be rearranged to match the given order of axis lists. Axes
    // that it lacks are skipped, since broadcasting needs no rearranging. For the left operand jk
    // with m = k and summed axis j, the order asks for k first but finds it at position 1, so a
    // copy is needed.
    auto copy_needed = [&](const Value& v, const std::vector<const std::vector<EinsumAxis>*>& order) {
      if (v.has_diagonal) return true;
      size_t expect = 0;
      for (const auto* l : order)
        for (const auto& a : *l) {
          auto it = std::find_if(v.axes.begin(), v.axes.end(), [&](const auto& p) { return p.first == a; });
          if (it == v.axes.end()) continue;
          if (static_cast<size_t>(it - v.axes.begin()) != expect) return true;
          ++expect;
        }
      return expect != v.axes.size();
    };
    // The summed axes come last on the left side and before n on the right side.
    g.copy_left = copy_needed(lv, {&g.batch_axes, &g.m_axes, &g.k_axes});
    g.copy_right = copy_needed(rv, {&g.batch_axes, &g.k_axes, &g.n_axes});
    g.left = lv.id;
    g.right = rv.id;
    g.left_inputs = lv.operands;
    g.right_inputs = rv.operands;
    g.left_axes = lv.keys();
    g.right_axes = rv.keys();
    Value o;
    o.id = g.output;
    o.axes = with_extents(c, g.output_axes);
    o.elements = *oe;
    o.operands = ops;
    ContractionStep s;
    s.is_gemm = true;
    s.gemm = std::move(g);
    out.steps.push_back(std::move(s));
    out.values.push_back(o);
    stack.push_back(std::move(o));
  }
  support::check_invariant(!stack.empty(), "a contraction tree always produces one root value");
  out.root = stack.back();
  return out;
}

// Gives each step output except the root a storage slot and a lifetime in steps. A slot is taken
// again once its value has been read for the last time.
std::vector<ContractionTemporary> schedule(const Lowered& l) {
  std::map<size_t, size_t> last_use;
  for (size_t t = 0; t < l.steps.size(); ++t) {
    const auto& s = l.steps[t];
    if (s.is_gemm) {
      // Later steps overwrite earlier entries, which leaves the last reader of each value.
      last_use[s.gemm.left] = t;
      last_use[s.gemm.right] = t;
    } else {
      last_use[s.view.input] = t;
    }
  }
  std::set<uint64_t> free_slots;
  uint64_t opened = 0;
  std::map<size_t, uint64_t> slot_of;
  std::vector<ContractionTemporary> temps;
  for (size_t t = 0; t < l.steps.size(); ++t) {
    const auto& s = l.steps[t];
    size_t out = s.is_gemm ? s.gemm.output : s.view.output;
    // The root goes to the node's output and therefore takes no slot.
    if (out != l.root.id) {
      uint64_t slot;
      if (!free_slots.empty()) {
        // The lowest free slot is preferred, and a new one is opened only if none is free, so the
        // numbering has no gaps.
        slot = *free_slots.begin();
        free_slots.erase(free_slots.begin());
      } else {
        slot = opened++;
      }
      slot_of[out] = slot;
      const Value* v = nullptr;
      for (const auto& x : l.values)
        if (x.id == out) v = &x;
      support::check_invariant(v != nullptr, "no entry found for key");
      ContractionTemporary tmp;
      tmp.element_count = v->elements;
      tmp.axes = v->keys();
      tmp.inputs = v->operands;
      tmp.value = out;
      tmp.slot = slot;
      tmp.first_step = t;
      tmp.last_step = last_use.contains(out) ? last_use[out] : t;
      temps.push_back(std::move(tmp));
    }
    // Slots are released after the step's output has received its own, so a step never writes over
    // an operand it is reading. In (((0,1),2),3) the second step reads slot 0 and writes slot 1.
    // Inputs have no slot and are passed over.
    std::vector<size_t> reads = s.is_gemm ? std::vector<size_t>{s.gemm.left, s.gemm.right} : std::vector<size_t>{s.view.input};
    for (size_t r : reads)
      if (last_use[r] == t && slot_of.contains(r)) free_slots.insert(slot_of[r]);
  }
  return temps;
}

// Adds up the costs of the steps and of the temporaries. Unknown extents make a total unknown,
// while an overflow of 128 bits fails the candidate under the name of the quantity.
tl::expected<SymbolicContractionCost, Fail> score(const std::vector<ContractionStep>& steps,
                                                  const std::vector<ContractionTemporary>& temps) {
  SymbolicContractionCost c;
  auto add = [](CostValue& into, CostValue v, const char* what) -> tl::expected<void, Fail> {
    auto r = Acc::add(into, v);
    if (!r) return tl::unexpected(Fail{what});
    into = *r;
    return {};
  };
  // Traffic counts each element twice, so copying an operand of 6 elements adds 12.
  auto twice = [](CostValue v, const char* what) -> tl::expected<CostValue, Fail> {
    auto r = Acc::mul(v, CostValue::of(2));
    if (!r) return tl::unexpected(Fail{what});
    return *r;
  };
  for (const auto& s : steps) {
    if (s.is_gemm) {
      const auto& g = s.gemm;
      CostValue w;
      // Without a summed axis each output element costs one operation. A known empty output is
      // caught here as well, before an unknown summed extent could make the cost unknown.
      if (g.k_axes.empty() || (g.output_elements.known && g.output_elements.value == 0)) {
        w = g.output_elements;
      } else if (!g.k.known) {
        w = CostValue::unknown();
      } else if (g.k.value == 0) {
        w = CostValue::of(0);
      } else if (!g.output_elements.known) {
        w = CostValue::unknown();
      } else {
        // Each output element takes k multiplications and k - 1 additions: 10 outputs over an
        // extent of 4 cost 10 * 7 = 70. A summed extent of 0 has been handled above, so the
        // subtraction cannot wrap.
        auto r = Acc::mul(g.output_elements, CostValue::of(2 * g.k.value - 1));
        if (!r) return tl::unexpected(Fail{"work"});
        w = *r;
      }
      if (auto r = add(c.work, w, "work"); !r) return tl::unexpected(r.error());
      // Products without a summed axis count as scalar work too, which ranks such a tree behind
      // one with equal work that sums in its GEMM steps.
      if (g.k_axes.empty())
        if (auto r = add(c.scalar_work, w, "scalar_work"); !r) return tl::unexpected(r.error());
      bool permuted = false;
      // The result leaves the GEMM in batch, m, n order, so any other requested order costs a copy
      // of the output.
      for (size_t i = 0; i < g.output_permutation.size(); ++i) permuted |= g.output_permutation[i] != i;
      for (auto [flag, v] : {std::pair{g.copy_left, g.left_elements}, std::pair{g.copy_right, g.right_elements},
                             std::pair{permuted, g.output_elements}}) {
        if (!flag) continue;
        auto d = twice(v, "copy_traffic");
        if (!d) return tl::unexpected(d.error());
        if (auto r = add(c.copy_traffic, *d, "copy_traffic"); !r) return tl::unexpected(r.error());
      }
      // Compares the elements that a full batch would read with those the operand has. A 3x4 right
      // side under a batch of 30 needs 360 and has 12, which adds 348. The difference is held at 0
      // so that the unsigned subtraction cannot wrap.
      for (auto [x, y, have] : {std::tuple{g.m, g.k, g.left_elements}, std::tuple{g.k, g.n, g.right_elements}}) {
        auto p = Acc::mul(g.batch, x);
        if (p) p = Acc::mul(*p, y);
        if (!p) return tl::unexpected(Fail{"broadcast_elements"});
        CostValue extra;
        if (p->known && p->value == 0)
          extra = CostValue::of(0);
        else if (!p->known || !have.known)
          extra = CostValue::unknown();
        else
          extra = CostValue::of(p->value > have.value ? p->value - have.value : 0);
        if (auto r = add(c.broadcast_elements, extra, "broadcast_elements"); !r) return tl::unexpected(r.error());
      }
    } else {
      const auto& v = s.view;
      CostValue w;
      // Summing r values takes r - 1 additions for each retained element: 3 retained elements over
      // an extent of 4 cost 9. An extent of 1 or an empty result costs nothing, even if the other
      // count is unknown.
      if ((v.retained_elements.known && v.retained_elements.value == 0) ||
          (v.reduced_extent.known && v.reduced_extent.value <= 1))
        w = CostValue::of(0);
      else if (!v.retained_elements.known || !v.reduced_extent.known)
        w = CostValue::unknown();
      else {
        auto r = Acc::mul(v.retained_elements, CostValue::of(v.reduced_extent.value - 1));
        if (!r) return tl::unexpected(Fail{"work"});
        w = *r;
      }
      if (auto r = add(c.work, w, "work"); !r) return tl::unexpected(r.error());
      if (auto r = add(c.scalar_work, w, "scalar_work"); !r) return tl::unexpected(r.error());
    }
  }
  size_t last = 0;
  for (const auto& t : temps) {
    if (auto r = add(c.temporary_elements, t.element_count, "temporary_elements"); !r) return tl::unexpected(r.error());
    last = std::max(last, t.last_step);
    // Slots are numbered from 0, so the count is the highest one plus 1.
    c.slots = std::max<uint64_t>(c.slots, t.slot + 1);
  }
  auto tt = twice(c.temporary_elements, "temporary_traffic");
  if (!tt) return tl::unexpected(tt.error());
  c.temporary_traffic = *tt;
  if (!temps.empty()) {
    // The peak is the largest sum of temporaries alive at one step. Both ends of a lifetime are
    // included, so a temporary operand and the temporary made from it count together.
    for (size_t t = 0; t <= last; ++t) {
      CostValue live;
      for (const auto& tmp : temps)
        if (tmp.first_step <= t && t <= tmp.last_step)
          if (auto r = add(live, tmp.element_count, "peak_live_elements"); !r) return tl::unexpected(r.error());
      // An unknown sum ranks above every known one, so the peak stays unknown once one step is.
      if (compare_cost_values(live, c.peak_live_elements) > 0) c.peak_live_elements = live;
    }
  }
  return c;
}

tl::expected<ScoredContraction, Fail> build_candidate(const ContractionNode& tree, const SearchContext& c,
                                                      uint64_t element_size) {
  // Lowering fixes the steps, the schedule needs their order, and the score needs both.
  auto l = lower(tree, c);
  if (!l) return tl::unexpected(l.error());
  ScoredContraction s;
  s.temporaries = schedule(*l);
  auto cost = score(l->steps, s.temporaries);
  if (!cost) return tl::unexpected(cost.error());
  s.cost = *cost;
  const CostValue* q[] = {&s.cost.work, &s.cost.scalar_work, &s.cost.temporary_elements, &s.cost.peak_live_elements,
                          &s.cost.temporary_traffic, &s.cost.copy_traffic, &s.cost.broadcast_elements};
  // Exact costs exist only if all seven quantities are known; otherwise the candidate is kept with
  // its symbolic cost alone.
  if (std::all_of(std::begin(q), std::end(q), [](const CostValue* v) { return v->known; })) {
    ContractionCost e;
    e.work = s.cost.work.value;
    e.scalar_work = s.cost.scalar_work.value;
    e.temporary_elements = s.cost.temporary_elements.value;
    e.broadcast_elements = s.cost.broadcast_elements.value;
    e.slots = s.cost.slots;
    u128* bytes[] = {&e.temporary_bytes, &e.peak_live_bytes, &e.temporary_traffic_bytes, &e.copy_traffic_bytes};
    const CostValue* src[] = {&s.cost.temporary_elements, &s.cost.peak_live_elements, &s.cost.temporary_traffic,
                              &s.cost.copy_traffic};
    // Byte figures are element counts times the element size: a temporary of 8 elements of 4 bytes
    // gives 32. An overflow here fails the candidate although its element counts fit.
    for (int i = 0; i < 4; ++i)
      if (__builtin_mul_overflow(src[i]->value, static_cast<u128>(element_size), bytes[i]))
        return tl::unexpected(Fail{"byte product"});
    s.exact = e;
  }
  s.steps = std::move(l->steps);
  s.root = l->root.id;
  s.root_axes = l->root.keys();
  // The permutation is taken from the last step, which is the root, and stays empty when that step
  // is no GEMM.
  if (!s.steps.empty() && s.steps.back().is_gemm) s.output_permutation = s.steps.back().gemm.output_permutation;
  return s;
}

// ---- tree enumeration ----

NodePtr leaf(size_t i) {
  // A leaf keeps the default depth of 0 and the default footprint of 2, on which the sums in join
  // build.
  auto n = std::make_shared<ContractionNode>();
  n->name = std::to_string(i);
  n->leaf = i;
  n->operands = {i};
  return n;
}

// Makes a new node above two shared subtrees. The order of the sides is kept and shows in the
// name, so (0,1) and (1,0) are different trees. More than 64 levels or an overflowing footprint is
// refused.
tl::expected<NodePtr, ContractionFailure> join(const NodePtr& l, const NodePtr& r) {
  uint64_t d = std::max(l->depth, r->depth);
  if (d == UINT64_MAX) return tl::unexpected(ContractionFailure::Overflow);
  if (d + 1 > 64) return tl::unexpected(ContractionFailure::Depth);
  auto n = std::make_shared<ContractionNode>();
  n->name = "(" + l->name + "," + r->name + ")";
  std::set_union(l->operands.begin(), l->operands.end(), r->operands.begin(), r->operands.end(),
                 std::back_inserter(n->operands));
  n->depth = d + 1;
  uint64_t f = l->footprint;
  // The footprint adds both subtrees, the number of inputs and the name length plus 1. Joining
  // leaves 0 and 1 gives 2 + 2 + 2 + 6 = 12.
  if (__builtin_add_overflow(f, r->footprint, &f) || __builtin_add_overflow(f, n->operands.size(), &f) ||
      __builtin_add_overflow(f, n->name.size() + 1, &f))
    return tl::unexpected(ContractionFailure::Overflow);
  n->footprint = f;
  n->left = l;
  n->right = r;
  return NodePtr(n);
}

// Builds all ordered trees for every subset of the inputs, using a bit mask as key, and returns
// those of the full set. No value means that a limit was hit, and the partial table is dropped.
std::optional<std::vector<NodePtr>> exhaustive(size_t n, const ContractionSearchLimits& lim) {
  // The caller admits only budgets below 2^54, so this product fits in 64 bits.
  const uint64_t fp_limit = lim.exhaustive_budget * 1024;
  uint64_t footprint = 0, joined = 0;
  std::map<uint64_t, std::vector<NodePtr>> table;
  for (size_t i = 0; i < n; ++i) {
    footprint += 2;
    if (footprint > fp_limit) return std::nullopt;
    table[uint64_t{1} << i] = {leaf(i)};
  }
  const uint64_t full = (uint64_t{1} << n) - 1;
  // Going by subset size guarantees that both halves of a mask are complete before they are
  // joined.
  for (size_t s = 2; s <= n; ++s) {
    for (uint64_t mask = 1; mask <= full; ++mask) {
      if (static_cast<size_t>(__builtin_popcountll(mask)) != s) continue;
      if (table.size() >= lim.max_subset_entries) return std::nullopt;
      std::vector<NodePtr> list;
      // Steps through all proper non-empty subsets in descending order: for 111 these are 110,
      // 101, 100, 011, 010 and 001. Each split appears once from either side, which yields both
      // operand orders.
      for (uint64_t sub = mask & (mask - 1); sub != 0; sub = mask & (sub - 1)) {
        uint64_t r = mask ^ sub;
        auto li = table.find(sub), ri = table.find(r);
        if (li == table.end() || ri == table.end()) continue;
        for (const auto& a : li->second)
          for (const auto& b : ri->second) {
            // The budget covers the joins of all subsets together. Five inputs need 20 + 120 + 600
            // + 1680 = 2420 joins, within the default of 4096.
            if (joined >= lim.exhaustive_budget) return std::nullopt;
            auto j = join(a, b);
            if (!j) return std::nullopt;
            ++joined;
            if (__builtin_add_overflow(footprint, (*j)->footprint, &footprint) || footprint > fp_limit)
              return std::nullopt;
            list.push_back(*j);
          }
      }
      // The name spells out the whole tree, so equal names mean equal trees, and sorting puts them
      // side by side for the removal.
      std::stable_sort(list.begin(), list.end(), [](const NodePtr& a, const NodePtr& b) { return a->name < b->name; });
      list.erase(std::unique(list.begin(), list.end(),
                             [](const NodePtr& a, const NodePtr& b) { return a->name == b->name; }),
                 list.end());
      table[mask] = std::move(list);
    }
  }
  auto it = table.find(full);
  return it == table.end() ? std::vector<NodePtr>{} : it->second;
}

// Multiplies the extents of axes that survive joining x and y. Without the mode flag only axes
// touched by the pair count, which is the size of the result; with it all axes of the equation
// count, so a lower value means that the join sums more away. For "ij,jk,kl->il" with extents 2,
// 3, 4, 5 the pair (0,1) gives 2*4 = 8 and 2*4*5 = 40.
CostValue pair_product(const SearchContext& c, const ContractionNode& x, const ContractionNode& y, bool contracted_mode) {
  std::vector<size_t> ops;
  std::set_union(x.operands.begin(), x.operands.end(), y.operands.begin(), y.operands.end(), std::back_inserter(ops));
  auto in = [&](size_t i) { return std::binary_search(ops.begin(), ops.end(), i); };
  CostValue p = CostValue::of(1);
  for (const auto& a : c.axis_list) {
    const auto& occ = c.occurs.at(a);
    bool touches = std::any_of(occ.begin(), occ.end(), in);
    bool contracted = c.summed.contains(a) && std::all_of(occ.begin(), occ.end(), in);
    if (contracted_mode ? !contracted : (!touches || contracted)) continue;
    auto e = c.extents.at(a).static_extent();
    if (!e) {
      // A zero found earlier outlasts an unknown extent, and the branch below lets a later zero
      // replace an unknown product.
      if (!(p.known && p.value == 0)) p = CostValue::unknown();
      continue;
    }
    if (*e == 0) {
      p = CostValue::of(0);
      continue;
    }
    if (!p.known) continue;
    u128 r;
    // An overflow is treated as unknown, so the pair ranks behind those with a known size and the
    // search goes on.
    if (__builtin_mul_overflow(p.value, static_cast<u128>(*e), &r)) return CostValue::unknown();
    p.value = r;
  }
  return p;
}

// Joins the best pair again and again until one tree is left. A fixed share of the budget is set
// aside from the number of inputs and axes, and the rest pays for comparing pairs. If the fixed
// share alone exceeds the budget, there is no tree.
tl::expected<NodePtr, ContractionFailure> greedy(const SearchContext& c, const ContractionSearchLimits& lim) {
  const uint64_t n = c.n, A = c.axis_list.size();
  uint64_t D = 4;
  // Adds 1 for each decimal digit beyond the first, so D is 4 up to 9 inputs and 5 for 20.
  for (uint64_t x = std::max<uint64_t>(n, 1); x >= 10; x /= 10) ++D;
  // Computed in 128 bits so that the range check below sees the true value. Six inputs over seven
  // axes give 144 + 84 + 1232 = 1460.
  u128 bound = static_cast<u128>(n) * n * D + 2 * static_cast<u128>(n) * (n + 1) +
               16 * static_cast<u128>(2 * n - 1) * std::max<uint64_t>(A, 1);
  if (bound > UINT64_MAX || static_cast<u128>(2 * n - 1) * std::max<uint64_t>(A, 1) >= (u128{1} << 60))
    return tl::unexpected(ContractionFailure::Overflow);
  if (bound > lim.greedy_budget) return tl::unexpected(ContractionFailure::Budget);
  const uint64_t R = lim.greedy_budget - static_cast<uint64_t>(bound);
  // The charge for one compared pair: every axis and every input that carries it, plus 1. A chain
  // of six matrices pays 7 + 1 + 12 = 20 per pair and compares 70 pairs in all, 1400 of the 2636
  // units left.
  uint64_t h = A + 1;
  for (const auto& [a, s] : c.occurs) h += s.size();
  uint64_t spent = 0;
  bool exhausted = false;
  std::vector<NodePtr> list;
  for (size_t i = 0; i < n; ++i) list.push_back(leaf(i));
  while (list.size() >= 2) {
    // Shallow trees come first and names settle ties, so the result does not depend on the order
    // of earlier joins.
    std::stable_sort(list.begin(), list.end(), [](const NodePtr& a, const NodePtr& b) {
      if (a->depth != b->depth) return a->depth < b->depth;
      return a->name < b->name;
    });
    std::optional<std::pair<size_t, size_t>> best;
    CostValue br, bc;
    uint64_t bd = 0;
    for (size_t m = 0; m < list.size() && !exhausted; ++m)
      for (size_t w = 0; w < list.size(); ++w) {
        if (w == m) continue;
        // Once the budget runs out, this holds for all later rounds too. The current round still
        // uses the best pair found so far.
        if (spent + h > R) {
          exhausted = true;
          break;
        }
        spent += h;
        CostValue r = pair_product(c, *list[m], *list[w], false), k = pair_product(c, *list[m], *list[w], true);
        uint64_t d = std::max(list[m]->depth, list[w]->depth) + 1;
        bool better = !best;
        if (!better) {
          // The smaller result wins, then the smaller remaining product, the lower depth and the
          // names of the left and right trees.
          int x = compare_cost_values(r, br);
          if (x == 0) x = compare_cost_values(k, bc);
          if (x == 0) x = d < bd ? -1 : d > bd ? 1 : 0;
          if (x == 0) x = list[m]->name < list[best->first]->name ? -1 : list[m]->name > list[best->first]->name ? 1 : 0;
          if (x == 0) x = list[w]->name < list[best->second]->name ? -1 : 0;
          better = x < 0;
        }
        if (better) {
          best = {m, w};
          br = r;
          bc = k;
          bd = d;
        }
      }
    // Without a compared pair the first two trees are joined. The sort has put the shallowest
    // there, which keeps the depth low.
    auto [m, w] = best.value_or(std::pair<size_t, size_t>{0, 1});
    NodePtr a = list[m], b = list[w];
    // The higher index goes first, since erasing the lower one would shift it. Both trees have
    // been copied out before.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(std::max(m, w)));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(std::min(m, w)));
    auto j = join(a, b);
    if (!j) return tl::unexpected(j.error());
    list.push_back(*j);
  }
  return list[0];
}

SearchContext make_context(const std::vector<EinsumOperand>& operands, const std::vector<EinsumUniqueAxis>& unique,
                           const std::vector<EinsumAxis>& output_axes, const std::vector<EinsumAxis>& reduced,
                           const std::map<EinsumAxis, uint64_t>* concrete,
                           std::span<const std::vector<uint64_t>> shapes) {
  SearchContext c;
  c.n = operands.size();
  for (const auto& u : unique) {
    c.axis_list.push_back(u.axis);
    // At plan time the extents may be symbolic; with concrete extents every axis becomes static,
    // so the costs can be exact.
    c.extents.insert_or_assign(u.axis, concrete ? Dim::Static(concrete->at(u.axis)) : u.dim);
    for (const auto& o : u.occurrences) c.occurs[u.axis].insert(o.input);
  }
  c.summed.insert(reduced.begin(), reduced.end());
  c.output_axes = output_axes;
  for (const auto& op : operands) {
    std::vector<std::pair<EinsumAxis, Dim>> axes;
    // Each input contributes its own extent, not the broadcast one. For a repeated label the first
    // position stands for all, which relies on the shapes having passed the equal-extent rule.
    for (const auto& ua : op.unique_axes)
      axes.emplace_back(ua.axis, concrete ? Dim::Static(shapes[op.input_index][ua.positions[0]]) : ua.dim);
    c.input_axes.push_back(std::move(axes));
    c.input_diagonal.push_back(!op.diagonal_axes.empty());
  }
  return c;
}

// The candidates of a list of trees, sorted by name.
std::vector<std::pair<ContractionCandidate, NodePtr>> candidates_of(const std::vector<NodePtr>& trees,
                                                                    const SearchContext& c, uint64_t element_size) {
  std::vector<std::pair<ContractionCandidate, NodePtr>> out;
  for (const auto& t : trees) {
    ContractionCandidate cand;
    cand.name = t->name;
    // A tree that cannot be scored stays in the list with its error text and without a score.
    auto s = build_candidate(*t, c, element_size);
    if (s)
      cand.scored = std::make_shared<const ScoredContraction>(std::move(*s));
    else
      cand.error = s.error().what;
    out.emplace_back(std::move(cand), t);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.name < b.first.name; });
  return out;
}

// Both candidates must have a score. The name is the last criterion, so two different trees never
// tie and the selection is deterministic.
int compare_symbolic(const ContractionCandidate& a, const ContractionCandidate& b) {
  const auto &x = a.scored->cost, &y = b.scored->cost;
  const CostValue* xs[] = {&x.work, &x.scalar_work, &x.temporary_elements, &x.peak_live_elements,
                           &x.temporary_traffic, &x.copy_traffic, &x.broadcast_elements};
  const CostValue* ys[] = {&y.work, &y.scalar_work, &y.temporary_elements, &y.peak_live_elements,
                           &y.temporary_traffic, &y.copy_traffic, &y.broadcast_elements};
  for (int i = 0; i < 7; ++i)
    if (int r = compare_cost_values(*xs[i], *ys[i]); r != 0) return r;
  if (x.slots != y.slots) return x.slots < y.slots ? -1 : 1;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

// Trees kept per plan for the concrete re-score (names index them).
struct TreeStore {
  std::vector<NodePtr> trees;
};

}  // namespace

// The lowered trees of a plan live beside it, keyed by the tree object.
namespace {
std::vector<NodePtr> enumerate(const SearchContext& c, const ContractionSearchLimits& lim, ContractionTree& tree) {
  const size_t n = c.n;
  // The test for n below 64 comes first because the shift further on needs it. Whatever the limits
  // say, more than 8 inputs are never searched exhaustively; with the defaults the bound is 5,
  // whose 31 subsets stay within 64.
  bool try_exhaustive = n < 64 && n <= std::min<uint64_t>(lim.max_exhaustive_operands, 8) &&
                        c.axis_list.size() <= lim.max_axes && ((uint64_t{1} << n) - 1) <= lim.max_subset_entries &&
                        lim.exhaustive_budget < (uint64_t{1} << 54);
  if (try_exhaustive) {
    if (auto t = exhaustive(n, lim)) {
      tree.kind = ContractionSearchKind::Exhaustive;
      return *t;
    }
  }
  // Also reached when the exhaustive search gave up on one of its limits. If the greedy search
  // fails too, the reason is recorded and the tree has no candidates.
  auto g = greedy(c, lim);
  if (!g) {
    tree.kind = ContractionSearchKind::None;
    tree.failure = g.error();
    return {};
  }
  tree.kind = ContractionSearchKind::Greedy;
  return {*g};
}
}  // namespace

namespace {

// Plans are a pure function of the operands' axes and extents, the output
// and the limits; the loader, shape inference, claim and kernel creation
// plan the same node in turn, so the search runs once per shape set.
struct TreeMemo {
  // Guards the map below; the search itself runs without holding it.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const ContractionTree>> trees;
};
TreeMemo& tree_memo() {
  static TreeMemo m;
  return m;
}
// When this many entries are held, the next insertion empties the whole map first.
constexpr size_t kTreeMemoEntries = 256;

// Must contain everything that the search depends on, or two different nodes would share a tree.
// The reduced axes are left out, so they have to follow from the unique and output axes. Input
// "ij" of shape 2x3 adds "ol105;2;l106;3;".
std::string tree_key(const std::vector<EinsumOperand>& operands, const std::vector<EinsumUniqueAxis>& unique_axes,
                     const std::vector<EinsumAxis>& output_axes, const ContractionSearchLimits& l) {
  std::string k = fmt::format("{},{},{},{},{}|", l.max_exhaustive_operands, l.max_subset_entries, l.exhaustive_budget,
                              l.max_axes, l.greedy_budget);
  auto axis = [&](const EinsumAxis& a) { k += fmt::format("{}{};", a.ellipsis ? 'e' : 'l', a.value); };
  // The prefix keeps symbol 3 apart from a static extent of 3.
  auto dim = [&](const Dim& d) { k += d.is_static() ? fmt::format("{};", *d.static_extent()) : fmt::format("s{};", d.symbol()->index); };
  for (const auto& op : operands) {
    k += "o";
    for (const auto& ua : op.unique_axes) {
      // Marks a repeated label, since a diagonal input costs a copy that a plain one may not.
      axis(ua.axis);
      dim(ua.dim);
      k += ua.positions.size() > 1 ? "d" : "";
    }
  }
  k += "|";
  for (const auto& u : unique_axes) {
    axis(u.axis);
    dim(u.dim);
  }
  k += "|";
  for (const auto& a : output_axes) axis(a);
  return k;
}

ContractionTree plan_tree_uncached(const std::vector<EinsumOperand>& operands,
                                   const std::vector<EinsumUniqueAxis>& unique_axes,
                                   const std::vector<EinsumAxis>& output_axes,
                                   const std::vector<EinsumAxis>& reduced_axes, const ContractionSearchLimits& limits);

}  // namespace

ContractionTree plan_contraction_tree(const std::vector<EinsumOperand>& operands,
                                      const std::vector<EinsumUniqueAxis>& unique_axes,
                                      const std::vector<EinsumAxis>& output_axes,
                                      const std::vector<EinsumAxis>& reduced_axes,
                                      const ContractionSearchLimits& limits) {
  const std::string key = tree_key(operands, unique_axes, output_axes, limits);
  auto& memo = tree_memo();
  {
    // The lock ends with this block, so a long search does not hold up other threads. The hit is
    // copied while locked, before another thread can clear the map.
    std::lock_guard<std::mutex> lock(memo.mu);
    if (auto it = memo.trees.find(key); it != memo.trees.end()) return *it->second;
  }
  auto tree = std::make_shared<const ContractionTree>(
      plan_tree_uncached(operands, unique_axes, output_axes, reduced_axes, limits));
  std::lock_guard<std::mutex> lock(memo.mu);
  if (memo.trees.size() >= kTreeMemoEntries) memo.trees.clear();
  // Two threads may have searched for the same key at once. The first entry stays, and each caller
  // returns its own equal result.
  memo.trees.emplace(key, tree);
  return *tree;
}

namespace {

ContractionTree plan_tree_uncached(const std::vector<EinsumOperand>& operands,
                                   const std::vector<EinsumUniqueAxis>& unique_axes,
                                   const std::vector<EinsumAxis>& output_axes,
                                   const std::vector<EinsumAxis>& reduced_axes, const ContractionSearchLimits& limits) {
  ContractionTree tree;
  tree.inputs = operands.size();
  tree.limits = limits;
  // Without concrete extents the context takes the planned dimensions, symbolic ones included.
  SearchContext c = make_context(operands, unique_axes, output_axes, reduced_axes, nullptr, {});
  auto trees = enumerate(c, limits, tree);
  // An element size of 1 is enough here, because the selection below compares element counts and
  // not bytes.
  for (auto& [cand, node] : candidates_of(trees, c, 1)) tree.candidates.push_back(std::move(cand));
  for (size_t i = 0; i < tree.candidates.size(); ++i) {
    const auto& cand = tree.candidates[i];
    // Failed candidates cannot be selected; if all fail, the selection stays empty.
    if (!cand.scored) continue;
    if (!cand.scored->exact) tree.has_unknown_costs = true;
    if (!tree.selected || compare_symbolic(cand, tree.candidates[*tree.selected]) < 0) tree.selected = i;
  }
  return tree;
}

}  // namespace

namespace {
// Rebuilds a tree from its name: digits are leaves, "(l,r)" pairs.
NodePtr parse_name(std::string_view s, size_t& i) {
  // The index moves past the part just read, so the nested calls carry on where the last one
  // stopped. The text must be a name made by leaf and join. As that tree was joined before, the
  // same join passes its checks again.
  if (s[i] == '(') {
    ++i;
    NodePtr l = parse_name(s, i);
    ++i;  // ','
    NodePtr r = parse_name(s, i);
    ++i;  // ')'
    return *join(l, r);
  }
  size_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<size_t>(s[i++] - '0');
  return leaf(v);
}
}  // namespace

// Ranks the trees again with real extents and the real element size. If no candidate has an exact
// cost, or there are no trees, found stays false.
ConcreteContractionChoice search_contraction_tree(const ContractionTree& tree, const EinsumPlan& plan,
                                                  const std::map<EinsumAxis, uint64_t>& extents,
                                                  std::span<const std::vector<uint64_t>> shapes,
                                                  uint64_t element_size) {
  ConcreteContractionChoice choice;
  SearchContext c = make_context(plan.operands, plan.unique_axes, plan.output_axes, plan.reduced_axes, &extents, shapes);
  std::vector<NodePtr> trees;
  if (tree.kind == ContractionSearchKind::Greedy) {
    // The greedy choice depends on the extents, so the search is run anew and may give another
    // tree than at plan time. The other kinds reuse the planned trees by name, as their set does
    // not depend on extents.
    if (auto g = greedy(c, tree.limits)) trees.push_back(*g);
  } else {
    for (const auto& cand : tree.candidates) {
      size_t i = 0;
      trees.push_back(parse_name(cand.name, i));
    }
  }
  for (auto& [cand, node] : candidates_of(trees, c, element_size)) {
    ConcreteCandidate cc;
    cc.name = cand.name;
    // The ranking below reads the exact costs without a check, so a score without them is turned
    // into an error.
    if (cand.scored && cand.scored->exact)
      cc.scored = std::move(cand.scored);
    else
      cc.error = cand.scored ? "internal error: entered unreachable code: concrete dimensions produce exact costs"
                             : cand.error;
    choice.candidates.push_back(std::move(cc));
  }
  for (size_t i = 0; i < choice.candidates.size(); ++i) {
    const auto& cand = choice.candidates[i];
    if (!cand.scored) continue;
    if (!choice.found) {
      choice.found = true;
      choice.index = i;
      continue;
    }
    const auto& best = choice.candidates[choice.index];
    int r = compare_contraction_costs(*cand.scored->exact, *best.scored->exact);
    // Equal costs go to the smaller name, as at plan time, so the choice is repeatable.
    if (r < 0 || (r == 0 && cand.name < best.name)) choice.index = i;
  }
  return choice;
}

}  // namespace ostrel::ir
