/*
 * Keeps both directions of the graph's links in step: a node's input slots against the (node,
 * slot) entries in each value's consumer set, and its outputs against each value's producer.
 * Adding, removing and replacing nodes go through link and unlink, while replace_input moves one
 * slot and replace_value_uses repeats that for each use of a value. A mutation that can refuse
 * runs its checks before its first write, which is how a throw leaves the links as they were.
 * Removing a node ends with an orphan check on its outputs, and the queries read the sorted
 * consumer sets directly.
 */
#include "ostrel/ir/graph.h"

#include <algorithm>
#include <limits>

#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::ir {

namespace {

// A caller passed an id or index that does not name a live record.
constexpr const char* kNodeNotLive = "node id not live in graph";
constexpr const char* kValueNotLive = "value id not live in graph";
constexpr const char* kReplaceNodeOldNotLive = "replace_node: old id not live";
constexpr const char* kReplaceInputNodeNotLive = "replace_input: node id not live";
constexpr const char* kReplaceInputIndexOutOfBounds = "replace_input: input index out of bounds";
constexpr const char* kReplaceInputValueNotLive = "replace_input: value id not live";
// Sizes past the 32-bit ids and slot numbers.
constexpr const char* kNodeInputCountExceedsU32 = "node input count exceeds u32";
constexpr const char* kSymbolSpaceExhausted = "symbol id space exhausted";

[[noreturn]] void fail(const char* text) { throw support::InternalError(text); }

}  // namespace

// ---- Records ---------------------------------------------------------------

tl::expected<uint64_t, TensorElementCountOverflow> TensorData::element_count() const {
  // A product too large for 64 bits becomes the error: dims {2^32, 2^32} would need 2^64. No dims
  // give 1, and a zero dim gives 0.
  auto n = checked_element_count(dims);
  if (!n) return tl::make_unexpected(TensorElementCountOverflow{});
  return *n;
}

// The result is a view into the stored string, so it must not outlive this attribute. Empty text
// skips the loop and comes back as an empty view, not as nullopt.
std::optional<std::string_view> AttributeValue::as_str() const {
  const String* s = as<String>();
  if (s == nullptr) return std::nullopt;
  // Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
  const auto* p = reinterpret_cast<const unsigned char*>(s->value.data());
  const size_t n = s->value.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // These bounds apply to the second byte only; later bytes take the full 0x80..0xBF. After 0xE0
    // the floor 0xA0 rules out code points below U+0800, and after 0xED the ceiling 0x9F stops at
    // U+D7FF, just before the surrogates. After 0xF0 the floor 0x90 starts at U+10000, and after
    // 0xF4 the ceiling 0x8F ends at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so the two-byte leads start at 0xC2
    // and those two fall through to the rejection.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return std::nullopt;
    }
    // Must come before p[i + 1] is read. With i < n the subtraction cannot wrap; for E2 82 it
    // gives 2, less than the 3 bytes the lead asks for.
    if (n - i < len) return std::nullopt;
    if (p[i + 1] < lo || p[i + 1] > hi) return std::nullopt;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return std::nullopt;
    }
    i += len;
  }
  return std::string_view(s->value);
}

const AttributeValue* Node::attribute(std::string_view attr_name) const {
  // The map's std::less<> comparator lets find take the string_view without building a
  // std::string.
  auto it = attributes.find(attr_name);
  return it == attributes.end() ? nullptr : &it->second;
}

bool ConsumerSet::insert(Consumer c) {
  // Graphs are mostly built in node order, so the common case appends.
  if (items_.empty() || items_.back() < c) {
    items_.push_back(c);
    return true;
  }
  auto it = std::lower_bound(items_.begin(), items_.end(), c);
  // An item equal to the last one also lands here, because the append path needs strictly greater.
  // Inserting (0, 2) into {(0, 0), (0, 2)} finds the entry and returns false.
  if (it != items_.end() && *it == c) return false;
  items_.insert(it, c);
  return true;
}

// Erasing shifts the later items down and so keeps the order that the binary searches depend on.
bool ConsumerSet::erase(Consumer c) {
  auto it = std::lower_bound(items_.begin(), items_.end(), c);
  if (it == items_.end() || *it != c) return false;
  items_.erase(it);
  return true;
}

bool ConsumerSet::contains(Consumer c) const { return std::binary_search(items_.begin(), items_.end(), c); }

// Leaves min, max and divisible_by empty, which stands for no known bound.
SymbolConstraints symbolic_dim_record(SymbolId id, std::optional<std::string> name) {
  SymbolConstraints record;
  record.id = id;
  record.name = std::move(name);
  return record;
}

// ---- Accessors -------------------------------------------------------------

const Node& Graph::node(NodeId id) const {
  const Node* n = nodes.get(id);
  if (n == nullptr) fail(kNodeNotLive);
  return *n;
}

// Writing inputs or outputs through this reference does not update the values on the other side.
// Use replace_input or replace_node when links change.
Node& Graph::node_mut(NodeId id) {
  Node* n = nodes.get(id);
  if (n == nullptr) fail(kNodeNotLive);
  return *n;
}

const Value& Graph::value(ValueId id) const {
  const Value* v = values.get(id);
  if (v == nullptr) fail(kValueNotLive);
  return *v;
}

Value& Graph::value_mut(ValueId id) {
  Value* v = values.get(id);
  if (v == nullptr) fail(kValueNotLive);
  return *v;
}

bool Graph::has_consumers(ValueId id) const { return !value(id).consumers.empty(); }

// ---- Symbols ---------------------------------------------------------------

SymbolId Graph::new_symbol(std::optional<std::string> symbol_name) {
  // The last number is never handed out, so next_symbol cannot wrap onto a
  // symbol that is still in use.
  if (next_symbol == std::numeric_limits<uint32_t>::max()) fail(kSymbolSpaceExhausted);
  const SymbolId id{next_symbol++};
  // A repeated name is rebound to the newest symbol, while the older symbol keeps its own
  // constraint record. This line copies the name, so it has to run before the next one moves it
  // away.
  if (symbol_name) symbol_names[*symbol_name] = id;
  symbol_constraints[id] = symbolic_dim_record(id, std::move(symbol_name));
  return id;
}

SymbolId Graph::symbol_for_name(std::string_view symbol_name) {
  auto it = symbol_names.find(std::string(symbol_name));
  if (it != symbol_names.end()) return it->second;
  return new_symbol(std::string(symbol_name));
}

// ---- Adding ----------------------------------------------------------------

ValueId Graph::add_value(DataType dtype, std::span<const Dim> shape) {
  Value v;
  v.dtype = dtype;
  v.shape.assign(shape.begin(), shape.end());
  // insert fills in the record's id, and it may be one that a removed value had before.
  return values.insert(std::move(v));
}

// Uses node.id, so the node must already sit in the arena. A value read in slots 0 and 2 gains two
// consumer entries, one per slot.
void Graph::link(const Node& node) {
  for (size_t k = 0; k < node.inputs.size(); ++k) {
    const auto& in = node.inputs[k];
    if (!in) continue;
    if (Value* v = values.get(*in)) v->consumers.insert(Consumer{node.id, static_cast<uint32_t>(k)});
  }
  for (ValueId out : node.outputs) {
    // The last node linked wins if two nodes list the same output.
    if (Value* v = values.get(out)) v->producer = node.id;
  }
}

// Guards unlink, which dereferences each input's value. Dead outputs are not checked because
// unlink tolerates them.
void Graph::check_inputs_live(const Node& node) const {
  for (const auto& in : node.inputs) {
    if (in && !values.contains(*in)) fail(kValueNotLive);
  }
}

// Requires check_inputs_live to have passed. The outputs list is left intact, since remove_node
// still needs it for the orphan check.
void Graph::unlink(Node& node) {
  for (size_t k = 0; k < node.inputs.size(); ++k) {
    auto& in = node.inputs[k];
    if (!in) continue;
    values.get(*in)->consumers.erase(Consumer{node.id, static_cast<uint32_t>(k)});
    in.reset();
  }
  for (ValueId out : node.outputs) {
    Value* v = values.get(out);
    // A producer that names another node is that node's claim and stays.
    if (v != nullptr && v->producer == node.id) v->producer.reset();
  }
}

NodeId Graph::add_node(Node node) {
  // Keeps the cast of slot numbers to uint32_t in link and unlink lossless.
  if (node.inputs.size() > std::numeric_limits<uint32_t>::max()) fail(kNodeInputCountExceedsU32);
  const NodeId id = nodes.insert(std::move(node));
  link(*nodes.get(id));
  return id;
}

void Graph::add_graph_input(ValueId id) {
  // The lookup throws for a dead id before the list is touched.
  Value& v = value_mut(id);
  inputs.push_back(id);
  v.is_graph_input = true;
}

void Graph::add_graph_output(ValueId id) {
  Value& v = value_mut(id);
  outputs.push_back(id);
  v.is_graph_output = true;
}

// While this binding exists, remove_value_if_orphan keeps the value.
void Graph::set_initializer(ValueId id, InitializerData data) { initializers.insert_or_assign(id, std::move(data)); }

// ---- Removing and replacing ------------------------------------------------

void Graph::remove_node(NodeId id) {
  Node* node = nodes.get(id);
  if (node == nullptr) return;
  // Refuse before touching anything: a node reading a removed value cannot be
  // unlinked cleanly.
  check_inputs_live(*node);
  unlink(*node);
  std::optional<Node> removed = nodes.remove(id);
  // Runs after unlink, so a node that read its own output no longer counts as a consumer of it. An
  // output listed twice is harmless, because the second call finds a dead id and returns.
  for (ValueId out : removed->outputs) remove_value_if_orphan(out);
}

void Graph::remove_nodes(std::span<const NodeId> ids) {
  // Check every node first so that a refusal removes none of them. Removing
  // a node never removes a value that another live node reads, so the check
  // holds throughout the loop.
  for (NodeId id : ids) {
    if (const Node* node = nodes.get(id)) check_inputs_live(*node);
  }
  // An id given twice is removed once; the second call sees a dead node.
  for (NodeId id : ids) remove_node(id);
}

// Outputs of the old record are not checked for orphans, so a value that only the old node wrote
// stays live without a producer. Dead inputs of the new record are accepted and left unlinked, as
// in add_node.
NodeId Graph::replace_node(NodeId id, Node node) {
  Node* old = nodes.get(id);
  if (old == nullptr) fail(kReplaceNodeOldNotLive);
  if (node.inputs.size() > std::numeric_limits<uint32_t>::max()) fail(kNodeInputCountExceedsU32);
  check_inputs_live(*old);
  unlink(*old);
  // link records this id in consumers and producers, so it must be set before relinking.
  node.id = id;
  *old = std::move(node);
  link(*old);
  return id;
}

void Graph::remove_value_if_orphan(ValueId id) {
  const Value* v = values.get(id);
  if (v == nullptr) return;
  if (v->producer || !v->consumers.empty() || v->is_graph_input || v->is_graph_output) return;
  if (initializers.contains(id)) return;
  values.remove(id);
  // Ids are reused, so a mark left behind would apply to the next value that gets this id.
  unknown_value_types.erase(id);
  unknown_value_shapes.erase(id);
}

// ---- Rewiring --------------------------------------------------------------

std::optional<ValueId> Graph::replace_input(NodeId node_id, size_t slot, std::optional<ValueId> value_id) {
  Node* node = nodes.get(node_id);
  if (node == nullptr) fail(kReplaceInputNodeNotLive);
  if (slot >= node->inputs.size()) fail(kReplaceInputIndexOutOfBounds);
  if (value_id && !values.contains(*value_id)) fail(kReplaceInputValueNotLive);
  const std::optional<ValueId> previous = node->inputs[slot];
  // Covers clearing a slot that is already empty as well as setting the same value.
  if (previous == value_id) return previous;
  // The old value's consumer entry has to be erased, which is impossible once that value is gone.
  // This refuses even a call that only clears the slot.
  if (previous && !values.contains(*previous)) fail(kValueNotLive);

  const Consumer pair{node_id, static_cast<uint32_t>(slot)};
  if (previous) values.get(*previous)->consumers.erase(pair);
  node->inputs[slot] = value_id;
  if (value_id) values.get(*value_id)->consumers.insert(pair);
  return previous;
}

void Graph::replace_value_uses(ValueId old_id, ValueId new_id) {
  if (old_id == new_id) return;
  const Value* old_value = values.get(old_id);
  if (old_value == nullptr) return;

  // A copy is needed because replace_input erases from the old value's consumer set while the uses
  // are being walked.
  std::vector<Consumer> uses;
  for (const Consumer& c : old_value->consumers) {
    if (nodes.contains(c.node)) uses.push_back(c);
  }
  // A dead replacement is refused before any slot is rewired.
  if (!values.contains(new_id)) {
    if (!uses.empty()) fail(kReplaceInputValueNotLive);
    if (old_value->is_graph_output) fail(kValueNotLive);
    return;
  }
  // Every use is a slot of a live node in range holding `old_id` unless the
  // links are already broken; check all before rewiring any.
  for (const Consumer& c : uses) {
    const Node& n = *nodes.get(c.node);
    if (c.slot >= n.inputs.size()) fail(kReplaceInputIndexOutOfBounds);
    const auto& held = n.inputs[c.slot];
    // Mirrors the case in which replace_input would throw, so the loop below cannot stop halfway.
    // A slot already holding new_id returns early there and is fine.
    if (held && *held != new_id && !values.contains(*held)) fail(kValueNotLive);
  }
  for (const Consumer& c : uses) replace_input(c.node, c.slot, new_id);

  if (values.get(old_id)->is_graph_output) {
    std::vector<ValueId> next = outputs;
    // Replaces each occurrence, so {old, x, old} becomes {new, x, new}.
    std::replace(next.begin(), next.end(), old_id, new_id);
    set_graph_outputs(std::move(next));
  }
}

void Graph::set_graph_outputs(std::vector<ValueId> new_outputs) {
  for (ValueId id : new_outputs) {
    if (!values.contains(id)) fail(kValueNotLive);
  }
  // Old flags are cleared before new ones are set, so a value in both lists ends up flagged. Going
  // from {a, b} to {b, c}, b is cleared here and set again below.
  for (ValueId id : outputs) {
    if (Value* v = values.get(id)) v->is_graph_output = false;
  }
  for (ValueId id : new_outputs) values.get(id)->is_graph_output = true;
  outputs = std::move(new_outputs);
}

// ---- Queries ---------------------------------------------------------------

std::vector<Consumer> Graph::consumer_slots(ValueId id) const { return value(id).consumers.items(); }

std::vector<NodeId> Graph::consumer_nodes(ValueId id) const {
  std::vector<NodeId> out;
  const ConsumerSet& consumers = value(id).consumers;
  out.reserve(consumers.size());
  for (const Consumer& c : consumers) {
    // The set is sorted by node, so repeats are adjacent.
    if (out.empty() || out.back() != c.node) out.push_back(c.node);
  }
  return out;
}

std::vector<NodeId> Graph::successors(NodeId id) const {
  std::vector<NodeId> out;
  for (ValueId output : node(id).outputs) {
    const Value* v = values.get(output);
    if (v == nullptr) continue;
    for (const Consumer& c : v->consumers) out.push_back(c.node);
  }
  // Each output's consumers are sorted, but joining several outputs' lists breaks the order and
  // can repeat a node.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<uint64_t> Graph::node_opset(NodeId id) const {
  const Node& n = node(id);
  // Version 1000 is used as it stands; 0, 1001 or a negative number falls back to the import.
  if (n.version && *n.version >= 1 && *n.version <= 1000) return static_cast<uint64_t>(*n.version);
  auto it = opset_imports.find(n.domain);
  if (it == opset_imports.end()) return std::nullopt;
  return it->second;
}

namespace {
constexpr std::string_view kAiOnnx = "ai.onnx";
}  // namespace

// True as soon as an import, a node or a nested body at any depth uses the long spelling.
// normalize_default_domain relies on this to leave other bodies shared.
bool Graph::needs_domain_normalization() const {
  if (opset_imports.contains(kAiOnnx)) return true;
  for (const Node& n : nodes) {
    if (n.domain == kAiOnnx) return true;
  }
  for (const auto& [key, sub] : subgraphs) {
    if (sub && sub->needs_domain_normalization()) return true;
  }
  return false;
}

void Graph::normalize_default_domain() {
  for (Node& n : nodes) {
    if (n.domain == kAiOnnx) n.domain.clear();
  }
  if (auto it = opset_imports.find(kAiOnnx); it != opset_imports.end()) {
    // Read before the erase, which invalidates the iterator.
    const uint64_t version = it->second;
    opset_imports.erase(it);
    auto [entry, inserted] = opset_imports.try_emplace(std::string(), version);
    // With "ai.onnx" at 17 and the empty text at 13 the result is 17; with 11 and 13 it is 13.
    if (!inserted) entry->second = std::max(entry->second, version);
  }
  // Bodies are shared and immutable: rewrite a copy, and only when needed.
  for (auto& [key, sub] : subgraphs) {
    if (!sub || !sub->needs_domain_normalization()) continue;
    // The copy shares its nested bodies with the original until the recursive call replaces those
    // that need rewriting.
    auto copy = std::make_shared<Graph>(*sub);
    copy->normalize_default_domain();
    sub = std::move(copy);
  }
}

}  // namespace ostrel::ir
