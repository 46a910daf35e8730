// The adapters section: capability, cache and selection, the LoRA target
// manifest, every artifact with its weights and bindings, wire-index
// contiguity, and the workflow's parameter overlays.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/metadata/document/messages.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "support/env.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Text that trims to nothing counts as missing, so a required string made of spaces fails the same
// way as an empty one.
bool blank(std::string_view s) { return support::trim_unicode_space(s).empty(); }

// The match is exact and case-sensitive, and it takes both the long and the short spelling of the
// same width: "float16" and "fp16" pass, while "float64" and "Float16" do not.
bool float_dtype(std::string_view d) {
  return d == "float16" || d == "float32" || d == "bfloat16" || d == "fp16" || d == "fp32" || d == "bf16";
}

// The isfinite test rejects NaN and both infinities, and the comparison then rejects zero and
// negative values.
bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// Adapter scales are applied in float32: a larger alpha would become an
// infinite factor and non-finite outputs.
void check_alpha_range(Violations& out, const std::string& path, double alpha) {
  // Infinity and NaN are left to positive_finite, which the callers also run, so one bad alpha
  // does not produce two messages. For example 1e39 is a finite double but lies above the float32
  // maximum of about 3.4e38, and is reported here.
  if (std::isfinite(alpha) && alpha > std::numeric_limits<float>::max())
    out.push_back(fmt::format("{}.alpha {} exceeds the float32 range adapter scales are applied in", path, alpha));
}

// Shortest round-trip decimal, no exponent, no trailing ".0" (16, 0.5).
std::string shortest(double v) {
  std::string s = float_plain(v);
  // The length test keeps at least one character in front of the cut, so "16.0" becomes "16" while
  // "0.5" is left as it is.
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

using Binding = std::tuple<std::string_view, std::string_view, bool, std::string_view, std::uint64_t, std::uint64_t>;

// Facts gathered across the whole adapters section during one validation. Targets must be checked
// before artifacts, because artifact bindings are resolved through the target map filled by
// check_target. The views and pointers borrow from the document, so it must outlive this object
// and stay unmodified.
struct State {
  std::map<std::string_view, const Value*> target_by_id;
  // Each tuple is component, initializer, whether a slice exists, and the slice's role, offset and
  // width. The flag keeps a target without a slice distinct from one whose slice has an empty role
  // and a zero range.
  std::set<Binding> resolved_bindings;
  // The order of this set matters: the contiguity check at the end of validate_adapter_service
  // walks it in ascending order.
  std::set<std::uint64_t> seen_indices;
  std::set<std::pair<std::string_view, std::string_view>> seen_identities;
};

// One row of expectations for a selection field. The field name and role_name appear in messages,
// while key, dtype, two_dimensional and role drive the checks themselves.
struct SelectionRow {
  std::string_view field;
  std::size_t key;
  std::string_view dtype;
  bool two_dimensional;
  std::string_view role;  // document spelling
  std::string_view role_name;
};

// The segments and scales rows carry a second axis of length max_adapters; the other two have one
// value per batch entry. A new selection field needs a row here to be validated by the loop in
// validate_adapter_service.
constexpr SelectionRow kSelectionRows[] = {
    {"segments", kSelectionSegments, "int64", true, "adapter_segments", "AdapterSegments"},
    {"adapter_counts", kSelectionAdapterCounts, "int64", false, "adapter_counts", "AdapterCounts"},
    {"scales", kSelectionScales, "float32", true, "adapter_scales", "AdapterScales"},
    {"active", kSelectionActive, "bool", false, "adapter_active", "AdapterActive"},
};

// Checks that the workflow input named by a selection field has the contract the row describes.
// The conditions are folded into one flag and a failure gives a single message spelling out the
// whole expected contract. With max_adapters 4, the scales row demands float32 of shape [batch,4],
// request_aligned on axis 0, a required input sourced from the request or the application, and the
// adapter_scales role at version 1.0.
void check_adapter_selection_input(const Value& inputs, std::string_view name, const SelectionRow& row,
                                   std::uint64_t max_adapters, Violations& out) {
  const Value* input = inputs.find(name);
  if (input == nullptr) {
    out.push_back(fmt::format("adapters.selection.{} '{}' references an undeclared workflow input", row.field, name));
    return;
  }
  const Value& contract = input->field(kInputContract);
  const Value& shape = contract.field(kContractShape);
  const Value& layout = contract.field(kContractBatchLayout);
  const Value& role = input->field(kInputRole);
  const std::uint32_t source = input->field(kInputSourceKey).variant;
  // The rank is compared before the first dimension is read, so short-circuiting protects the
  // items[0] access on an empty shape. The first dimension must be the symbol "batch" itself;
  // another symbol name does not match.
  bool ok = contract.field(kContractDtype).s == row.dtype && shape.items.size() == (row.two_dimensional ? 2u : 1u) &&
            shape.items[0].variant == kDimSymbol && shape.items[0].items[0].s == "batch";
  // The guard on ok matters here: a passing first test proves the shape has two entries, without
  // which items[1] could be out of range. The second dimension must be a literal, so a symbol is
  // refused even if it would resolve to max_adapters.
  if (ok && row.two_dimensional)
    ok = shape.items[1].variant == kDimFixed && static_cast<std::uint64_t>(shape.items[1].items[0].i) == max_adapters;
  // The variant is tested before the payload is opened, since the first payload field is read as
  // the batch axis.
  ok = ok && layout.variant == kLayoutRequestAligned && layout.items[0].field(0).u == 0;
  ok = ok && input->field(kInputRequired).b && (source == kSourceRequest || source == kSourceApplication);
  // The role must be a runtime role before its payload is read as a version and a nested variant.
  // The variant is then turned into its document spelling for comparison with the row.
  ok = ok && role.variant == kRoleRuntime && role.items[0].field(0).s == "1.0" &&
       kRuntimeInputRoleVariants[role.items[0].field(1).variant].spelling == row.role;
  if (ok) return;
  const std::string shape_text = row.two_dimensional ? fmt::format("[batch,{}]", max_adapters) : "[batch]";
  out.push_back(fmt::format(
      "adapters.selection.{} '{}' must reference a required request/application-sourced {}{} workflow input with "
      "batch_layout request_aligned on axis 0{}",
      row.field, name, row.dtype, shape_text, fmt::format(" and runtime role {}@1.0", row.role_name)));
}

// Validates one target and records it in the shared state for check_artifact. Nothing returns
// early, so a single target can yield several messages and is registered even when some of its
// fields are wrong.
void check_target(std::size_t i, const Value& t, const Value* workflow, State& st, Violations& out) {
  const std::string p = fmt::format("adapters.target_manifest.targets[{}]", i);
  const std::string& id = t.field(kTargetId).s;
  const std::string& component = t.field(kTargetComponent).s;
  if (blank(id) || blank(component) || blank(t.field(kTargetInitializer).s) || blank(t.field(kTargetNodeName).s) ||
      blank(t.field(kTargetOutputName).s))
    out.push_back(fmt::format("{} id, component, initializer, node_name, and output_name must not be empty", p));
  // On a duplicated id the later target replaces the earlier one after the message is queued, so
  // bindings to that id are judged against the last declaration.
  if (!st.target_by_id.insert_or_assign(id, &t).second) out.push_back(fmt::format("{}.id '{}' is duplicated", p, id));
  const Value& slice = t.field(kTargetOutputSlice);
  // Two targets may share an initializer if their slices differ, for instance offset 0 width 64
  // and offset 128 width 64. Two targets with different ids but identical tuples collide, and so
  // do two unsliced targets on the same component and initializer.
  Binding binding{component, t.field(kTargetInitializer).s, !slice.absent(), {}, 0, 0};
  if (!slice.absent())
    binding = {component, t.field(kTargetInitializer).s, true, slice.field(kSliceRole).s, slice.field(kSliceOffset).u,
               slice.field(kSliceWidth).u};
  if (!st.resolved_bindings.insert(binding).second)
    out.push_back(fmt::format("{} duplicates a resolved component/initializer/slice binding", p));
  const std::uint64_t output_features = t.field(kTargetOutputFeatures).u;
  if (t.field(kTargetInputFeatures).u == 0 || output_features == 0)
    out.push_back(fmt::format("{} input_features and output_features must be greater than zero", p));
  const std::string& dtype = t.field(kTargetActivationDtype).s;
  if (!float_dtype(dtype))
    out.push_back(fmt::format("{}.activation_dtype '{}' must be a floating-point tensor dtype", p, dtype));
  // Absence means the target sets no rank of its own; a written zero is an error, not another way
  // to say absent.
  if (!t.field(kTargetRank).absent() && t.field(kTargetRank).u == 0)
    out.push_back(fmt::format("{}.rank must be greater than zero when present", p));
  if (!t.field(kTargetAlpha).absent() && !positive_finite(t.field(kTargetAlpha).f))
    out.push_back(fmt::format("{}.alpha must be finite and greater than zero when present", p));
  // This cannot repeat the message above: that one covers non-finite, zero and negative values,
  // and this one covers finite values too large for float32.
  if (!t.field(kTargetAlpha).absent()) check_alpha_range(out, p, t.field(kTargetAlpha).f);
  if (!slice.absent()) {
    const std::uint64_t offset = slice.field(kSliceOffset).u;
    const std::uint64_t width = slice.field(kSliceWidth).u;
    // The comparison is arranged so that it cannot wrap. With offset UINT64_MAX and width 1 the
    // plain sum would wrap to 0 and look in range, but the offset exceeds UINT64_MAX - 1 and the
    // overflow is caught.
    const bool overflow = offset > UINT64_MAX - width;
    // The overflow test stands before the addition so that the sum is evaluated only when it is
    // exact. With output_features 768, offset 512 and width 256 end exactly at 768 and pass, while
    // width 257 fails. A bad slice rank or alpha is reported through this same message.
    const bool bad = blank(slice.field(kSliceRole).s) || width == 0 ||
                     (!slice.field(kSliceRank).absent() && slice.field(kSliceRank).u == 0) ||
                     (!slice.field(kSliceAlpha).absent() && !positive_finite(slice.field(kSliceAlpha).f)) ||
                     overflow || offset + width > output_features;
    if (bad)
      out.push_back(
          fmt::format("{}.output_slice role must be non-empty and its range must be within output_features", p));
  }
  const Value& graph = t.field(kTargetGraphInputs);
  if (!graph.absent()) {
    const std::string& a = graph.field(kGraphInputA).s;
    const std::string& b = graph.field(kGraphInputB).s;
    const Value& scale = graph.field(kGraphInputScale);
    // The names must be pairwise different, and scale takes part only when it is declared. A
    // present but blank scale is an error.
    if (blank(a) || blank(b) || a == b || (!scale.absent() && (blank(scale.s) || scale.s == a || scale.s == b)))
      out.push_back(
          fmt::format("{}.graph_inputs must contain distinct non-empty a/b/optional-scale input names", p));
  }
  // A null workflow means bare-model metadata, where there is no component table to look in and
  // "model" is the one accepted name.
  if (workflow != nullptr) {
    if (workflow->field(kWorkflowComponents).find(component) == nullptr)
      out.push_back(fmt::format("{}.component '{}' is undeclared", p, component));
  } else if (component != "model") {
    out.push_back(fmt::format("{}.component must be 'model' for bare-model metadata", p));
  }
}

// The loader capability, without its version suffix, and the name shown in messages for one weight
// format.
struct WeightFormat {
  std::string_view loader;
  std::string_view display;
};
// This table is indexed directly by the variant number of the weight format key, so its rows must
// stay in the same order as the enum below and the schema's variants. A format added to the schema
// without a row here would be read past the end.
constexpr WeightFormat kWeightFormats[] = {{"corvane.adapters.json", "Json"},
                                           {"onnxruntime.lora-adapter", "OrtGenai"},
                                           {"corvane.adapters.hf-peft", "HfPeft"},
                                           {"corvane.adapters.safetensors", "Safetensors"}};
// These values are both positions in kWeightFormats and schema variant numbers; reordering one
// side alone would apply the rules of one format to another.
enum { kFormatJson, kFormatOrtGenai, kFormatHfPeft, kFormatSafetensors };

// Relative, under "adapters/{name}/", and no ".." segment at either separator.
bool under_package_path(std::string_view path, std::string_view name) {
  // The trailing slash belongs to the prefix, so for the adapter "foo" a path such as
  // "adapters/foo2/w.bin" does not match.
  const std::string prefix = fmt::format("adapters/{}/", name);
  if (path.empty() || path.front() == '/' || path.substr(0, prefix.size()) != prefix) return false;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final segment is tested too; the
  // end test comes first to keep path[i] in range. In "adapters/foo/.." the last segment is
  // compared at i == size and rejected. Whole segments are compared, so a file called "..x" is
  // accepted.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// Validates one artifact, where n is its key in the artifacts map and also the directory its files
// must live under. It relies on st.target_by_id being complete, and adds the artifact's index and
// identity to the state shared with its siblings.
void check_artifact(const std::string& n, const Value& artifact, State& st, Violations& out) {
  const std::string a = fmt::format("adapters.artifacts.{}", n);
  const std::string& identity = artifact.field(kArtifactIdentity).s;
  const std::string& version = artifact.field(kArtifactVersion).s;
  if (blank(identity) || blank(version)) out.push_back(fmt::format("{} identity and version must not be empty", a));
  const Value& provenance = artifact.field(kArtifactProvenance);
  // Provenance may be left out entirely. Once present it needs a producer, whereas source and
  // revision may be missing but not blank.
  if (!provenance.absent()) {
    const Value& source = provenance.field(kProvenanceSource);
    const Value& revision = provenance.field(kProvenanceRevision);
    if (blank(provenance.field(kProducer).s) || (!source.absent() && blank(source.s)) ||
        (!revision.absent() && blank(revision.s)))
      out.push_back(
          fmt::format("{}.provenance producer and present source/revision values must not be empty", a));
  }
  const std::uint64_t index = artifact.field(kArtifactIndex).u;
  // Duplicates are reported here because the set drops them, and the later contiguity check sees
  // distinct values only.
  if (!st.seen_indices.insert(index).second)
    out.push_back(fmt::format("{}.index {} duplicates another adapter wire ID", a, index));
  // Uniqueness is on the pair, so two versions of the same identity may sit side by side.
  if (!st.seen_identities.insert({identity, version}).second)
    out.push_back(fmt::format("{} duplicates adapter identity {}@{}", a, identity, version));
  const std::uint64_t rank = artifact.field(kArtifactRank).u;
  const double alpha = artifact.field(kArtifactAlpha).f;
  if (rank == 0) out.push_back(fmt::format("{}.rank must be greater than zero", a));
  if (!positive_finite(alpha)) out.push_back(fmt::format("{}.alpha must be finite and greater than zero", a));
  check_alpha_range(out, a, alpha);
  const std::string& dtype = artifact.field(kArtifactDtype).s;
  if (!float_dtype(dtype)) out.push_back(fmt::format("{}.dtype '{}' must be a floating-point adapter dtype", a, dtype));

  const Value& weights = artifact.field(kArtifactWeights);
  if (weights.items.empty()) out.push_back(fmt::format("{}.weights must declare at least one external artifact", a));
  // A given format may appear once per artifact; the same content may be offered in several
  // different formats.
  std::set<std::uint32_t> formats;
  bool ort_genai = false;
  for (std::size_t j = 0; j < weights.items.size(); ++j) {
    const Value& w = weights.items[j];
    const std::uint32_t format = w.field(kWeightFormatKey).variant;
    // One ort_genai entry is enough to set the flag. It is used after this loop, where it makes
    // graph_inputs mandatory on the targets this artifact binds.
    ort_genai |= format == kFormatOrtGenai;
    const WeightFormat& f = kWeightFormats[format];
    if (!formats.insert(format).second) out.push_back(fmt::format("{}.weights contains duplicate format {}", a, f.display));
    const std::string& location = w.field(kWeightLocation).s;
    if (blank(location) || !under_package_path(location, n))
      out.push_back(fmt::format("{}.weights[{}].location must be under package path adapters/{}/", a, j, n));
    const std::string& loader = w.field(kWeightLoaderCapability).s;
    if (blank(loader)) out.push_back(fmt::format("{}.weights[{}].loader_capability must not be empty", a, j));
    const std::string expected = fmt::format("{}@1", f.loader);
    // The capability must match exactly, version included, for example
    // "corvane.adapters.hf-peft@1". A blank value also differs from the expected one, so it gets
    // both messages.
    if (loader != expected)
      out.push_back(fmt::format("{}.weights[{}].loader_capability must be {} for format {}", a, j, expected, f.display));
    const std::string_view encoding = kScaleEncodingVariants[w.field(kWeightScaleEncoding).variant].spelling;
    // The encoding is tied to the format for ort_genai and hf_peft only; the other two formats
    // accept whichever encoding the schema allows.
    if (format == kFormatOrtGenai && encoding != "baked")
      out.push_back(fmt::format("{}.weights[{}].scale_encoding must be baked for ort_genai", a, j));
    if (format == kFormatHfPeft && encoding != "alpha_over_rank")
      out.push_back(fmt::format("{}.weights[{}].scale_encoding must be alpha_over_rank for hf_peft", a, j));
    const Value& config = w.field(kWeightConfigLocation);
    // Equality of the two flags covers both errors. For hf_peft with no config both sides are
    // true; for another format with a config both are false. The two valid combinations make the
    // sides differ.
    if ((format == kFormatHfPeft) == config.absent())
      out.push_back(fmt::format("{}.weights[{}] hf_peft requires config_location; other formats forbid it", a, j));
    if (!config.absent() && !under_package_path(config.s, n))
      out.push_back(fmt::format("{}.weights[{}].config_location must be under package path adapters/{}/", a, j, n));
  }

  const Value& bindings = artifact.field(kArtifactBindings);
  if (bindings.items.empty()) out.push_back(fmt::format("{}.bindings must not be empty", a));
  // These sets are local to the artifact, so different artifacts may reuse the same weight keys
  // and bind the same targets.
  std::set<std::string_view> weight_keys, targets;
  for (std::size_t k = 0; k < bindings.items.size(); ++k) {
    const Value& b = bindings.items[k];
    const std::string bp = fmt::format("{}.bindings[{}]", a, k);
    const std::string& target = b.field(kBindingTarget).s;
    const std::string& weight_key = b.field(kBindingWeightKey).s;
    if (blank(target) || blank(weight_key))
      out.push_back(fmt::format("{} target and weight_key must not be empty", bp));
    if (!weight_keys.insert(weight_key).second)
      out.push_back(fmt::format("{} declares duplicate weight_key '{}'", a, weight_key));
    auto found = st.target_by_id.find(target);
    if (found == st.target_by_id.end()) {
      out.push_back(fmt::format("{}.target '{}' is absent from adapters.target_manifest", bp, target));
      // The remaining checks need the target's declaration, so an unknown target ends this binding
      // here. It does not reach the duplicate-target check either.
      continue;
    }
    const Value& t = *found->second;
    if (ort_genai && t.field(kTargetGraphInputs).absent())
      out.push_back(fmt::format("{}.target '{}' requires graph_inputs for an ort_genai weight artifact", bp, target));
    const Value& brank = b.field(kBindingRank);
    const Value& balpha = b.field(kBindingAlpha);
    if (!brank.absent() && brank.u == 0) out.push_back(fmt::format("{}.rank must be greater than zero when present", bp));
    if (!balpha.absent() && !positive_finite(balpha.f))
      out.push_back(fmt::format("{}.alpha must be finite and greater than zero when present", bp));
    if (!balpha.absent()) check_alpha_range(out, bp, balpha.f);
    // A binding's own rank and alpha override the artifact's defaults, and the policies below
    // judge the resulting pair. With artifact rank 16 and target rank 16, a binding that omits
    // rank passes, while one that sets rank 8 is reported as effective rank 8 violating Some(16).
    const std::uint64_t eff_rank = brank.absent() ? rank : brank.u;
    const double eff_alpha = balpha.absent() ? alpha : balpha.f;
    const Value& trank = t.field(kTargetRank);
    const Value& talpha = t.field(kTargetAlpha);
    if (!trank.absent() && trank.u != eff_rank)
      out.push_back(fmt::format("{} effective rank {} violates target policy Some({})", bp, eff_rank, trank.u));
    // Alphas are compared exactly, without tolerance. The effective value is printed in its
    // shortest form, and the policy value as float_plain writes it.
    if (!talpha.absent() && !(talpha.f == eff_alpha))
      out.push_back(fmt::format("{} effective alpha {} violates target policy Some({})", bp, shortest(eff_alpha),
                                float_plain(talpha.f)));
    const Value& slice = t.field(kTargetOutputSlice);
    // The slice policy is applied in addition to the target's, so one binding can violate both and
    // be reported for each. A rank or alpha missing from the slice places no constraint.
    if (!slice.absent()) {
      const Value& srank = slice.field(kSliceRank);
      const Value& salpha = slice.field(kSliceAlpha);
      if (!srank.absent() && srank.u != eff_rank)
        out.push_back(fmt::format("{} effective rank {} violates output-slice policy Some({})", bp, eff_rank, srank.u));
      if (!salpha.absent() && !(salpha.f == eff_alpha))
        out.push_back(fmt::format("{} effective alpha {} violates output-slice policy Some({})", bp,
                                  shortest(eff_alpha), float_plain(salpha.f)));
    }
    if (!targets.insert(target).second) out.push_back(fmt::format("{} declares duplicate target '{}'", a, target));
  }
}

// A non-blank text parameter of a component contract.
std::optional<std::string_view> text_parameter(const Value& contract, std::string_view key) {
  // A missing parameter, one of another scalar type and a blank one all give nullopt, so callers
  // cannot tell them apart. The variant is tested before the payload is read, and the returned
  // view points into the document.
  const Value* p = contract.field(kContractParameters).find(key);
  if (p == nullptr || p->variant != kScalarText || blank(p->items[0].s)) return std::nullopt;
  return std::string_view(p->items[0].s);
}

// Ties overlay components in the workflow to the adapter manifest: the component and parameter
// they name must together match a declared target.
void check_parameter_overlays(const Value& adapters, const Value& workflow, Violations& out) {
  const Value& components = workflow.field(kWorkflowComponents);
  const Value& targets = adapters.field(kTargetManifestKey).field(0);
  for (std::size_t k = 0; k < components.items.size(); ++k) {
    const Value& contract = components.items[k].field(kComponentContractKey);
    // Components without a contract, or with a different contract id, are not overlays and are
    // skipped.
    if (contract.absent() || contract.field(kContractId).s != "corvane.parameter-overlay") continue;
    const std::string& n = components.keys[k];
    const auto component = text_parameter(contract, "component");
    const auto parameter = text_parameter(contract, "parameter");
    if (!component)
      out.push_back(fmt::format(
          "workflow parameter overlay component '{}' must declare non-empty string parameter 'component'", n));
    if (!parameter)
      out.push_back(fmt::format(
          "workflow parameter overlay component '{}' must declare non-empty string parameter 'parameter'", n));
    // Both parameters are reported separately above, so one component can get two messages. This
    // exit must precede the search, which dereferences both optionals.
    if (!component || !parameter) continue;
    // The parameter is matched against the target's initializer, not its id, and the component
    // must agree on the same target.
    const bool found = std::any_of(targets.items.begin(), targets.items.end(), [&](const Value& t) {
      return t.field(kTargetComponent).s == *component && t.field(kTargetInitializer).s == *parameter;
    });
    if (!found)
      out.push_back(fmt::format("workflow parameter overlay component '{}' targets undeclared adapter parameter '{}.{}'",
                                n, *component, *parameter));
  }
}

}  // namespace

// Entry point for the adapters section. It appends to out and goes on after errors, so one run
// reports as much as possible. A null workflow selects the bare-model rules, and the overlay check
// is then skipped.
void validate_adapter_service(const Value& adapters, const Value* workflow, Violations& out) {
  State st;
  const std::string_view expected = "corvane.adapters@1";
  const std::string& capability = adapters.field(kApplicationCapability).s;
  if (blank(capability))
    out.push_back("adapters.application_capability must not be empty");
  else if (capability != expected)
    out.push_back(fmt::format("adapters.application_capability must be {}", expected));
  if (adapters.field(kAdapterCacheKey).field(kCacheMaxEntries).u == 0)
    out.push_back("adapters.cache.max_entries must be greater than zero");
  const Value& selection = adapters.field(kSelectionKey);
  const std::uint64_t max_adapters = selection.field(kSelectionMaxAdapters).u;
  if (max_adapters == 0) out.push_back("adapters.selection.max_adapters must be greater than zero");
  const Value& artifacts = adapters.field(kAdapterArtifacts);
  if (artifacts.items.empty()) out.push_back("adapters.artifacts must not be empty");

  // With a workflow, a field that is present must resolve to a suitable input, and an absent one
  // is passed over. Without a workflow there are no inputs to resolve against, so segments,
  // adapter_counts and scales only have to be non-blank, and active may be left out.
  for (const SelectionRow& row : kSelectionRows) {
    const Value& value = selection.field(row.key);
    if (workflow != nullptr) {
      if (!value.absent())
        check_adapter_selection_input(workflow->field(kWorkflowInputs), value.s, row, max_adapters, out);
    } else if (row.key != kSelectionActive && blank(value.s)) {
      out.push_back(fmt::format("adapters.selection.{} must not be empty", row.field));
    }
  }

  const Value& targets = adapters.field(kTargetManifestKey).field(0);
  if (targets.items.empty()) out.push_back("adapters.target_manifest.targets must not be empty");
  // Targets go first because check_artifact looks them up in the state this loop fills. Swapping
  // the two loops would report each bound target as absent from the manifest.
  for (std::size_t i = 0; i < targets.items.size(); ++i) check_target(i, targets.items[i], workflow, st, out);
  for (std::size_t k = 0; k < artifacts.items.size(); ++k) check_artifact(artifacts.keys[k], artifacts.items[k], st, out);

  // The set is sorted and free of duplicates, so the indices are contiguous exactly when the nth
  // one equals n. For {0, 1, 3} the third step finds 3 where 2 is expected. An empty set passes
  // here, having been reported above as empty artifacts.
  std::uint64_t expected_index = 0;
  for (std::uint64_t index : st.seen_indices) {
    if (index != expected_index++) {
      // The text starts with the opening brace, so a length above 1 means a number is already
      // there and a comma is needed. The closing brace comes from the format string.
      std::string set = "{";
      for (std::uint64_t v : st.seen_indices) set += (set.size() > 1 ? ", " : "") + std::to_string(v);
      out.push_back(fmt::format("adapters artifact indices must be contiguous from zero; found {}}}", set));
      // Past the first gap the later indices are shifted as well, and the message already lists
      // the full set, so one report is enough.
      break;
    }
  }
  if (workflow != nullptr && !workflow->field(kWorkflowComponents).items.empty())
    check_parameter_overlays(adapters, *workflow, out);
}

}  // namespace corvane::metadata
