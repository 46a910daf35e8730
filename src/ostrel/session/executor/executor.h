// The executor record: what the session build produces and a session run
// walks. One executor per session, and one per control-flow body signature
// (nested in its parent's child cache). The build fills the graph facts, the
// execution plan and, for fully static graphs, the compiled kernels and the
// value buffers; the run-time tables start empty and belong to execution.
//
// An executor is used by one thread at a time (the session's lock). It is
// neither copied nor moved: it is held by unique_ptr, and its destructor
// returns its buffers to the provider, releases its transposed weights and
// rolls back its provider artifact when it owns one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ir/graph.h"
#include "ostrel/memory/activation_plan.h"
#include "ostrel/session/executor/artifacts.h"
#include "ostrel/session/executor/growing_symbols.h"
#include "ostrel/session/executor/kernel_cache.h"
#include "ostrel/session/executor/residency.h"
#include "ostrel/session/session_error.h"
#include "ostrel/session/tensor/dispatch.h"
#include "ostrel/session/tensor/tensor.h"

namespace ostrel::loader {
class ExternalWeights;
}
namespace ostrel::tracer {
class TracerContext;
}

namespace ostrel::session {

// The key of an initializer within its executor's weight owner: its value
// slot plus one (0 means no identity).
inline uint64_t weight_identity_key(ir::ValueId id) { return uint64_t{id.index} + 1; }

// The (owner, key) under which an initializer's prepared forms are cached.
struct WeightIdentityPair {
  uint64_t owner = 0;
  uint64_t key = 0;
  // Of a body's weight: the body gives its bytes up for the enclosing
  // executor once its products read it through prepared forms alone (no
  // other body needs the bytes then).
  bool give_up = false;
};
// Weights a body's executor reads from its enclosing executor: the identity
// they have there, so that every body (each branch, each specialisation)
// shares the enclosing executor's prepared forms instead of making its own.
using SharedWeightIdentities = std::unordered_map<ir::ValueId, WeightIdentityPair>;

// The provider-artifact configuration an executor is bound to.
struct ExecutorArtifactBinding {
  uint64_t token = 0;
  ir::DeviceId device{};
  bool provider_flag = false;
  uint64_t instance_id = 0;
  uint64_t generation = 0;
  bool operator==(const ExecutorArtifactBinding&) const = default;
};

// A node a provider would not take: its label ("graph/node#3 name"), its
// domain ("ai.onnx" for the default one), op type and the reason.
struct UnclaimedNode {
  std::string label;
  std::string domain;
  std::string op_type;
  std::string reason;
};

// One line per (domain, op type, reason), in that byte order:
// "{}::{}: {} [count={}; examples: {}]", lines joined by "; ".
std::string group_unclaimed_nodes(const std::vector<UnclaimedNode>& unclaimed);

// A GPU provider's whole-session fallback to the CPU provider.
struct CpuFallback {
  std::string primary_provider;
  std::string fallback_provider;
  // "{domain}::{op}" of every node, ascending.
  std::vector<std::string> op_classes;
  // In discovery order.
  std::vector<UnclaimedNode> unclaimed;
  uint64_t assigned_nodes = 0;

  std::string message() const;
};

// One executed node of the plan.
struct PlanStep {
  // Trailing absent inputs removed.
  std::vector<std::optional<ir::ValueId>> inputs;
  std::vector<ir::ValueId> outputs;
  // Undefined for an absent input.
  std::vector<ir::DataType> input_dtypes;
  std::vector<ir::DataType> output_dtypes;
  // This step is the value's last reader and the value is no graph output.
  std::vector<bool> last_use;
  // Inputs fed from lazy weight handles.
  std::vector<ir::ValueId> lazy_weights;
  // Values that may be released after the step: last read here, and neither
  // graph outputs, graph inputs nor initializers.
  std::vector<ir::ValueId> releases;
  ir::NodeId node;
  // Inputs whose buffer the step's kernel may overwrite with its output:
  // last read here and owned by this executor. Initializers (possibly
  // borrowed, read-only mappings) and graph inputs (the caller's memory)
  // never qualify.
  std::vector<bool> in_place_candidates;
  // Fixed by the node, settled when the plan is built so that no run
  // compares its names again: who executes it, whether the session's own
  // control-flow or sequence code claims it before kernel compilation, and
  // how many inputs it broadcasts (see broadcast_arity).
  enum class Route : uint8_t { Kernel, ControlFlow, Sequence };
  Route route = Route::Kernel;
  bool session_executed = false;
  uint32_t broadcast_arity = 0;
};

// How a step's output shapes are found at run time, fixed by its node's
// operator, opset and attributes: settled at the step's first evaluation so
// that no later one compares names or looks attributes up again. Handler
// asks the node's shape-inference handler; the others are the rules of
// `runtime_output_shapes`, which fall back to the handler where they decline.
struct RuntimeShapeRule {
  enum class Kind : uint8_t {
    Handler,
    Plugin,
    GroupQueryAttention,
    NonMaxSuppression,
    Resize,
    Slice,
    Compress,
    SameShape,
    IsNaN,
    Unsqueeze,
    Reshape,
    Expand,
    Concat,
    Transpose,
    MatMul,
  };
  Kind kind = Kind::Handler;
  uint64_t opset = 0;
  bool allowzero = false;  // Reshape's
  int64_t axis = 0;        // Concat's
  bool has_perm = false;   // Transpose's
  std::vector<int64_t> perm;
};

// Output shapes and element types of a node from its concrete inputs: the
// shapes only when every extent of every output settles, an element type
// per output where one is known.
struct RuntimeShapes {
  std::optional<std::vector<std::vector<uint64_t>>> shapes;
  std::vector<std::optional<ir::DataType>> dtypes;
};

// Switches read from the environment at every build.
struct ExecutorSwitches {
  bool decode_memo = true;
  bool decode_memo_verify = false;
  bool compute_in_place = true;
  bool scan_inline_single_trip = false;
  uint64_t prefetch_lookahead = 1;
};

// A view of another value's buffer (filled at run time).
struct ViewRecord {
  ir::ValueId source;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;  // in elements
  uint64_t byte_offset = 0;
  bool operator==(const ViewRecord&) const = default;
};

// Element type and extents of one argument of a control-flow body.
struct ArgSignature {
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<uint64_t> dims;
  bool operator==(const ArgSignature&) const = default;
};

// Views that replayed decode steps install directly, skipping the nodes that
// made them.
struct CachedViews {
  struct Source {
    const void* address = nullptr;
    ir::ValueId value;
    uint64_t len = 0;
  };
  std::vector<std::pair<ir::ValueId, ViewRecord>> views;
  // Plan indices whose dispatch may be skipped, ascending.
  std::vector<size_t> elided_nodes;
  std::vector<ir::ValueId> elided_values;
  std::vector<Source> sources;
  // Confirmed by a second run.
  bool applicable = false;
};

// The steps of a replayed decode run whose every input is a view of a
// memo-invariant value, with those input views and their source buffers as
// they stood at the end of the last run. A cached-view step that reads views
// is skipped only while its inputs still match the plan.
struct ViewElisionPlan {
  struct View {
    ir::ValueId view;
    ViewRecord record;
  };
  std::set<size_t> steps;
  // One per input of each step, in step and then input order.
  std::vector<View> views;
  std::vector<CachedViews::Source> sources;
  std::vector<ir::ValueId> source_ids;
  // False when planned, true once refreshed by a replay.
  bool refreshed = false;
};

class SessionExecutor;
struct HeterogeneousPlan;

// Concrete extents per value for one run (or for the build of a static graph).
using ResolvedShapes = DimsTable;
using SymbolBindings = std::unordered_map<ir::SymbolId, uint64_t>;

// What the kernel compile plan of one replayed decode step leaves for the
// next. Under one memo the shape table gives every value that is neither a
// run input nor dependent the same dims (or leaves it out) on every step, so
// a step reading only such values keeps last step's outcome for as long as
// its kernel record stands: it is not compared shape by shape again.
struct CompileShortcut {
  enum class Kind : uint8_t { Full, Unresolved, Kept };
  struct Step {
    uint32_t index = 0;
    Kind kind = Kind::Full;
    // Kept: the record's node, that node's kernel-cache generation and the
    // variant the record named when the step was last compared.
    uint32_t node = 0;
    uint64_t generation = 0;
    const void* variant = nullptr;
  };
  // Every step with a kernel of its own, in plan order; empty until a plan
  // has run under the memo.
  std::vector<Step> steps;
  uint64_t skipped_control_flow = 0;
  uint64_t skipped_sequence = 0;
  // Per value index: a run input or a dependent value of the memo (none
  // past its end).
  std::vector<uint8_t> varying;
  bool ready = false;
};

// What a decode loop's runs share: the values whose declared dims mention a
// symbol that grew are re-evaluated, every other resolved value keeps its dims.
struct DecodePlanMemo {
  BindingSignature signature;
  SymbolBindings bindings;
  std::unordered_set<ir::SymbolId> grown;
  std::vector<ir::ValueId> dependent;
  std::vector<std::pair<ir::ValueId, std::vector<uint64_t>>> invariant;
  // Per value index: resolved by the run that built the memo (a flag table:
  // every replay tests each entry of its shape table against it).
  std::vector<uint8_t> resolved;
  bool was_resolved(ir::ValueId id) const { return id.index < resolved.size() && resolved[id.index] != 0; }
  // Per value index: among `dependent`.
  std::vector<uint8_t> dependent_flags;
  bool is_dependent(ir::ValueId id) const {
    return id.index < dependent_flags.size() && dependent_flags[id.index] != 0;
  }
  // Planned when the memo is built, refreshed by every replay.
  std::optional<ViewElisionPlan> view_elision;
  CompileShortcut compile_shortcut;
};

// How the last memo-eligible run resolved its shapes.
enum class MemoState : uint8_t { None = 0, Primed = 1, Rebuilt = 2, Replayed = 3 };

struct DecodeMemoCounters {
  uint64_t primed = 0;
  uint64_t rebuilt = 0;
  uint64_t replayed = 0;
  uint64_t ineligible = 0;
  uint64_t views_reused = 0;
  uint64_t dispatch_elided = 0;
};

// Caller memory bound to a graph input or output across runs.
struct BoundDeviceValue {
  ir::ValueId value;
  // What runs see: an input's logical or storage extents, an output's
  // storage extents.
  std::vector<uint64_t> dims;
  void* data = nullptr;
  uint64_t bytes = 0;
  ir::DeviceId device{};
  // For an output: its logical extents differ from its storage extents.
  bool shape_differs = false;
  ir::DataType dtype = ir::DataType::Undefined;
};
using BoundValueMap = std::unordered_map<ir::ValueId, BoundDeviceValue>;

// "[decode-memo] primed=… dispatch_elided=…" with its newline.
std::string decode_memo_stats_line(const DecodeMemoCounters& counters);

// One outer value a control-flow body reads, found once per (node, body):
// the registered bodies and the executor's names do not change after build.
struct BodyCapture {
  std::string name;
  // The running executor's value of that name, if it has one.
  std::optional<ir::ValueId> own;
  // Read by the body itself, not only by bodies nested in it.
  bool direct = false;
  // `own` is a weight of the running executor.
  bool weight = false;
};

// A body with its captured outer values, collected once per node execution
// and reused by every iteration.
struct PreparedSubgraph {
  ir::SubgraphKey key;
  std::shared_ptr<const ir::Graph> graph;
  // Captured values the body reads itself: bound as extra graph inputs, by
  // name (ordered, so the argument signature is stable).
  std::map<std::string, Tensor> direct;
  // The running executor's value of each `direct` name, in their order.
  std::vector<std::optional<ir::ValueId>> direct_ids;
  // Captured values only bodies nested in this one read.
  std::unordered_map<std::string, Tensor> nested;
  // Captured weights of the running executor (by name): weights of the
  // body's executor too, never passed at run time.
  std::map<std::string, ir::ValueId> constants;
  // Per capture of the body (in their order), its tensor in `direct` or
  // `nested`; none for a weight.
  std::vector<Tensor*> slots;
};

// A nested executor built for one body and one argument signature.
struct ControlFlowChild {
  std::vector<ArgSignature> signature;
  std::unique_ptr<SessionExecutor> executor;
};

class SessionExecutor {
 public:
  SessionExecutor();
  SessionExecutor(const SessionExecutor&) = delete;
  SessionExecutor& operator=(const SessionExecutor&) = delete;
  ~SessionExecutor();

  // ---- Identity and provider ---------------------------------------------
  ir::Graph graph;
  std::shared_ptr<const loader::ExternalWeights> weights;
  std::shared_ptr<ep::ExecutionProvider> provider;
  ExecutorArtifactBinding artifact;
  // Set when the build succeeded: teardown rolls the artifact back.
  bool owns_artifact = false;
  std::optional<CpuFallback> cpu_fallback;
  // Present only when the session's nodes are placed on several providers:
  // the run then executes the plan's partitions instead of this executor's
  // own (empty) plan.
  std::unique_ptr<HeterogeneousPlan> heterogeneous;
  uint64_t validation_owner_id = 0;
  std::optional<ep::ValidationRegistration> validation_registration;
  std::shared_ptr<tracer::TracerContext> tracer;
  // Owner of this executor's entries in the process-wide transposed-weight
  // caches; released at teardown.
  uint64_t weight_owner = 0;
  // Weights whose prepared forms the enclosing executor owns.
  SharedWeightIdentities shared_weights;
  // Keys (the enclosing executor's) of those weights that this executor's
  // products read only through forms prepared at its build: none of its
  // runs reads their bytes.
  std::unordered_set<uint64_t> prepared_shared_keys;
  WeightIdentityPair weight_identity(ir::ValueId id) const {
    if (auto it = shared_weights.find(id); it != shared_weights.end()) return it->second;
    return {weight_owner, weight_identity_key(id)};
  }
  uint64_t readiness_epoch = 0;
  ProviderArtifactRequirement artifact_requirement;
  ArtifactOutcome artifact_outcome;
  // A binding validation opened by a bound run and not yet consumed.
  std::optional<ep::ValidationScopeToken> pending_validation;

  // ---- Weights --------------------------------------------------------------
  // Values fed from lazy weight handles (none on the CPU provider).
  std::set<ir::ValueId> lazy_weight_values;
  // Lazy handles and QMoE expert ranges, the whole-bank residency plan and
  // the MoE nodes' expert weights read from mapped files.
  LazyWeightTables lazy_tables;
  ResidencyPlan residency_plan;
  ReleasedOriginals released_originals;
  std::vector<MoeNodeBanks> moe_banks;
  // Offloaded weights whose prefetch was started, with the plan index of the
  // node that started it; consumed when the weight is bound.
  PrefetchRecords prefetch_records;
  // Passed through to the provider with each prefetch.
  uint64_t offload_context = 0;
  std::unordered_map<ir::ValueId, ir::DataType> initializer_dtypes;
  std::unordered_map<ir::ValueId, ir::Shape> initializer_shapes;
  // Initializers whose buffer borrows the model's bytes (read-only).
  std::unordered_set<ir::ValueId> borrowed_initializers;
  // Borrowed initializers that are windows of mapped external files: the
  // address the buffer was given and the window, which kernel views carry
  // while the buffer still holds that address.
  struct MappedInitializer {
    const void* data = nullptr;
    ep::MappedRegion region;
  };
  std::unordered_map<ir::ValueId, MappedInitializer> mapped_initializers;
  // The graph's initializers, gathered by the first run and kept: read-only
  // for every run, and asked about on every node.
  std::unordered_set<ir::ValueId> initializer_ids;

  // ---- Graph facts ---------------------------------------------------------------
  ValueTable<ir::Shape> value_shapes;
  ValueTable<ir::DataType> value_dtypes;
  // Kernel-node outputs whose element type loading left open (their table
  // entry is a placeholder): the first run that produces one settles it from
  // the node's run-time inference.
  std::unordered_set<ir::ValueId> open_dtypes;
  std::vector<PlanStep> plan;
  std::unordered_set<ir::ValueId> sequence_outputs;
  std::unordered_set<ir::ValueId> control_flow_outputs;
  // Graph inputs that are not initializers, in graph order.
  std::vector<ir::ValueId> run_inputs;
  std::unordered_map<std::string, ir::ValueId> input_names;
  // The values of the graph inputs a caller may leave unfed (the graph's
  // input defaults), each a tensor over the default's bytes, in graph-input
  // order: a run binds one for every such input it is not given.
  struct InputDefault {
    ir::ValueId id;
    std::string name;
    Tensor tensor;
  };
  std::vector<InputDefault> input_defaults;
  std::unordered_map<std::string, ir::ValueId> value_names;
  // Node outputs whose buffers are sized for each run, in plan order (no
  // initializer among them).
  std::vector<ir::ValueId> run_sized_values;
  // Values a node has bound as a view of one of its inputs, by value index.
  // Their producer sizes them if it ever writes them: a buffer sized before
  // the run would be given back unwritten when the view is bound, and every
  // run would allocate and release it again (the value that takes the
  // block next faults its pages in).
  std::vector<uint8_t> view_bound;
  void mark_view_bound(ir::ValueId id) {
    if (id.index >= view_bound.size()) view_bound.resize(size_t{id.index} + 1, 0);
    view_bound[id.index] = 1;
  }
  bool is_view_bound(ir::ValueId id) const { return id.index < view_bound.size() && view_bound[id.index] != 0; }
  bool has_symbols = false;
  ExecutorSwitches switches;
  // Symbols that may grow from run to run; a node mentioning one is never
  // treated as shape-stable.
  std::unordered_set<ir::SymbolId> disqualifying_symbols;

  // ---- Decode-plan memo ------------------------------------------------------
  std::optional<DecodePlanMemo> decode_memo;
  // The symbol bindings of the last memo-eligible run.
  std::optional<SymbolBindings> memo_candidate;
  MemoState memo_state = MemoState::None;
  // The executor of an If branch with no bodies of its own: its nested runs
  // follow the caller's decode steps, so they keep the memo as a top-level
  // run does.
  bool memo_in_nested_runs = false;
  // The executor of an If branch: its node stores the outputs before the
  // branch runs again, so a run hands out an output it keeps (one with spare
  // capacity, a weight) over its own memory instead of a copy.
  bool lends_outputs = false;
  DecodeMemoCounters memo_counters;
  // The shape tables of the last ineligible and eligible runs, reused by the
  // next run of the same kind so that unchanged dims keep their storage.
  ResolvedShapes retained_ineligible_shapes;
  ResolvedShapes retained_eligible_shapes;
  // The table the declared dims gave under `soft_symbols` when they were
  // last evaluated: it depends on nothing else, so a run with the same
  // bindings takes it back instead of evaluating every value again.
  ResolvedShapes soft_shapes;
  std::optional<SymbolBindings> soft_symbols;
  // This run's table came back from `soft_shapes`.
  bool soft_shapes_reused = false;
  // The extents of the inputs of the last run, and the kernel cache's
  // generation after that run's compilation pass (no memo), which compiled
  // nothing: a run whose table came back unchanged, with the same inputs
  // and generation, would find every step as that pass left it and skips
  // the pass (a step that needs a kernel after all gets it when it runs).
  std::vector<std::pair<ir::ValueId, std::vector<uint64_t>>> last_input_shapes;
  std::optional<uint64_t> settled_compile_generation;
  bool compile_pass_unchanged = false;
  // This run's table is the declared table of its bindings (not a memo's).
  bool soft_shapes_current = false;
  // Counts the runs whose starting table differed from the run before's.
  uint64_t table_epoch = 0;
  // Counts the decode memos made or dropped: a memo's replays share one.
  uint64_t memo_serial = 0;
  // What this run's table stands on, for the records that held against it:
  // an unchanged declared table (even values, from `table_epoch`), one memo's
  // replays (odd values, from `memo_serial`), or nothing to rely on (0).
  uint64_t table_regime = 0;
  // The last (eligible) run ran every step from its replay record (see
  // StepReplay), so no step changed the shape table it retained: the next
  // run of a graph without symbols takes that table as it stands.
  bool retained_shapes_settled = false;
  std::optional<CachedViews> cached_views;
  // Consecutive runs whose cached view sources had moved; two in a row turn
  // view reuse off for good.
  uint32_t view_source_failures = 0;
  bool view_reuse_disabled = false;

  // ---- Kernels -----------------------------------------------------------------
  KernelCache kernel_cache;
  // One per plan step: the key its kernel was last compiled under.
  std::vector<std::optional<KernelKey>> compile_records;
  // The cache entry of the step's record (null when it has none), looked up
  // again only once its node's variants changed: until then the entry stands
  // where it was found.
  KernelCache::Variant* recorded_variant(size_t index);
  // The step's record changed: its entry is looked up afresh.
  void forget_recorded_variant(size_t index);
  // The step's record was just resolved to `variant`.
  void remember_recorded_variant(size_t index, KernelCache::Variant* variant);
  struct RecordedVariant {
    uint64_t generation = UINT64_MAX;
    KernelCache::Variant* variant = nullptr;
  };
  std::vector<RecordedVariant> recorded_variants;
  // One per plan step of a graph without symbols: what the step's last run
  // resolved (its shapes and its kernel), or what the build settled for it,
  // so that the next run takes it as it stands instead of looking each part
  // up again. Trusted only while the kernel cache is unchanged.
  struct StepReplay {
    bool ready = false;
    uint64_t cache_generation = 0;
    // The node's kernel-cache generation when a graph with symbols recorded
    // the step (other nodes' new kernels leave the record valid).
    uint64_t node_generation = 0;
    // The step's output shapes follow from its input shapes alone (a
    // broadcast, or an evaluation that read no variable input values), so a
    // graph with symbols may take them from the record without a table entry.
    bool broadcast_outputs = false;
    // What the check of a graph with symbols reads, in the record itself
    // (the plan step and the shape lists are cold after a matmul): the
    // node, then per present input and per output a header word (its value,
    // slot and rank) followed by the recorded extents. `check_words` 0: the step did not fit and is checked
    // from the lists.
    static constexpr size_t kCheckCapacity = 28;
    // The check last held in table regime `held_regime` (see
    // SessionExecutor::table_regime), and every value it reads keeps its
    // extents within that regime (`stable`: entries of the declared table,
    // or values a memo holds fixed): while both stand and the node keeps
    // its kernels, it holds again unread.
    bool stable = false;
    uint64_t held_regime = 0;
    // The cache entry that check found for the step's kernel, used while
    // the node's entries stay as they were then.
    KernelCache::Variant* used_variant = nullptr;
    uint32_t check_node = 0;
    uint32_t check_words = 0;
    std::array<uint64_t, kCheckCapacity> check{};
    // The cache entry that held `kernel` when the step was recorded: while
    // the node's variants are unchanged, the binding's entry is this one
    // exactly when it still holds `kernel` (no need to read it to know).
    const KernelCache::Variant* variant = nullptr;
    std::shared_ptr<ep::Kernel> kernel;
    std::vector<std::vector<uint64_t>> input_shapes;
    std::vector<std::vector<uint64_t>> output_shapes;
    // Set when the step is a plain kernel call, as its first replay found
    // it: every input a buffer of its own value or a view the kernel reads
    // strided (no sub-byte type), and no override, view output, workspace,
    // Concat run or lazy weight. Such a step binds its
    // buffers and calls its kernel directly: the views below keep their
    // shapes and types, and only their buffers (and a view input's strides
    // and offset) are filled in per run.
    bool direct = false;
    // The direct road was tried since the record was made (on its first
    // replay).
    bool direct_tried = false;
    // The views below hold the step's geometry (shapes, strides, types) and
    // `output_bytes` its outputs' sizes: the parts of the direct test that
    // do not depend on the run passed.
    bool direct_geometry = false;
    // A graph with symbols: how many records of the step in a row found
    // other shapes at the next run (a step of a growing decode loop), and
    // how many more runs it then goes without a record.
    uint8_t missed = 0;
    uint8_t unrecorded = 0;
    std::vector<ep::TensorView> inputs;
    std::vector<ep::TensorViewMut> outputs;
    // Bytes each output's buffer holds.
    std::vector<uint64_t> output_bytes;
    // The input slots whose buffer the output may take, when nothing else
    // still reads it (the rest of the in-place test is settled by shapes).
    std::vector<size_t> in_place_slots;
    // Input slots (the first 64) that were views of other values when the
    // direct road was prepared: their views above hold those strides (the
    // offset is bound per run). Each run binds a slot only as prepared.
    uint64_t strided_inputs = 0;
    // Input slots (the first 64) bound to a weight's window of its mapped
    // file when the direct road was prepared: their views keep the window.
    uint64_t mapped_inputs = 0;
    // A step whose kernel answered with views on its last replay: those
    // views, and per input slot what they were made from (the value's
    // layout, and the bytes of a small plain value). A replay that finds
    // the same binds the views again without asking the kernel.
    struct ViewInput {
      enum class Kind : uint8_t { Absent, Plain, View } kind = Kind::Absent;
      std::vector<int64_t> strides;  // a view's
      uint64_t byte_offset = 0;      // a view's
      bool has_bytes = false;
      std::vector<uint8_t> bytes;
    };
    bool views_known = false;
    std::vector<ep::OutputViewDesc> views;
    std::vector<ViewInput> view_inputs;
  };
  std::vector<StepReplay> step_replays;
  // One per plan step whose output shapes follow from its input values:
  // the inputs its last evaluation saw and the shapes and types it gave.
  // Shape rules are pure, so a step whose inputs read the same again takes
  // them as they are.
  struct RuntimeShapeRecall {
    bool valid = false;
    // Which of the step's inputs the evaluation reads the values of, by
    // the node's operator, and the rule it applies: worked out at its first
    // evaluation.
    bool read_kinds_known = false;
    uint8_t read_kinds = 0;
    RuntimeShapeRule rule;
    std::vector<std::vector<uint64_t>> input_shapes;
    std::vector<ir::DataType> input_dtypes;
    std::vector<std::optional<std::vector<int64_t>>> ints;
    std::vector<std::optional<std::vector<double>>> floats;
    RuntimeShapes found;
  };
  std::vector<RuntimeShapeRecall> runtime_shape_recalls;
  // One per plan step, filled at the step's first kernel creation: whether
  // its node mentions no growing symbol (the hint every new kernel of the
  // step gets; neither the declared shapes nor the set change after the
  // build). 0 not yet known, 1 free, 2 not free.
  std::vector<uint8_t> static_shape_hints;
  // Per plan step, made at its second kernel creation: its node with the
  // effective opset as its version, which the provider reads without
  // copying the node for every kernel (a decode loop's growing steps make
  // one every step).
  std::vector<std::unique_ptr<ir::Node>> versioned_nodes;
  const ir::Node& node_for_kernels(size_t index, const ir::Node& node, uint64_t opset);

  // ---- Value tables --------------------------------------------------------------
  ValueBuffers value_buffers;
  // Extents each value's current buffer was allocated for.
  DimsTable sized_shapes;
  // Entries of the table of extents whose value gave up its buffer.
  SpareTableEntries spare_entries;
  // Entries of the last run's view table, kept for the cached views the
  // next replayed run installs (with their extents' storage).
  std::vector<ViewMap::node_type> spare_views;
  // The node steps' working lists, lent to one run at a time.
  NodeWorkLists work_lists;
  bool work_lists_lent = false;
  // Takes the value's buffer and its sized extents out of the tables.
  ep::DeviceBuffer take_value_buffer(ValueBuffers::iterator it);
  // Enters a buffer for a value that has none (kept as is when it has one),
  // and the extents it was sized for.
  void put_value_buffer(ir::ValueId id, ep::DeviceBuffer buffer);
  void put_sized_shape(ir::ValueId id, std::span<const uint64_t> dims);
  // Concrete shapes of a static graph, resolved at build.
  ResolvedShapes static_shapes;
  // Concat inputs written straight into their Concat's output: each such
  // value's bytes are a run of its root's buffer (the outermost such
  // Concat's output), bound when the value's producer runs, so that the
  // Concat steps marked in `concat_in_place` have nothing left to copy.
  // Planned at build for static graphs whose runs release their buffers.
  struct ConcatSlice {
    ir::ValueId root;
    uint64_t byte_offset = 0;
    uint64_t byte_len = 0;
  };
  std::unordered_map<ir::ValueId, ConcatSlice> concat_slices;
  std::vector<uint8_t> concat_in_place;
  // Values served by persistent device bindings (caller memory).
  std::unordered_set<ir::ValueId> persistently_bound;
  // The persistent binding maps, kept from one bound run to the next.
  BoundValueMap persistent_inputs;
  BoundValueMap persistent_outputs;
  std::unordered_map<ir::ValueId, ViewRecord> views;
  // Values whose buffer was taken into shared storage (a sequence element
  // reads it); the table holds a borrowed view of it meanwhile. The next run
  // takes each buffer back once nothing else holds it, and gives the value a
  // fresh buffer otherwise.
  std::unordered_map<ir::ValueId, SharedTensorBuffer> shared_registrations;

  // ---- Device memory held for the provider ---------------------------------------
  // Buffers whose release waits until the device is done with them, keyed by
  // the provider's release ticket, and buffers retired from use but not yet
  // freed. Teardown frees both, or gives them up when the device is unclean.
  std::map<uint64_t, ep::DeviceBuffer> deferred_buffers;
  std::vector<ep::DeviceBuffer> retired_buffers;
  // Buffers a provider left with the executor, each with its release record.
  // The staged one is given back after every top-level run (and after every
  // bound run unless `retain_staged_owned_buffer`).
  std::optional<ep::OwnedDeviceBuffer> owned_buffer;
  std::optional<ep::OwnedDeviceBuffer> staged_owned_buffer;
  bool retain_staged_owned_buffer = false;

  // ---- Subgraphs -------------------------------------------------------------------
  std::map<ir::SubgraphKey, std::vector<ControlFlowChild>> control_flow_children;
  // Per body, its captured outer values in name order.
  std::map<ir::SubgraphKey, std::vector<BodyCapture>> control_flow_captures;
  // Per If branch, its captured values as its last run bound them: the
  // next run of a decode loop refills the same entries. Between runs they
  // may name memory that is gone; nothing reads them then.
  std::map<ir::SubgraphKey, PreparedSubgraph> prepared_branches;
  // Body specialisations built, and body runs served, by the children.
  uint64_t control_flow_builds = 0;
  uint64_t control_flow_binds = 0;

  // ---- Run-time flags ------------------------------------------------------------------
  // What the last run that planned its activation memory found.
  memory::ActivationPlanSummary activation_plan;

  // Release value buffers after their last use (nested executors take their
  // parent's choice).
  bool release_after_last_use = false;
  // The build kept buffers from run to run (a decode loop's graph, or a
  // branch of one); such a graph still releases them in a run that would
  // hold too much at once (choose_buffer_release).
  bool keeps_buffers_by_build = false;
  // Whether runs release now: not once the caller binds memory across runs,
  // a loop that expects each step to allocate nothing.
  bool releases_buffers() const { return release_after_last_use && persistently_bound.empty(); }

  // Whether a kernel may write its output over this value's buffer: never
  // for initializers, graph inputs or outputs, borrowed or caller-bound
  // memory.
  bool input_buffer_overwritable(ir::ValueId id) const;
  // Whether the value's buffer may be handed over as an owned output (moved
  // out instead of copied): only memory this executor allocated itself.
  bool output_buffer_adoptable(ir::ValueId id) const;
  // The value's graph name, or "value#{}".
  std::string value_label(ir::ValueId id) const;
};

}  // namespace ostrel::session
