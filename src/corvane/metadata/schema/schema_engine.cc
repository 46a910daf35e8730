/*
 * Turns metadata into text and compares tensor contracts. Memory-strategy plans become compact
 * JSON through a small writer that places the commas. Debug text comes from two printers that
 * share one layout, either on one line or indented: one walks a Value together with its TypeDesc,
 * the other walks a DebugNode tree built by hand. Error texts and lookups by name or port follow.
 * The comparisons work from whole contracts down to single dimensions, and the callers check list
 * sizes first because the inner loops trust the count they are given.
 */
#include "corvane/metadata/schema/schema_engine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "corvane/metadata/document/messages.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::metadata::schema {

// ---- memory-strategy plan ----

std::string_view name_of(MemoryStrategyKind k) {
  // There is no default label, so a compiler that checks switches can point out a new enumerator.
  // Unknown, and a number outside the enum, reach the last return.
  switch (k) {
    case MemoryStrategyKind::Compatibility: return "Compatibility";
    case MemoryStrategyKind::FullResident: return "FullResident";
    case MemoryStrategyKind::DynamicWeightResidency: return "DynamicWeightResidency";
    case MemoryStrategyKind::MoeRoutingAware: return "MoeRoutingAware";
    case MemoryStrategyKind::Unknown: break;
  }
  return "Unknown";
}

std::string_view name_of(WeightAccessPattern p) {
  switch (p) {
    case WeightAccessPattern::SequentialDense: return "SequentialDense";
    case WeightAccessPattern::MoeRouted: return "MoeRouted";
    case WeightAccessPattern::Iterative: return "Iterative";
    case WeightAccessPattern::Unknown: break;
  }
  return "Unknown";
}

std::string_view name_of(DecisionSource s) {
  switch (s) {
    case DecisionSource::Inference: return "Inference";
    case DecisionSource::ExplicitOverride: return "ExplicitOverride";
    case DecisionSource::CompatibilityDefault: return "CompatibilityDefault";
    case DecisionSource::Unavailable: return "Unavailable";
    case DecisionSource::Unknown: break;
  }
  return "Unknown";
}

namespace {

// A single flag is enough to place commas at every depth: fresh_ is true when the next token needs
// none, which is at the start, after an opening bracket and after a key. Opening a brace, then key
// a, 1, key b, 2 and closing gives {"a":1,"b":2}; only key b finds fresh_ false and writes a
// comma. Brackets are not matched up, so the caller must pair open and close.
class CompactJson {
 public:
  CompactJson() { out_.reserve(128); }
  CompactJson& key(std::string_view k) {
    separate();
    out_ += nlohmann::json(std::string(k)).dump();
    out_ += ':';
    fresh_ = true;  // the value follows without a comma
    return *this;
  }
  CompactJson& str(std::string_view s) {
    separate();
    out_ += nlohmann::json(std::string(s)).dump();
    return *this;
  }
  CompactJson& num(std::uint64_t v) {
    separate();
    out_ += fmt::format("{}", v);
    return *this;
  }
  CompactJson& boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
  }
  CompactJson& null() {
    separate();
    out_ += "null";
    return *this;
  }
  // An empty optional still writes a value, because a key has normally been written just before
  // and must be followed by one.
  CompactJson& num(const std::optional<std::uint64_t>& v) { return v ? num(*v) : null(); }
  CompactJson& open(char c) {
    separate();
    out_ += c;
    fresh_ = true;
    return *this;
  }
  CompactJson& close(char c) {
    out_ += c;
    // Needed for empty containers too: open left the flag true, and without the reset the next key
    // after [] would lack its comma.
    fresh_ = false;
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }
  std::string out_;
  bool fresh_ = true;
};

}  // namespace

// The order of the calls is the order of the keys in the output. Keys are written whether or not
// there is a value, with null standing for an empty optional, so a reader can rely on their
// presence.
std::string memory_strategy_plan_json(const MemoryStrategyPlan& p) {
  CompactJson j;
  j.open('{');
  j.key("strategy").str(name_of(p.strategy));
  j.key("inferred_strategy").str(name_of(p.inferred_strategy));
  j.key("weight_access_pattern").str(name_of(p.weight_access_pattern));
  j.key("total_weight_bytes").num(p.total_weight_bytes);
  j.key("resident_f32_cache_bytes").num(p.resident_f32_cache_bytes);
  j.key("f32_weight_cache_admitted").boolean(p.f32_weight_cache_admitted);
  j.key("kv_bytes_per_token").num(p.kv_bytes_per_token);
  j.key("per_layer_weight_bytes").open('[');
  for (const auto& l : p.per_layer_weight_bytes) {
    j.open('{').key("layer_index").num(l.layer_index).key("bytes").num(l.bytes).close('}');
  }
  j.close(']');
  j.key("resolved_device_budget_bytes").num(p.resolved_device_budget_bytes);
  j.key("fits_resolved_device_budget");
  if (p.fits_resolved_device_budget) {
    j.boolean(*p.fits_resolved_device_budget);
  } else {
    j.null();
  }
  const auto& a = p.application;
  j.key("application").open('{');
  j.key("weight_offload_enabled").boolean(a.weight_offload_enabled);
  j.key("device_budget_bytes").num(a.device_budget_bytes);
  j.key("scan_resistant_dense").boolean(a.scan_resistant_dense);
  j.key("managed_no_spill").boolean(a.managed_no_spill);
  j.key("managed_limit_bytes").num(a.managed_limit_bytes);
  j.key("device_budget_is_override").boolean(a.device_budget_is_override);
  j.key("auto_enabled_from_vram_limit").boolean(a.auto_enabled_from_vram_limit);
  j.close('}');
  j.key("advisory_only").boolean(p.advisory_only);
  j.key("decisions").open('[');
  for (const auto& d : p.decisions) {
    j.open('{');
    j.key("field").str(d.field);
    j.key("value").str(d.value);
    j.key("source").str(name_of(d.source));
    j.key("inferred_value");
    if (d.inferred_value) {
      j.str(*d.inferred_value);
    } else {
      j.null();
    }
    j.key("reason").str(d.reason);
    j.key("evidence").str(d.evidence);
    j.close('}');
  }
  j.close(']');
  j.close('}');
  return j.take();
}

// ---- debug form ----

namespace {

// Cuts the leading word and blank off what describe_string returns, so a change to that prefix
// there would damage the quoted text here.
std::string debug_quoted(std::string_view s) { return describe_string(s).substr(std::string_view("string ").size()); }

bool is_f32(ScalarType t) { return t == ScalarType::F32 || t == ScalarType::F32Finite; }

std::string scalar_form(const Value& v, ScalarType t) {
  switch (v.kind) {
    case ValueKind::Bool: return v.b ? "true" : "false";
    case ValueKind::UInt: return fmt::format("{}", v.u);
    case ValueKind::SInt: return fmt::format("{}", v.i);
    case ValueKind::Float:
      // A single-precision 0.1 held as a double is 0.10000000149011612. Formatting it as a float
      // gives 0.1, and parsing that back hands float_shortest the double nearest 0.1, so the extra
      // digits do not show.
      if (is_f32(t)) {
        // The shortest digits of the single-precision value.
        std::string digits = fmt::format("{}", static_cast<float>(v.f));
        return float_shortest(std::strtod(digits.c_str(), nullptr));
      }
      return float_shortest(v.f);
    case ValueKind::String: return debug_quoted(v.s);
    default: return "?";
  }
}

// Walks a value and its type side by side; the type, not the value's own kind, chooses the layout,
// so the two must belong together. first_ serves all depths: opening a container sets it, and
// closing one clears it, because the closed container was itself an entry of its parent. A list of
// 1 and 2 prints as [1, 2], or in the pretty form with each item on an indented line, a comma
// after the last item too, and the bracket on its own line.
class Printer {
 public:
  explicit Printer(bool pretty) : pretty_(pretty) {}

  void value(const Value& v, const TypeDesc& t) {
    switch (t.kind) {
      case TypeKind::Scalar: out_ += scalar_form(v, t.scalar); return;
      case TypeKind::Record: record(v, *t.record); return;
      case TypeKind::Enum: enumeration(v, *t.enumeration); return;
      case TypeKind::List:
        open('[');
        for (std::size_t k = 0; k < v.list_size(); ++k) {
          entry();
          value(v.list_item(k), *t.element);
        }
        close(']', v.list_size() != 0);
        return;
      case TypeKind::StringSet:
        open('{');
        for (const Value& item : v.items) {
          entry();
          out_ += debug_quoted(item.s);
        }
        close('}', !v.items.empty());
        return;
      case TypeKind::Map:
        open('{');
        for (std::size_t k = 0; k < v.items.size(); ++k) {
          entry();
          out_ += debug_quoted(v.keys[k]);
          out_ += ": ";
          value(v.items[k], *t.element);
        }
        close('}', !v.items.empty());
        return;
      case TypeKind::Any: any(v); return;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // A value read without a schema type: printed by its own shape.
  void any(const Value& v) {
    switch (v.kind) {
      case ValueKind::Absent: out_ += "None"; return;
      case ValueKind::Float: out_ += float_shortest(v.f); return;
      case ValueKind::List:
        open('[');
        for (const Value& item : v.items) {
          entry();
          any(item);
        }
        close(']', !v.items.empty());
        return;
      case ValueKind::Map:
        open('{');
        for (std::size_t k = 0; k < v.items.size(); ++k) {
          entry();
          out_ += debug_quoted(v.keys[k]);
          out_ += ": ";
          any(v.items[k]);
        }
        close('}', !v.items.empty());
        return;
      // The scalar type passed here has no effect, since it matters only for floats and those were
      // handled above.
      default: out_ += scalar_form(v, ScalarType::String); return;
    }
  }

  // Opens its brace by hand rather than through open(), since the one-line form needs blanks
  // inside: a record P with x = 1 prints as P { x: 1 }. A record without fields is its bare name.
  // Past that return there is at least one entry, so the pretty form can write the closing comma
  // unconditionally.
  void record(const Value& v, const RecordDesc& r) {
    out_ += r.name;
    if (r.fields.empty()) return;
    out_ += pretty_ ? " {" : " { ";
    ++depth_;
    first_ = true;
    for (std::size_t k = 0; k < r.fields.size(); ++k) {
      const FieldDesc& f = r.fields[k];
      entry();
      out_ += f.name;
      out_ += ": ";
      // Slots line up with the descriptor's fields, and a field without a value still needs its
      // slot; at() throws if the value has too few.
      const Value& slot = v.items.at(k);
      bool optional = f.presence == Presence::Optional || f.presence == Presence::OptionalDefaulted;
      if (!optional) {
        value(slot, *f.type);
      } else if (slot.absent()) {
        out_ += "None";
      } else {
        wrapped("Some", slot, *f.type);
      }
    }
    --depth_;
    if (pretty_) {
      out_ += ",\n";
      indent();
      out_ += '}';
    } else {
      out_ += " }";
    }
    first_ = false;  // the record was the value of an entry of its container
  }

  // A variant without data prints its name alone. Record data prints under the record's own name
  // with no wrapper around it; other data becomes Name(value). The variant index is not checked,
  // and a variant that carries data must have a record or a type in its descriptor.
  void enumeration(const Value& v, const EnumDesc& e) {
    const VariantDesc& var = e.variants[v.variant];
    if (v.items.empty()) {
      out_ += var.type_name;
      return;
    }
    const Value& data = v.items[0];
    if (var.record) {
      record(data, *var.record);
    } else if (var.type && var.type->kind == TypeKind::Record) {
      record(data, *var.type->record);
    } else {
      wrapped(var.type_name, data, *var.type);
    }
  }

  // A wrapper of one value: "Name(value)", or in the pretty form the value on
  // a line of its own.
  void wrapped(std::string_view name, const Value& v, const TypeDesc& t) {
    out_ += name;
    open('(');
    entry();
    value(v, t);
    close(')', true);
  }

  void open(char c) {
    out_ += c;
    ++depth_;
    first_ = true;
  }
  void close(char c, bool had_items) {
    // The depth drops before indenting, so the bracket aligns with the line that opened it. An
    // empty container skips the line break and stays as [] even in the pretty form.
    --depth_;
    if (pretty_ && had_items) {
      out_ += ",\n";
      indent();
    }
    out_ += c;
    first_ = false;
  }
  // Before a field or an item.
  void entry() {
    if (pretty_) {
      if (!first_) out_ += ',';
      out_ += '\n';
      indent();
    } else if (!first_) {
      out_ += ", ";
    }
    first_ = false;
  }
  void indent() { out_.append(static_cast<std::size_t>(depth_) * 4, ' '); }

  bool pretty_;
  int depth_ = 0;
  bool first_ = true;
  std::string out_;
};

}  // namespace

std::string debug_form(const Value& value, const TypeDesc& type, bool pretty) {
  Printer p(pretty);
  p.value(value, type);
  return p.take();
}

// ---- printed forms of records built by hand ----

DebugNode DebugNode::atom(std::string text) {
  // The text goes out exactly as given, so strings must come through str(), which quotes them. The
  // kind is left at its default, which render_node has to see as Atom.
  DebugNode n;
  n.text = std::move(text);
  return n;
}
DebugNode DebugNode::str(std::string_view s) { return atom(debug_quoted(s)); }
DebugNode DebugNode::num(std::uint64_t v) { return atom(fmt::format("{}", v)); }
DebugNode DebugNode::boolean(bool b) { return atom(b ? "true" : "false"); }
DebugNode DebugNode::optional(std::optional<DebugNode> v) {
  return v ? wrapper("Some", std::move(*v)) : atom("None");
}
DebugNode DebugNode::optional_str(const std::optional<std::string>& s) {
  return s ? wrapper("Some", str(*s)) : atom("None");
}
DebugNode DebugNode::record(std::string name, std::vector<std::pair<std::string, DebugNode>> fields) {
  DebugNode n;
  n.kind = Kind::Record;
  n.text = std::move(name);
  n.entries = std::move(fields);
  return n;
}
DebugNode DebugNode::wrapper(std::string name, DebugNode value) {
  DebugNode n;
  n.kind = Kind::Wrapper;
  n.text = std::move(name);
  n.items.push_back(std::move(value));
  return n;
}
DebugNode DebugNode::list(std::vector<DebugNode> items) {
  DebugNode n;
  n.kind = Kind::List;
  n.items = std::move(items);
  return n;
}
DebugNode DebugNode::map(std::vector<std::pair<std::string, DebugNode>> entries) {
  DebugNode n;
  n.kind = Kind::Map;
  n.entries = std::move(entries);
  return n;
}
DebugNode DebugNode::str_map(const std::map<std::string, std::string>& entries) {
  std::vector<std::pair<std::string, DebugNode>> nodes;
  nodes.reserve(entries.size());
  // The source map is sorted by key, so the printed order does not depend on the order of
  // insertion.
  for (const auto& [k, v] : entries) nodes.emplace_back(k, str(v));
  return map(std::move(nodes));
}

namespace {

// depth is the indentation of the line on which the node starts: children go one level deeper and
// the closing bracket returns to depth. A record P with x = 1 gives P { x: 1 } on one line; the
// pretty form puts x: 1 and a comma on an indented line of its own. The comma is written after
// each item here, where Printer writes it before the next one, and the text comes out the same.
void render_node(const DebugNode& n, bool pretty, int depth, std::string& out) {
  auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 4, ' '); };
  // Items between `open` and `close`; each item printed by `item(k)`.
  auto group = [&](char open, char close, std::size_t count, const auto& item) {
    out += open;
    if (count == 0) {
      out += close;
      return;
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (pretty) {
        out += '\n';
        indent(depth + 1);
      } else if (k) {
        out += ", ";
      } else if (open == '{') {
        // Only braces get inner blanks, which is why Some(5) and [1, 2] stay tight and why maps
        // cannot use this helper.
        out += ' ';
      }
      item(k);
      if (pretty) out += ',';
    }
    if (pretty) {
      out += '\n';
      indent(depth);
    } else if (open == '{') {
      out += ' ';
    }
    out += close;
  };
  switch (n.kind) {
    case DebugNode::Kind::Atom: out += n.text; return;
    case DebugNode::Kind::Record:
      out += n.text;
      if (n.entries.empty()) return;
      out += ' ';
      group('{', '}', n.entries.size(), [&](std::size_t k) {
        out += n.entries[k].first;
        out += ": ";
        render_node(n.entries[k].second, pretty, depth + 1, out);
      });
      return;
    case DebugNode::Kind::Wrapper:
      out += n.text;
      group('(', ')', n.items.size(), [&](std::size_t k) { render_node(n.items[k], pretty, depth + 1, out); });
      return;
    case DebugNode::Kind::List:
      group('[', ']', n.items.size(), [&](std::size_t k) { render_node(n.items[k], pretty, depth + 1, out); });
      return;
    case DebugNode::Kind::Map:
      // Maps print without the blanks inside the braces that records have.
      out += '{';
      if (n.entries.empty()) {
        out += '}';
        return;
      }
      for (std::size_t k = 0; k < n.entries.size(); ++k) {
        if (pretty) {
          out += '\n';
          indent(depth + 1);
        } else if (k) {
          out += ", ";
        }
        out += debug_quoted(n.entries[k].first);
        out += ": ";
        render_node(n.entries[k].second, pretty, depth + 1, out);
        if (pretty) out += ',';
      }
      if (pretty) {
        out += '\n';
        indent(depth);
      }
      out += '}';
      return;
  }
}

}  // namespace

std::string DebugNode::render(bool pretty) const {
  std::string out;
  render_node(*this, pretty, 0, out);
  return out;
}

// ---- turn and publication texts ----

namespace {
// Lower case is for running text in messages, the capitalised name_of for debug forms.
std::string_view lower(TurnResolution r) { return r == TurnResolution::Committed ? "committed" : "aborted"; }
}  // namespace

std::string_view name_of(TurnResolution r) { return r == TurnResolution::Committed ? "Committed" : "Aborted"; }

DebugNode turn_transaction_id_form(std::uint64_t id) {
  return DebugNode::wrapper("TurnTransactionId", DebugNode::num(id));
}
DebugNode turn_baseline_id_form(std::uint64_t id) { return DebugNode::wrapper("TurnBaselineId", DebugNode::num(id)); }
DebugNode output_stream_id_form(std::string_view id) {
  return DebugNode::wrapper("OutputStreamId", DebugNode::str(id));
}

// The resolution is an atom and prints bare, while the operation is quoted: transaction 7 gives
// transaction: TurnTransactionId(7), resolution: Aborted, operation: "stage".
DebugNode TurnTransactionResolutionError::debug_form() const {
  return DebugNode::record("TurnTransactionResolutionError",
                           {{"transaction", turn_transaction_id_form(transaction)},
                            {"resolution", DebugNode::atom(std::string(name_of(resolution)))},
                            {"operation", DebugNode::str(operation)}});
}

// The operation follows the word cannot, so it has to be a verb phrase. For transaction 7,
// committed, and publish, the text runs: TurnTransactionId(7) is already committed; cannot
// publish.
std::string publication_journal_error(std::uint64_t transaction, TurnResolution resolution, std::string_view operation) {
  return fmt::format(
      "output publication journal for transaction TurnTransactionId({}) is already {}; cannot {}. Admit a new turn "
      "before publishing or resolving more output",
      transaction, lower(resolution), operation);
}

std::string turn_transaction_error(std::uint64_t transaction, TurnResolution resolution, std::string_view operation) {
  return fmt::format(
      "turn transaction TurnTransactionId({}) is already {}; cannot {}. Admit a new turn before staging or resolving "
      "more work",
      transaction, lower(resolution), operation);
}

std::string turn_admission_missing_writer(std::string_view state) {
  return fmt::format(
      "cannot admit an atomic turn: semantic session state '{}' has no resolved final writer in the canonical state "
      "plan; join its writers before executing",
      state);
}

std::string turn_admission_snapshot_failed(std::string_view state, std::string_view failure) {
  return fmt::format("cannot admit an atomic turn: failed to snapshot semantic session state '{}': {}", state, failure);
}

// ---- interpreter helpers ----

bool matches_name_or_indexed_prefix(std::string_view name, std::string_view exact, std::string_view prefix,
                                    std::string_view stem) {
  // Three ways to match, tried in turn. With exact h, prefix h. and stem h_, the names h, h.x and
  // h_12 match and h_1a does not; h_ alone matches as well, since no character is left to reject.
  // Taking substr from 0 clamps to a short name instead of throwing, and the stem test proves the
  // name long enough for the later substr. An empty prefix would match any name.
  if (name == exact) return true;
  if (name.substr(0, prefix.size()) == prefix) return true;
  if (name.substr(0, stem.size()) != stem) return false;
  for (char c : name.substr(stem.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

bool name_set_contains(const std::set<std::string>& names, const std::string& name) { return names.contains(name); }

std::optional<BuiltinAdapter> find_builtin_adapter(std::string_view id, std::string_view version) {
  // The version is compared as text, so 1.0 is not 1. An unknown version and an unknown id both
  // give an empty result, and the caller cannot tell them apart.
  if (version != "1") return std::nullopt;
  struct Entry {
    std::string_view id;
    BuiltinAdapter adapter;
  };
  static constexpr Entry kRegistry[] = {
      {"corvane.image-preprocess", BuiltinAdapter::ImagePreprocess},
      {"corvane.video-preprocess", BuiltinAdapter::VideoPreprocess},
      {"corvane.audio-preprocess", BuiltinAdapter::AudioPreprocess},
      {"corvane.grammar-guidance", BuiltinAdapter::GrammarGuidance},
      {"corvane.telemetry", BuiltinAdapter::Telemetry},
      {"corvane.parameter-overlay", BuiltinAdapter::ParameterOverlay},
      {"corvane.text-assembly", BuiltinAdapter::TextAssembly},
  };
  for (const Entry& e : kRegistry)
    if (e.id == id) return e.adapter;
  return std::nullopt;
}

std::string text_assembly_refusal(std::string_view component) {
  return fmt::format(
      "text-assembly adapter '{}' is an API-boundary contract and cannot be invoked inside a tensor workflow",
      component);
}

// Has three outcomes: no match is a success holding an empty optional, one match is a success
// holding the port's name, and several matches are an error that lists them in port order. Callers
// must therefore test both the expected and the optional inside it. The collected pointers refer
// into the caller's span and are not kept after the return.
tl::expected<std::optional<std::string>, std::string> resolve_unique_port(
    std::span<const SessionPort> ports, std::string_view role, const std::function<bool(const SessionPort&)>& fits) {
  std::vector<const SessionPort*> found;
  for (const SessionPort& p : ports)
    if (fits(p)) found.push_back(&p);
  if (found.empty()) return std::optional<std::string>();
  if (found.size() == 1) return std::optional<std::string>(found[0]->name);
  std::string list = "[";
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (k) list += ", ";
    list += fmt::format("({}, {}, [{}])", debug_quoted(found[k]->name), found[k]->element_type,
                        fmt::join(found[k]->shape, ", "));
  }
  list += ']';
  return tl::make_unexpected(fmt::format(
      "cannot resolve {} from tensor shape because {} ports match: {}; declare the port's role in "
      "pipeline.workflow.components.<component>.ports.roles",
      role, found.size(), list));
}

// ---- comparisons ----

namespace {

// The aliases name the same element type as their long forms; every other
// spelling stays as written (no case folding, no trimming).
std::string_view normalized_dtype(std::string_view d) {
  if (d == "fp32") return "float32";
  if (d == "fp16") return "float16";
  if (d == "bf16") return "bfloat16";
  return d;
}

// The first `count` levels of two ownership-level lists (both hold that many).
bool ownership_levels_equal(const Value& a, const Value& b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const Value& x = a.items[i];
    const Value& y = b.items[i];
    if (x.field(kLevelOffsets).s != y.field(kLevelOffsets).s || x.field(kLevelOwner).s != y.field(kLevelOwner).s)
      return false;
    const Value& ex = x.field(kLevelExtentKey);
    const Value& ey = y.field(kLevelExtentKey);
    // Two missing extents are equal and one missing extent is a difference; the variants are
    // looked at only when both are present.
    if (ex.absent() != ey.absent() || (!ex.absent() && ex.variant != ey.variant)) return false;
  }
  return true;
}

// Everything but the dimensions: element type, rank, batch layout, padding.
bool contracts_agree_but_dimensions(const Value& a, const Value& b) {
  if (normalized_dtype(a.field(kContractDtype).s) != normalized_dtype(b.field(kContractDtype).s)) return false;
  // Ranks must agree before either kind of shape comparison: the tolerant one looks only at the
  // dimensions both shapes have and would pass over extra ones, and the strict one reads as many
  // from the second shape as the first holds.
  if (a.field(kContractShape).items.size() != b.field(kContractShape).items.size()) return false;
  if (!batch_layouts_equal(a.field(kContractBatchLayout), b.field(kContractBatchLayout))) return false;
  const Value& pa = a.field(kContractPadding);
  const Value& pb = b.field(kContractPadding);
  return pa.items.size() == pb.items.size() && padded_dimensions_equal(pa, pb, pa.items.size());
}

}  // namespace

bool batch_layouts_equal(const Value& a, const Value& b) {
  // Must come first, because the payload read below depends on the variant, and both sides are
  // read the same way.
  if (a.variant != b.variant) return false;
  switch (a.variant) {
    case kLayoutRequestAligned:
      return a.items[0].field(0).u == b.items[0].field(0).u;
    case kLayoutRequestExpanded:
      return a.items[0].field(0).u == b.items[0].field(0).u && a.items[0].field(1).u == b.items[0].field(1).u;
    case kLayoutTokenPacked: {
      const Value& la = a.items[0].field(1);
      const Value& lb = b.items[0].field(1);
      // The size test has to precede ownership_levels_equal, which indexes both lists up to the
      // count without checking.
      return a.items[0].field(0).u == b.items[0].field(0).u && la.items.size() == lb.items.size() &&
             ownership_levels_equal(la, lb, la.items.size());
    }
    default:
      return true;  // shared, runtime_sequence_state: nothing further
  }
}

// Dimensions clash only where both are fixed, so [n, 4] equals [2, 4] but [2, 4] does not equal
// [2, 8]. The relation is not transitive: [2] and [8] both equal [n] and still differ from each
// other, so it cannot serve for grouping.
bool tensor_contracts_equal(const Value& a, const Value& b) {
  if (!contracts_agree_but_dimensions(a, b)) return false;
  std::size_t pos = 0;
  return !shape_fixed_dimensions_conflict(a.field(kContractShape), b.field(kContractShape), pos);
}

bool tensor_contracts_strictly_equal(const Value& a, const Value& b) {
  const Value& sa = a.field(kContractShape);
  const Value& sb = b.field(kContractShape);
  // The first operand settles that the ranks agree, which keeps the at() calls of the second
  // within sb.
  return contracts_agree_but_dimensions(a, b) && representations_equal(sa, sb, sa.items.size());
}

namespace {
// Variant 0 with a payload counts as a fixed dimension, its number held in items[0].i.
bool is_fixed(const Value& d) { return d.kind == ValueKind::Variant && d.variant == 0 && !d.items.empty(); }
}  // namespace

// pos is both input and output, so a caller can resume the search. For [2, 4, 8] against [2, 5, 9]
// from 0, the first call returns true with pos 2, the next true with pos 3, and a third returns
// false. After a hit the clashing index is pos - 1.
bool shape_fixed_dimensions_conflict(const Value& a, const Value& b, std::size_t& pos) {
  std::size_t n = std::min(a.items.size(), b.items.size());
  while (pos < n) {
    const Value& x = a.items[pos];
    const Value& y = b.items[pos];
    ++pos;
    if (is_fixed(x) && is_fixed(y) && x.items[0].i != y.items[0].i) return true;
  }
  return false;
}

bool representations_equal(const Value& a, const Value& b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    if (!values_identical(a.items.at(k), b.items.at(k))) return false;
  return true;
}

bool padded_dimensions_equal(const Value& a, const Value& b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const Value& x = a.items.at(k);
    const Value& y = b.items.at(k);
    // The first two texts of each entry are compared in order, so swapped names count as a
    // difference.
    if (x.items[0].s != y.items[0].s || x.items[1].s != y.items[1].s) return false;
  }
  return true;
}

std::string ssa_value_without_semantic_source_error(const std::optional<std::string>& recorded, std::string_view name) {
  // A recorded text wins even if it is empty, because only its presence is tested.
  if (recorded) return *recorded;
  return fmt::format("SSA value '{}' with no proved semantic source", name);
}

}  // namespace corvane::metadata::schema
