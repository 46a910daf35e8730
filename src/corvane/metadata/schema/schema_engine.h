// Records of the engine that are written out, never read: the memory-strategy
// plan with its compact JSON text, the debug form of read schema values, the
// turn and publication error texts, and the small shared helpers of the
// workflow interpreter (name predicates, the built-in adapter registry, the
// resolution of a decoder port by its shape).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/metadata/document/descriptor.h"

namespace corvane::metadata::schema {

// ---- memory-strategy plan ----

enum class MemoryStrategyKind : std::uint8_t { Compatibility, FullResident, DynamicWeightResidency, MoeRoutingAware, Unknown };
enum class WeightAccessPattern : std::uint8_t { SequentialDense, MoeRouted, Iterative, Unknown };
enum class DecisionSource : std::uint8_t { Inference, ExplicitOverride, CompatibilityDefault, Unknown, Unavailable };

std::string_view name_of(MemoryStrategyKind k);
std::string_view name_of(WeightAccessPattern p);
std::string_view name_of(DecisionSource s);

struct LayerWeightBytes {
  std::uint64_t layer_index = 0;
  std::uint64_t bytes = 0;
  bool operator==(const LayerWeightBytes&) const = default;
};

struct MemoryPolicyApplication {
  bool weight_offload_enabled = false;
  std::optional<std::uint64_t> device_budget_bytes;
  bool scan_resistant_dense = false;
  bool managed_no_spill = false;
  std::optional<std::uint64_t> managed_limit_bytes;
  bool device_budget_is_override = false;
  bool auto_enabled_from_vram_limit = false;
  bool operator==(const MemoryPolicyApplication&) const = default;
};

struct MemoryStrategyDecision {
  std::string field;
  std::string value;
  DecisionSource source = DecisionSource::Unknown;
  std::optional<std::string> inferred_value;
  std::string reason;
  std::string evidence;
};

struct MemoryStrategyPlan {
  MemoryStrategyKind strategy = MemoryStrategyKind::Unknown;
  MemoryStrategyKind inferred_strategy = MemoryStrategyKind::Unknown;
  WeightAccessPattern weight_access_pattern = WeightAccessPattern::Unknown;
  std::uint64_t total_weight_bytes = 0;
  std::uint64_t resident_f32_cache_bytes = 0;
  bool f32_weight_cache_admitted = false;
  std::optional<std::uint64_t> kv_bytes_per_token;
  std::vector<LayerWeightBytes> per_layer_weight_bytes;
  std::optional<std::uint64_t> resolved_device_budget_bytes;
  std::optional<bool> fits_resolved_device_budget;
  MemoryPolicyApplication application;
  bool advisory_only = false;
  std::vector<MemoryStrategyDecision> decisions;
};

// The plan as compact JSON, every key present, in the fixed order.
std::string memory_strategy_plan_json(const MemoryStrategyPlan& plan);

// ---- debug form of read values ----

// The printed form of a value read as `type`: records as "Name { key: value,
// ... }", variants with data as "Name { ... }" or "Name(value)", variants
// without data by name, strings quoted and escaped, optional keys as None or
// Some(...), maps as "{key: value, ...}", lists in brackets. `pretty` puts
// every field and item on its own line, indented by four spaces.
std::string debug_form(const Value& value, const TypeDesc& type, bool pretty = false);

// ---- printed forms of records built by hand ----

// A value in its printed form, built once and rendered by the rule of
// `debug_form`: compact, or pretty with every field and item on its own line.
struct DebugNode {
  enum class Kind : std::uint8_t { Atom, Record, Wrapper, List, Map };
  Kind kind = Kind::Atom;
  std::string text;                                        // an atom's text; a record's or wrapper's name
  std::vector<std::pair<std::string, DebugNode>> entries;  // record fields; map entries keyed by the raw key
  std::vector<DebugNode> items;                            // list items; a wrapper's one value

  static DebugNode atom(std::string text);
  static DebugNode str(std::string_view s);  // quoted and escaped
  static DebugNode num(std::uint64_t v);
  static DebugNode boolean(bool b);
  static DebugNode optional(std::optional<DebugNode> v);  // None or Some(v)
  static DebugNode optional_str(const std::optional<std::string>& s);
  static DebugNode record(std::string name, std::vector<std::pair<std::string, DebugNode>> fields);
  static DebugNode wrapper(std::string name, DebugNode value);
  static DebugNode list(std::vector<DebugNode> items);
  // Entries in the given order (callers pass ordered maps); keys print quoted.
  static DebugNode map(std::vector<std::pair<std::string, DebugNode>> entries);
  static DebugNode str_map(const std::map<std::string, std::string>& entries);

  std::string render(bool pretty = false) const;
};

// ---- turn and publication texts ----

enum class TurnResolution : std::uint8_t { Committed, Aborted };
std::string_view name_of(TurnResolution r);

DebugNode turn_transaction_id_form(std::uint64_t id);  // TurnTransactionId(7)
DebugNode turn_baseline_id_form(std::uint64_t id);     // TurnBaselineId(3)
DebugNode output_stream_id_form(std::string_view id);  // OutputStreamId("main")

// A turn that was already resolved when `operation` was asked of it.
struct TurnTransactionResolutionError {
  std::uint64_t transaction = 0;
  TurnResolution resolution = TurnResolution::Committed;
  std::string operation;
  DebugNode debug_form() const;
};

// "output publication journal for transaction TurnTransactionId(7) is already
// committed; cannot {operation}. ..."
std::string publication_journal_error(std::uint64_t transaction, TurnResolution resolution, std::string_view operation);
std::string turn_transaction_error(std::uint64_t transaction, TurnResolution resolution, std::string_view operation);
std::string turn_admission_missing_writer(std::string_view state);
std::string turn_admission_snapshot_failed(std::string_view state, std::string_view failure);

// ---- interpreter helpers ----

// True when `name` is `exact`, begins with `prefix`, or is `stem` followed by
// nothing but decimal digits (none included).
bool matches_name_or_indexed_prefix(std::string_view name, std::string_view exact, std::string_view prefix,
                                    std::string_view stem);
// Whether an ordered set of names holds `name` (byte-wise).
bool name_set_contains(const std::set<std::string>& names, const std::string& name);

enum class BuiltinAdapter : std::uint8_t { ImagePreprocess, VideoPreprocess, AudioPreprocess, GrammarGuidance, Telemetry,
                                           ParameterOverlay, TextAssembly };
// The built-in adapter that runs (component identifier, contract version), if any.
std::optional<BuiltinAdapter> find_builtin_adapter(std::string_view id, std::string_view version);
// What the text-assembly adapter answers when a workflow invokes it.
std::string text_assembly_refusal(std::string_view component);

// A port of a model session as the session reports it; the element type by
// its name ("Float32", "Int64", ...), as failure texts print it.
struct SessionPort {
  std::string name;
  std::vector<std::int64_t> shape;
  std::string_view element_type;
};

// The one port that fits `role`: nothing when none fits, the name when one
// does, and an error naming every fitting port when several do.
tl::expected<std::optional<std::string>, std::string> resolve_unique_port(
    std::span<const SessionPort> ports, std::string_view role, const std::function<bool(const SessionPort&)>& fits);

// ---- comparisons of read workflow values ----

// Whether two shapes of equal rank (lists of read dimensions) hold two
// different fixed sizes at one position, from `pos` on; `pos` is left just
// after the conflict or at the end.
bool shape_fixed_dimensions_conflict(const Value& a, const Value& b, std::size_t& pos);

// Whether the first `n` dimensions of two shapes agree: the same fixed size,
// the same symbol, or both any.
bool representations_equal(const Value& a, const Value& b, std::size_t n);

// Whether two `padding` lists of length `n` agree entry by entry.
bool padded_dimensions_equal(const Value& a, const Value& b, std::size_t n);

// Element types with the fp32/fp16/bf16 aliases folded, rank, batch layout,
// padding, then dimensions: symbols and Any match any dimension, only two
// different fixed sizes differ. `optional` is not compared.
bool tensor_contracts_equal(const Value& a, const Value& b);
// As above, but every dimension must match exactly (kind and value).
bool tensor_contracts_strictly_equal(const Value& a, const Value& b);
// Two batch layouts of the same kind with the same axes and levels.
bool batch_layouts_equal(const Value& a, const Value& b);

// Whether two tensor contracts agree field by field.
inline bool tensor_contracts_identical(const Value& a, const Value& b) { return values_identical(a, b); }

// The recorded description of a workflow value, or "SSA value '{name}' with no
// proved semantic source".
std::string ssa_value_without_semantic_source_error(const std::optional<std::string>& recorded, std::string_view name);

}  // namespace corvane::metadata::schema
