/*
 * Turns encoded images, grouped as requests, items and physical parts, into one bundle of output
 * tensors that is checked against the declared contracts. prepare_grouped_image_adapter does the
 * work that does not depend on requests and returns a plan; validate_grouped_output_contracts then
 * flattens the parts, derives ownership, decodes, checks the layouts and puts the tensors in
 * declared order. Outputs in the plan's structural_names are left out of the layout checks,
 * because their int64 values are built here from the ownership levels or the valid lengths.
 * Failures travel as returned errors, and the first one ends the run.
 */
#include "corvane/preprocess/grouped.h"

#include <fmt/format.h>

#include <map>

#include "corvane/preprocess/media_messages.h"
#include "support/checked.h"

namespace corvane::preprocess {

namespace {

using support::checked_add;
using support::checked_mul;

// Counts are unsigned here but end up in int64 tensors, so they are compared with this bound
// before being cast.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(INT64_MAX);

// Callers that already hold finished text pass it as an argument to "{}", so braces inside it are
// not read as placeholders.
template <typename... Args>
tl::unexpected<MediaError> failed(fmt::format_string<Args...> f, Args&&... args) {
  return media_error(MediaErrorKind::Failed, fmt::format(f, std::forward<Args>(args)...));
}
// Carries the component name beside the message, unlike the other two helpers.
template <typename... Args>
tl::unexpected<MediaError> unsupported(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  return media_error(MediaErrorKind::Unsupported, fmt::format(f, std::forward<Args>(args)...), std::string(component));
}
// A separate error kind for ownership tables that contradict themselves or whose counts do not
// fit.
template <typename... Args>
tl::unexpected<MediaError> invalid_ownership(fmt::format_string<Args...> f, Args&&... args) {
  return media_error(MediaErrorKind::InvalidOwnership, fmt::format(f, std::forward<Args>(args)...));
}

// Renders a chain for messages, innermost level first: two levels print as [("a", "b"), ("c",
// "d")] and an empty chain prints as [].
std::string chain_text(const OwnershipChain& chain) {
  std::vector<std::string> parts;
  for (const auto& [offsets, owner] : chain) parts.push_back(fmt::format("(\"{}\", \"{}\")", offsets, owner));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Registers one companion output under a role and checks its declaration. A name may come up again
// with the same role, but a second role is an error, since one tensor cannot hold both offsets and
// owners. The name must be a declared output, and its content is compared only if required_content
// is set.
MediaStatus check_structural_companion(std::map<std::string, std::string>& roles,
                                       const std::map<std::string, const VisionOutputSpec*>& by_name,
                                       const std::string& name, const std::string& role,
                                       const std::optional<std::string>& required_content) {
  // emplace leaves an existing entry alone, so on a repeat the iterator points at the role
  // recorded first.
  auto [it, inserted] = roles.emplace(name, role);
  if (!inserted && it->second != role) return failed(msg::kTwoMeanings, name, it->second, role);
  auto out = by_name.find(name);
  if (out == by_name.end()) return failed(msg::kCompanionUndeclared, name);
  if (required_content && out->second->content != *required_content)
    return failed(msg::kCompanionRole, name, role, out->second->content, *required_content);
  return {};
}

// The pointer refers into the vector and lasts only until that vector changes. A missing name
// gives null, which callers turn into an error or, for optional outputs, a skip.
const ImageOutputTensor* find_tensor(const std::vector<ImageOutputTensor>& tensors, const std::string& name) {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

// Builds a rank 1 tensor of 8 bytes per value in host byte order; an empty list gives shape [0]
// and no data.
ImageOutputTensor int64_tensor(const VisionOutputSpec& o, const std::vector<std::int64_t>& values) {
  ImageOutputTensor t;
  t.data.resize(values.size() * 8);
  // An empty vector may return a null data pointer, and memcpy must not be given one even for zero
  // bytes.
  if (!values.empty()) std::memcpy(t.data.data(), values.data(), t.data.size());
  t.name = o.name;
  t.content = o.content;
  t.shape = {values.size()};
  t.dtype = ImageOutputDtype::Int64;
  return t;
}

// The extent of a shape entry of an empty output that the layout does not set.
MediaResult<std::int64_t> check_empty_output_extent(const GroupedOutputPlan& plan, const VisionOutputSpec& o,
                                                    const ContractDim& d) {
  // An unconstrained dimension offers nothing to derive an extent from.
  if (d.kind == ContractDim::Kind::Any) return unsupported(plan.component, msg::kEmptyAny, o.name);
  // A symbol that names a padded dimension takes the pad target, the length real rows would have
  // been padded to. Other symbols have no known size without an image and end in the error below.
  for (const auto& p : o.contract->padding) {
    if (p.dimension != d.symbol) continue;
    if (!plan.pad_target) return unsupported(plan.component, msg::kEmptyNoPad, o.name, d.symbol);
    if (*plan.pad_target > kI64Max) return failed(msg::kEmptyPadI64, o.name);
    return static_cast<std::int64_t>(*plan.pad_target);
  }
  return unsupported(plan.component, msg::kEmptySymbol, o.name, d.symbol);
}

// Settles one extent in order of certainty: a fixed value as declared, then the batch axis from
// the layout, then the padding rules. With 2 requests and a factor of 3, the axis of a
// request_expanded output becomes 6.
MediaResult<std::int64_t> request_expanded_empty_extent(const GroupedOutputPlan& plan, const VisionOutputSpec& o,
                                                        std::size_t k, std::uint64_t requests) {
  const ContractSpec& c = *o.contract;
  const ContractDim& d = c.shape[k];
  if (d.kind == ContractDim::Kind::Fixed) return d.extent;
  // Only the symbol on the contract's own axis counts rows; the same layout says nothing about the
  // other dimensions.
  if (d.kind == ContractDim::Kind::Symbol && k == c.axis) {
    switch (c.layout) {
      case BatchLayoutKind::RequestAligned:
        if (requests > kI64Max) return failed("{}", msg::kRequestCountI64);
        return static_cast<std::int64_t>(requests);
      case BatchLayoutKind::RequestExpanded: {
        const auto n = checked_mul(requests, c.factor);
        if (!n) return failed(msg::kEmptyExpandedOverflow, o.name);
        if (*n > kI64Max) return failed(msg::kEmptyExpandedI64, o.name);
        return static_cast<std::int64_t>(*n);
      }
      // No parts means no packed tokens, so this axis is zero long.
      case BatchLayoutKind::TokenPacked: return 0;
      // The remaining layouts do not define a row count, so their symbol is treated like any other
      // below.
      default: break;
    }
  }
  return check_empty_output_extent(plan, o, d);
}

// Stands in for the decoder when there are no parts: each output that is not structural gets a
// zero-filled tensor whose shape comes from its contract alone. That is why a contract is required
// here, and why optional outputs are produced as well. Expansion summaries stay unset, since no
// image was expanded.
MediaResult<MediaOutputBundle> empty_bundle(const GroupedOutputPlan& plan, std::uint64_t requests) {
  MediaOutputBundle bundle;
  for (const auto& o : plan.outputs) {
    if (plan.structural_names.count(o.name)) continue;
    if (!o.contract) return failed(msg::kEmptyNeedsContract, o.name);
    std::vector<std::uint64_t> shape;
    for (std::size_t k = 0; k < o.contract->shape.size(); ++k) {
      auto e = request_expanded_empty_extent(plan, o, k, requests);
      if (!e) return tl::unexpected(e.error());
      // Fixed extents are signed and are returned as declared, so a negative one is caught before
      // the unsigned cast would make it huge.
      if (*e < 0) return failed(msg::kEmptyNegative, o.name, *e);
      shape.push_back(static_cast<std::uint64_t>(*e));
    }
    // Starting from 1 gives a shape without dimensions one element. Shape [0, 576] gives 0
    // elements and an empty buffer.
    std::uint64_t count = 1;
    for (std::uint64_t e : shape) {
      const auto n = checked_mul(count, e);
      if (!n) return failed(msg::kEmptyShapeOverflow, o.name);
      count = *n;
    }
    auto dtype = parse_image_output_dtype(o.dtype);
    if (!dtype) return failed("{}", dtype.error().alternate());
    // Zero-filled tensors obey the same element limit as produced ones.
    if (auto r = check_element_limit(fmt::format("empty output '{}'", o.name), count); !r)
      return failed("{}", r.error().alternate());
    ImageOutputTensor t;
    // Space is requested first so that a failed allocation comes back as an error with the
    // output's name; assign then fills in the zeros.
    if (!reserve_elements(t.data, count * image_output_dtype_size(*dtype), "empty output"))
      return failed(msg::kEmptyAlloc, o.name, count);
    t.data.assign(count * image_output_dtype_size(*dtype), 0);
    t.name = o.name;
    t.content = o.content;
    t.shape = std::move(shape);
    t.dtype = *dtype;
    bundle.tensors.push_back(std::move(t));
  }
  // No decode ran to supply the order, so it is taken from the image program.
  bundle.thumbnail_order = plan.image_program.tiling.thumbnail_order;
  return bundle;
}

// Compares the batch axis of each produced tensor with the row count its layout promises.
// Structural outputs and outputs without a contract are skipped, and a missing tensor is accepted
// only if the output is optional.
MediaStatus validate_layouts(const GroupedOutputPlan& plan, const MediaOutputBundle& bundle,
                             const std::vector<std::uint64_t>& parts_per_request, std::uint64_t total_parts,
                             std::uint64_t requests, const std::optional<OwnershipLevels>& ownership) {
  for (const auto& o : plan.outputs) {
    if (plan.structural_names.count(o.name) || !o.contract) continue;
    const ImageOutputTensor* t = find_tensor(bundle.tensors, o.name);
    if (t == nullptr) {
      if (o.optional) continue;
      return failed(msg::kNotProducedForLayout, o.name);
    }
    const ContractSpec& c = *o.contract;
    std::uint64_t expected = 0;
    switch (c.layout) {
      case BatchLayoutKind::Shared:
        // A shared tensor has no row per request, so it fits only a single part in a single
        // request. The continue skips the axis comparison, which has no expected count here.
        if (total_parts > 1 || requests > 1)
          return unsupported(plan.component, msg::kSharedLayout, o.name, total_parts, requests);
        continue;
      case BatchLayoutKind::RequestAligned:
        // The per-request counts are checked as well as the total: parts [2, 0] over two requests
        // would add up to the right extent while giving one request the other's row.
        if (auto r = check_request_rows(plan.component, o.name, parts_per_request, 1, "request_aligned"); !r) return r;
        expected = requests;
        break;
      case BatchLayoutKind::RequestExpanded: {
        if (auto r = check_request_rows(plan.component, o.name, parts_per_request, c.factor, "request_expanded"); !r)
          return r;
        // With 2 requests and a factor of 3 the parts must be [3, 3] and the axis 6 long.
        const auto n = checked_mul(requests, c.factor);
        if (!n) return failed(msg::kExpandedOverflow, o.name);
        expected = *n;
        break;
      }
      case BatchLayoutKind::TokenPacked:
        // Packed rows are counted by the leaves of the ownership levels, so without levels there
        // is no number to compare with.
        if (!ownership) return unsupported(plan.component, msg::kNoChain, o.name);
        expected = ownership->leaves;
        break;
      case BatchLayoutKind::RuntimeSequenceState: return unsupported(plan.component, msg::kRuntimeState, o.name);
    }
    // The axis comes from the contract and the rank from the produced tensor, so it is bounded
    // before it is used as an index.
    if (c.axis >= t->shape.size()) return failed(msg::kAxisOutside, o.name, c.axis, shape_text(t->shape));
    // Viewed as signed, an extent above the int64 maximum shows up as negative and is refused on
    // the next line.
    const auto extent = static_cast<std::int64_t>(t->shape[c.axis]);
    if (extent < 0) return failed(msg::kNegativeAxisExtent, o.name, extent, c.axis);
    if (static_cast<std::uint64_t>(extent) != expected)
      return unsupported(plan.component, msg::kAxisExtent, o.name, extent, c.axis, batch_layout_name(c.layout), expected);
  }
  return {};
}

// Computes the lengths tensor called name from the outputs whose padding refers to it. The padded
// tensor must have one row per expansion summary, and each summary must have been expanded to the
// padded extent; its unit_count is then the valid length. For shape [2, 576, 1024] padded on axis
// 1 with unit counts 400 and 576, the result is [400, 576].
MediaResult<std::vector<std::int64_t>> valid_lengths(const GroupedOutputPlan& plan, const MediaOutputBundle& bundle,
                                                     const std::string& name) {
  // Unset means no padded output has been handled yet, which differs from a list that is set but
  // empty.
  std::optional<std::vector<std::int64_t>> lengths;
  for (const auto& o : plan.outputs) {
    if (!o.contract) continue;
    for (const auto& p : o.contract->padding) {
      if (p.valid_lengths != name) continue;
      const ImageOutputTensor* t = find_tensor(bundle.tensors, o.name);
      if (t == nullptr) return failed(msg::kPaddedNotProduced, o.name);
      // The first axis that carries the padded symbol is used.
      std::optional<std::size_t> d;
      for (std::size_t k = 0; k < o.contract->shape.size() && !d; ++k)
        if (o.contract->shape[k].kind == ContractDim::Kind::Symbol && o.contract->shape[k].symbol == p.dimension) d = k;
      if (!d) return failed(msg::kPaddedNoDimension, o.name, p.dimension);
      if (*d >= t->shape.size()) return failed(msg::kPaddedDimensionRank, o.name, p.dimension, *d, shape_text(t->shape));
      // Extents before the padded axis multiply into the row count. If the padded axis comes first
      // the product stays 1, so exactly one summary must exist; in an empty batch a zero extent in
      // front matches zero summaries.
      std::uint64_t outer = 1;
      for (std::size_t k = 0; k < *d; ++k) {
        if (static_cast<std::int64_t>(t->shape[k]) < 0)
          return failed(msg::kOuterNegative, o.name, static_cast<std::int64_t>(t->shape[k]));
        const auto n = checked_mul(outer, t->shape[k]);
        if (!n) return failed(msg::kOuterOverflow, o.name);
        outer = *n;
      }
      const auto& summaries = bundle.expansion_summaries;
      if (outer != summaries.size())
        return unsupported(plan.component, msg::kValidLengthRows, name, outer, o.name, p.dimension, summaries.size());
      const auto E = static_cast<std::int64_t>(t->shape[*d]);
      if (E < 0) return failed(msg::kPaddedNegative, o.name, E);
      std::vector<std::int64_t> values;
      // Rows share one physical length, so a summary expanded to another length means the tensor's
      // extent does not describe it.
      for (const auto& s : summaries)
        if (s.expansion_length != static_cast<std::uint64_t>(E))
          return unsupported(plan.component, msg::kNotPhysicalExtent, name, o.name, p.dimension);
      for (std::size_t i = 0; i < summaries.size(); ++i) {
        // A valid length may equal the padded extent but not pass it, or readers would run beyond
        // the row.
        if (summaries[i].unit_count > static_cast<std::uint64_t>(E))
          return failed(msg::kValidLengthExceeds, o.name, i, summaries[i].unit_count, p.dimension, E);
        values.push_back(static_cast<std::int64_t>(summaries[i].unit_count));
      }
      // Several padded outputs may name the same lengths tensor; the first sets the values and
      // later ones must agree exactly.
      if (!lengths) lengths = std::move(values);
      else if (*lengths != values) return failed(msg::kValidLengthsDiffer, name);
    }
  }
  return lengths.value_or(std::vector<std::int64_t>{});
}

// Builds the companion tensors in the order of the declared outputs. A name is looked up first
// among the chain's offsets, then among its owners, and if neither matches it is a valid lengths
// tensor.
MediaResult<std::vector<ImageOutputTensor>> synthesize_structural(const GroupedOutputPlan& plan,
                                                                  const MediaOutputBundle& bundle,
                                                                  const std::optional<OwnershipLevels>& ownership) {
  std::vector<ImageOutputTensor> out;
  for (const auto& o : plan.outputs) {
    if (!plan.structural_names.count(o.name)) continue;
    if (!o.contract) return failed(msg::kStructuralContract, o.name);
    // The program's output and its contract each declare a type, and both must say int64 because
    // int64_tensor writes nothing else.
    if (o.dtype != "int64" || o.contract->dtype != "int64") return failed(msg::kStructuralInt64, o.name);
    if (o.contract->shape.size() != 1)
      return unsupported(plan.component, msg::kStructuralRank, o.name, o.contract->shape.size());
    // Points into the ownership levels without copying them; null means no match so far and also
    // ends the two searches once one is found.
    const std::vector<std::int64_t>* values = nullptr;
    // The chain's names and the computed levels share an index, so chain entry l names the tensors
    // of level l, with the innermost at 0.
    for (std::size_t l = 0; l < plan.ownership_chain.size() && values == nullptr; ++l)
      if (plan.ownership_chain[l].first == o.name && ownership && l < ownership->levels.size())
        values = &ownership->levels[l].offsets;
    for (std::size_t l = 0; l < plan.ownership_chain.size() && values == nullptr; ++l)
      if (plan.ownership_chain[l].second == o.name && ownership && l < ownership->levels.size())
        values = &ownership->levels[l].owner;
    if (values != nullptr) {
      out.push_back(int64_tensor(o, *values));
      continue;
    }
    auto lengths = valid_lengths(plan, bundle, o.name);
    if (!lengths) return tl::unexpected(lengths.error());
    out.push_back(int64_tensor(o, *lengths));
  }
  return out;
}

}  // namespace

// Collects the ownership chain and the names of the companion outputs. A single set of levels is
// computed per run, so token-packed outputs must agree on one chain, names and order included.
// Without a packed output the chain is empty, which later means one part per item and no offsets.
MediaResult<PackOwnership> build_pack_ownership(std::string_view component, const std::vector<VisionOutputSpec>& outputs) {
  PackOwnership result;
  std::optional<OwnershipChain> chain;
  for (const auto& o : outputs) {
    if (!o.contract || o.contract->layout != BatchLayoutKind::TokenPacked) continue;
    OwnershipChain own;
    for (const auto& level : o.contract->levels) own.emplace_back(level.offsets, level.owner);
    if (!chain) chain = std::move(own);
    else if (own != *chain) return unsupported(component, msg::kChainMismatch, o.name, chain_text(own), chain_text(*chain));
  }
  result.chain = chain.value_or(OwnershipChain{});
  // Padding is gathered from contracts of every layout, and the set merges outputs that share a
  // lengths tensor.
  for (const auto& o : outputs)
    if (o.contract)
      for (const auto& p : o.contract->padding) result.valid_length_names.insert(p.valid_lengths);
  // The pointers refer to elements of outputs, which stays unchanged while the map is in use.
  std::map<std::string, const VisionOutputSpec*> by_name;
  for (const auto& o : outputs) by_name.emplace(o.name, &o);
  // One map serves the three kinds of check below, so a name used both as an owner map and as
  // valid lengths is caught too.
  std::map<std::string, std::string> roles;
  for (const auto& [offsets, owner] : result.chain) {
    if (auto r = check_structural_companion(roles, by_name, offsets, "ownership offsets", "pack_offsets"); !r)
      return tl::unexpected(r.error());
    if (auto r = check_structural_companion(roles, by_name, owner, "ownership owner map", "pack_owner"); !r)
      return tl::unexpected(r.error());
  }
  // Valid lengths are held to no particular content, unlike the offsets and owner maps above.
  for (const auto& name : result.valid_length_names)
    if (auto r = check_structural_companion(roles, by_name, name, "padding valid lengths", std::nullopt); !r)
      return tl::unexpected(r.error());
  for (const auto& [name, role] : roles) result.structural_names.insert(name);
  return result;
}

// Finds how many rows each request must supply. request_aligned means 1 and request_expanded means
// its factor, so the two agree only at factor 1. The result is unset if no output uses either
// layout, and the caller then assumes 1.
MediaResult<std::optional<std::uint64_t>> check_request_expanded_outputs(std::string_view component,
                                                                         const std::vector<VisionOutputSpec>& outputs,
                                                                         const std::set<std::string>& structural_names) {
  std::optional<std::uint64_t> rows;
  for (const auto& o : outputs) {
    if (structural_names.count(o.name) || !o.contract) continue;
    std::uint64_t need;
    if (o.contract->layout == BatchLayoutKind::RequestAligned) {
      need = 1;
    } else if (o.contract->layout == BatchLayoutKind::RequestExpanded) {
      // A factor of zero would demand requests without parts, so it is refused and the row count
      // is at least 1.
      if (o.contract->factor == 0) return failed(msg::kFactorZero, o.name);
      need = o.contract->factor;
    } else {
      continue;
    }
    if (!rows) rows = need;
    else if (*rows != need) return unsupported(component, msg::kRowsDiffer, *rows, o.name, need);
  }
  return rows;
}

// An empty list of counts passes. On a mismatch the message lists the counts of the whole group,
// not just the wrong one.
MediaStatus check_request_rows(std::string_view component, std::string_view output, const std::vector<std::uint64_t>& counts,
                               std::uint64_t rows, std::string_view layout) {
  for (std::uint64_t c : counts)
    if (c != rows)
      return unsupported(component, msg::kRequestRows, output, layout, rows, fmt::format("[{}]", fmt::join(counts, ", ")));
  return {};
}

// Turns child counts into offsets by a running sum and repeats each parent's index once per child.
// Counts [2, 0, 3] give offsets [0, 2, 2, 5] and owners [0, 0, 2, 2, 2]; a parent without children
// repeats an offset and adds no owner.
MediaResult<OwnershipLevelValues> count_parts_per_parent(const std::vector<std::uint64_t>& counts, std::string_view label) {
  OwnershipLevelValues level;
  // The leading zero makes offsets one longer than counts, so parent p spans offsets[p] to
  // offsets[p + 1].
  level.offsets.push_back(0);
  std::uint64_t sum = 0;
  for (std::size_t p = 0; p < counts.size(); ++p) {
    // Wrapping is checked before the int64 bound, because a wrapped sum could look small enough to
    // pass.
    const auto s = checked_add(sum, counts[p]);
    if (!s) return invalid_ownership(msg::kCountOverflow, label, p);
    if (*s > kI64Max) return invalid_ownership(msg::kCountExceedsI64, label, *s);
    sum = *s;
    level.offsets.push_back(static_cast<std::int64_t>(sum));
    level.owner.insert(level.owner.end(), counts[p], static_cast<std::int64_t>(p));
  }
  return level;
}

// Checks that the offsets and owner maps of one or two levels describe the same tree. Levels are
// stored innermost first but walked from the outermost, since the children of one level are the
// parents of the next. With 2 requests holding 2 and 1 items, and items holding 1, 3 and 2 parts,
// the parent count goes from 2 to 3 and ends at 6 leaves.
MediaResult<OwnershipLevels> validate_ownership_levels(std::uint64_t top, std::vector<OwnershipLevelValues> levels) {
  if (levels.size() != 1 && levels.size() != 2) return invalid_ownership(msg::kLevelCount, levels.size());
  std::uint64_t parents = top;
  for (std::size_t step = 0; step < levels.size(); ++step) {
    const std::size_t index = levels.size() - 1 - step;
    const OwnershipLevelValues& level = levels[index];
    const auto expected = checked_add(parents, std::uint64_t{1});
    if (!expected) return invalid_ownership(msg::kParentOverflow, index);
    if (level.offsets.size() != *expected)
      return invalid_ownership(msg::kOffsetsLength, index, level.offsets.size(), parents, *expected);
    // The length check above guarantees at least one entry, so index 0 exists.
    if (level.offsets[0] != 0) return invalid_ownership(msg::kOffsetZero, index, level.offsets[0]);
    for (std::size_t j = 0; j + 1 < level.offsets.size(); ++j)
      if (level.offsets[j + 1] < level.offsets[j])
        return invalid_ownership(msg::kNotMonotonic, index, j, level.offsets[j], level.offsets[j + 1]);
    const std::int64_t last = level.offsets.back();
    if (last < 0) return invalid_ownership(msg::kFinalNegative, index);
    // Together with the rising offsets this keeps each index in the next loop inside the owner
    // map.
    if (static_cast<std::uint64_t>(last) != level.owner.size())
      return invalid_ownership(msg::kFinalOwner, index, last, level.owner.size());
    for (std::uint64_t p = 0; p < parents; ++p)
      for (std::int64_t c = level.offsets[p]; c < level.offsets[p + 1]; ++c)
        if (level.owner[c] != static_cast<std::int64_t>(p)) return invalid_ownership(msg::kOwnerAt, index, c, level.owner[c], p);
    // Each child becomes a parent of the next level inward.
    parents = level.owner.size();
  }
  OwnershipLevels out;
  out.top = top;
  // The leaf count is read before the levels are moved out on the next line.
  out.leaves = levels.front().owner.size();
  out.levels = std::move(levels);
  return out;
}

// One level: the items themselves are the leaves, and top is the number of requests.
MediaResult<OwnershipLevels> collect_request_items(const std::vector<std::uint64_t>& items_per_request) {
  auto level = count_parts_per_parent(items_per_request, "request item");
  if (!level) return tl::unexpected(level.error());
  std::vector<OwnershipLevelValues> levels;
  levels.push_back(std::move(*level));
  return validate_ownership_levels(items_per_request.size(), std::move(levels));
}

// Two levels: items own parts and requests own items. Input [[1, 3], [2]] flattens to part counts
// [1, 3, 2] and item counts [2, 1], so items are numbered across the whole group and do not
// restart in each request.
MediaResult<OwnershipLevels> collect_media_items(const std::vector<std::vector<std::uint64_t>>& parts_per_item) {
  std::vector<std::uint64_t> flat, items;
  for (const auto& request : parts_per_item) {
    flat.insert(flat.end(), request.begin(), request.end());
    items.push_back(request.size());
  }
  auto inner = count_parts_per_parent(flat, "nested physical part");
  if (!inner) return tl::unexpected(inner.error());
  auto outer = count_parts_per_parent(items, "request item");
  if (!outer) return tl::unexpected(outer.error());
  std::vector<OwnershipLevelValues> levels;
  // The inner level goes first, to match the order that the validation and the chain's names
  // expect.
  levels.push_back(std::move(*inner));
  levels.push_back(std::move(*outer));
  return validate_ownership_levels(parts_per_item.size(), std::move(levels));
}

// Dimensions without a fixed size become -1.
std::vector<std::int64_t> contract_dims_as_i64(const ContractSpec& contract) {
  std::vector<std::int64_t> dims;
  for (const auto& d : contract.shape) dims.push_back(d.kind == ContractDim::Kind::Fixed ? d.extent : -1);
  return dims;
}

// Builds the plan that later runs reuse. The ownership names come first because the row check and
// the image program both need to know which outputs are structural.
MediaResult<GroupedOutputPlan> prepare_grouped_image_adapter(std::string_view component,
                                                             const std::vector<std::int64_t>& pixel_dims,
                                                             const VisionProgramSpec& section) {
  GroupedOutputPlan plan;
  plan.component = std::string(component);
  for (const auto& t : section.transforms)
    if (t.op == "pad_frames" || t.op == "sample_frames") return unsupported(component, msg::kTemporalTransform, t.op);
  auto ownership = build_pack_ownership(component, section.outputs);
  if (!ownership) return tl::unexpected(ownership.error());
  auto rows = check_request_expanded_outputs(component, section.outputs, ownership->structural_names);
  if (!rows) return tl::unexpected(rows.error());
  // The search runs backwards so that the last pad, which decides the final length, supplies the
  // target for empty outputs.
  for (auto it = section.transforms.rbegin(); it != section.transforms.rend(); ++it)
    if (it->op == "pad") {
      plan.pad_target = it->target_length;
      break;
    }
  auto program = resolve_vision_input_metadata(pixel_dims, section, ownership->structural_names);
  if (!program) return tl::unexpected(program.error());
  plan.image_program = std::move(*program);
  plan.request_rows = *rows;
  plan.outputs = section.outputs;
  // The sets are moved only now, since the calls above still read them.
  plan.ownership_chain = std::move(ownership->chain);
  plan.valid_length_names = std::move(ownership->valid_length_names);
  plan.structural_names = std::move(ownership->structural_names);
  return plan;
}

// Runs one group. Parts are flattened in request, item, part order, the same order that the
// ownership offsets count in, so the decoded rows line up with the offsets. request_count is
// passed separately and is what the layout checks and empty shapes use as the number of requests.
MediaResult<GroupedOutputs> validate_grouped_output_contracts(const GroupedOutputPlan& plan,
                                                              const GroupedRequests& requests,
                                                              std::uint64_t request_count) {
  // L is the number of ownership levels and R the number of rows each request owes.
  const std::size_t L = plan.ownership_chain.size();
  const std::uint64_t R = plan.request_rows.value_or(1);
  std::vector<std::uint64_t> items_per_request, parts_per_request;
  std::vector<std::vector<std::uint64_t>> parts_per_item;
  std::vector<std::span<const std::uint8_t>> flat;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const auto& items = requests[r];
    // Without a chain nothing records how many items belong to a request, so the number must be
    // the fixed R.
    if (L == 0 && items.size() != R) return unsupported(plan.component, msg::kRequestItems, r, items.size(), R);
    std::uint64_t physical = 0;
    std::vector<std::uint64_t> counts;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::uint64_t k = items[i].size();
      // A second level is needed to record several parts in one item, so with fewer levels each
      // item is exactly one part.
      if (L < 2 && k != 1) return unsupported(plan.component, msg::kMultiPart, r, i, k, L);
      counts.push_back(k);
      const auto sum = checked_add(physical, k);
      if (!sum) return failed(msg::kRequestPhysical, r);
      physical = *sum;
      flat.insert(flat.end(), items[i].begin(), items[i].end());
    }
    items_per_request.push_back(items.size());
    parts_per_request.push_back(physical);
    // Part counts per item matter only to the nested form; one level needs just the item counts.
    if (L == 2) parts_per_item.push_back(std::move(counts));
  }
  std::optional<OwnershipLevels> ownership;
  if (L == 1 || L == 2) {
    auto levels = L == 1 ? collect_request_items(items_per_request) : collect_media_items(parts_per_item);
    if (!levels) return tl::unexpected(levels.error());
    ownership = std::move(*levels);
  }
  MediaOutputBundle bundle;
  // An empty group has nothing to decode, but its outputs still need shapes and types.
  if (!flat.empty()) {
    auto decoded = decode_image_batch(plan.image_program, std::move(flat));
    if (!decoded) return failed("{}", decoded.error().alternate());
    bundle = std::move(*decoded);
  } else {
    auto empty = empty_bundle(plan, request_count);
    if (!empty) return tl::unexpected(empty.error());
    bundle = std::move(*empty);
  }
  std::uint64_t total_parts = 0;
  for (std::uint64_t n : parts_per_request) {
    const auto sum = checked_add(total_parts, n);
    if (!sum) return failed("{}", msg::kGroupPhysical);
    total_parts = *sum;
  }
  // Extents are checked before the companion tensors are built, so those describe rows already
  // known to match.
  if (auto r = validate_layouts(plan, bundle, parts_per_request, total_parts, request_count, ownership); !r)
    return tl::unexpected(r.error());
  auto structural = synthesize_structural(plan, bundle, ownership);
  if (!structural) return tl::unexpected(structural.error());

  // Decoded and synthesized tensors meet in one map so that the result can follow the declared
  // order.
  std::map<std::string, ImageOutputTensor> by_name;
  for (auto& t : bundle.tensors) by_name.emplace(t.name, std::move(t));
  for (auto& t : *structural) by_name.emplace(t.name, std::move(t));
  std::vector<ImageOutputTensor> final_list;
  for (const auto& o : plan.outputs) {
    auto it = by_name.find(o.name);
    if (it == by_name.end()) {
      if (o.optional) continue;
      return failed(msg::kNotMaterialized, o.name);
    }
    final_list.push_back(std::move(it->second));
    // Used entries are removed, so whatever remains afterwards was produced without being declared
    // and is an error.
    by_name.erase(it);
  }
  if (!by_name.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, t] : by_name) names.push_back(name);
    return failed(msg::kUndeclaredOutputs, fmt::join(names, ", "));
  }
  bundle.tensors = std::move(final_list);
  return GroupedOutputs{std::move(bundle), std::move(ownership)};
}

// Runs a single image through the grouped path. The first output with pixels content supplies the
// dimensions for the image program, so it must have a contract.
MediaResult<GroupedOutputs> run_image_preprocessing(std::string_view component, const VisionProgramSpec& section,
                                                    std::span<const std::uint8_t> encoded) {
  const VisionOutputSpec* pixels = nullptr;
  for (const auto& o : section.outputs)
    if (o.content == "pixels") {
      pixels = &o;
      break;
    }
  if (pixels == nullptr) return program_error(std::string(msg::kNoPixelsOutput));
  if (!pixels->contract) return program_error(msg::kPixelsContract, pixels->name);
  auto plan = prepare_grouped_image_adapter(component, contract_dims_as_i64(*pixels->contract), section);
  if (!plan) return tl::unexpected(plan.error());
  // One request with one item of one part. A section whose outputs need more than one row per
  // request is therefore refused by the checks that follow.
  const GroupedRequests requests = {{{encoded}}};
  return validate_grouped_output_contracts(*plan, requests, 1);
}

}  // namespace corvane::preprocess
