/*
 * Works out which symbolic dimensions may grow between runs, and flattens persistent bindings into
 * a comparable list. Classification gathers seeds from attention state, rank-4 cache tensors,
 * opaque symbols and, under the fail-safe classifier, symbols from shape inference, then spreads
 * them over unifications and derivations. The set only gains members, so the seeding steps may run
 * in any order, but spreading must come after them. The signature code shares no state with
 * classification.
 */
#include "ostrel/session/executor/growing_symbols.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "support/env.h"

namespace ostrel::session {

namespace {

struct StateSlots {
  std::vector<size_t> state_inputs;
  std::vector<size_t> state_outputs;
  std::vector<size_t> growing_last_axis_outputs;
};

// Slot numbers are positions in the node's input and output lists. Operator and domain must both
// match, so an operator of the same name from another domain gives nullopt and seeds nothing.
std::optional<StateSlots> attention_state_slots(const ir::Node& node) {
  const std::string_view op = node.op_type, domain = node.domain;
  if ((op == "GroupQueryAttention" && domain == "com.microsoft") || (op == "IndexShare" && domain == "pkg.velk"))
    return StateSlots{{3, 4}, {1, 2}, {}};
  if (op == "Attention" && (domain.empty() || domain == "ai.onnx")) return StateSlots{{4, 5}, {1, 2}, {}};
  // No input slots here: outputs 1 and 3 give all their symbols, output 5 only that of its last
  // axis.
  if (op == "CompressedSparseAttention" && (domain == "com.microsoft" || domain == "pkg.velk"))
    return StateSlots{{}, {1, 3}, {5}};
  return std::nullopt;
}

void add_symbols_of(const ir::Graph& graph, ir::ValueId id, std::unordered_set<ir::SymbolId>& set) {
  const ir::Value* v = graph.try_value(id);
  if (v == nullptr) return;
  for (const ir::Dim& d : v->shape)
    if (auto s = d.symbol()) set.insert(*s);
}

// substr clamps to the name's length, so "pa" against "past" is simply unequal; an unnamed value
// gives false.
bool starts_with(const std::optional<std::string>& name, std::string_view prefix) {
  return name && std::string_view(*name).substr(0, prefix.size()) == prefix;
}

}  // namespace

CaptureClassifier capture_classifier_from_env() {
  auto raw = support::env_value("CORVANE_CAPTURE_CLASSIFIER");
  if (!raw) return CaptureClassifier::FailSafe;
  std::string word(support::trim_unicode_space(*raw));
  // tolower is undefined for negative values other than EOF, and a non-ASCII byte may be negative
  // as a plain char, hence the cast.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "0" || word == "deny" || word == "denylist") return CaptureClassifier::Denylist;
  // Unrecognised words end here too, so a typo selects the fail-safe classifier.
  return CaptureClassifier::FailSafe;
}

std::string_view classifier_name(CaptureClassifier classifier) {
  return classifier == CaptureClassifier::Denylist ? "Denylist" : "FailSafe";
}

std::unordered_set<ir::SymbolId> classify_growing_symbols(const ir::Graph& graph) {
  return classify_growing_symbols(graph, capture_classifier_from_env());
}

std::unordered_set<ir::SymbolId> classify_growing_symbols(const ir::Graph& graph, CaptureClassifier classifier) {
  std::unordered_set<ir::SymbolId> set;
  // Attention nodes: every symbol of their KV state, and the growing last
  // axis of the outputs that have one.
  for (const ir::Node& node : graph.nodes) {
    auto slots = attention_state_slots(node);
    if (!slots) continue;
    for (size_t i : slots->state_inputs)
      if (i < node.inputs.size() && node.inputs[i]) add_symbols_of(graph, *node.inputs[i], set);
    for (size_t i : slots->state_outputs)
      if (i < node.outputs.size()) add_symbols_of(graph, node.outputs[i], set);
    for (size_t i : slots->growing_last_axis_outputs) {
      if (i >= node.outputs.size()) continue;
      const ir::Value* v = graph.try_value(node.outputs[i]);
      if (v == nullptr || v->shape.empty()) continue;
      if (auto s = v->shape.back().symbol()) set.insert(*s);
    }
  }
  // Cache tensors named past*/present* of rank 4: their sequence axis.
  auto cache_axis = [&](const std::vector<ir::ValueId>& ids) {
    for (ir::ValueId id : ids) {
      const ir::Value* v = graph.try_value(id);
      if (v == nullptr || v->shape.size() != 4) continue;
      if (!starts_with(v->name, "past") && !starts_with(v->name, "present")) continue;
      // Only axis 2 is taken: [batch, 8, past_len, 64] adds past_len and leaves batch out, whereas
      // an attention state slot of that shape would add both.
      if (auto s = v->shape[2].symbol()) set.insert(*s);
    }
  };
  cache_axis(graph.inputs);
  cache_axis(graph.outputs);
  for (ir::SymbolId s : graph.symbol_opaque) set.insert(s);

  if (classifier == CaptureClassifier::FailSafe && graph.inference_symbol_floor) {
    // Symbols that shape inference introduced and related to others: growing
    // unless they merely derive from something.
    const uint32_t floor = *graph.inference_symbol_floor;
    std::unordered_set<ir::SymbolId> derived;
    for (const auto& [source, target] : graph.symbol_derivations) derived.insert(target);
    auto consider = [&](ir::SymbolId s) {
      // With floor 10, derivation 12 -> 13 and a constraint on 4, this adds 12, skips 4 as below
      // the floor and skips 13 as derived. The closure below still adds 13, because its source is
      // in the set.
      if (s.index >= floor && !derived.contains(s)) set.insert(s);
    };
    for (const auto& [s, c] : graph.symbol_constraints) consider(s);
    for (const auto& [a, b] : graph.symbol_derivations) {
      consider(a);
      consider(b);
    }
    for (const auto& [a, b] : graph.symbol_unifications) {
      consider(a);
      consider(b);
    }
  }

  // Close over unification and derivation.
  for (bool changed = true; changed;) {
    // One pass may not be enough: with a in the set, derivation a -> b and unification (b, c), the
    // first pass adds b, the second c, and the third finds no change. The loop ends because the
    // set only grows and the symbols are finite.
    changed = false;
    for (const auto& [a, b] : graph.symbol_unifications) {
      const bool ha = set.contains(a), hb = set.contains(b);
      if (ha != hb) {
        set.insert(ha ? b : a);
        changed = true;
      }
    }
    // One way only: a growing target does not mark its source, while a unification marks either
    // side from the other.
    for (const auto& [source, target] : graph.symbol_derivations) {
      if (set.contains(source) && !set.contains(target)) {
        set.insert(target);
        changed = true;
      }
    }
  }

  if (std::getenv("CORVANE_LOG_GROWING_SYMBOLS") != nullptr) {
    // An unordered set has no fixed iteration order; sorting keeps the printed lists comparable
    // between runs.
    std::vector<ir::SymbolId> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    std::string items;
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) items += ", ";
      items += ir::debug(sorted[i]);
    }
    std::fprintf(stderr, "%s",
                 fmt::format("[corvane-capture] classifier={} build-time disqualifying-symbol set:              {} "
                             "symbol(s): {{{}}}\n",
                             classifier_name(classifier), sorted.size(), items)
                     .c_str());
  }
  return set;
}

BindingSignature binding_signature(const RunBindings& bindings) {
  BindingSignature sig;
  sig.reserve(bindings.inputs.size() + bindings.outputs.size());
  auto add = [&](ir::ValueId id, const ExternalBinding& b, bool from_inputs) {
    BindingRecord r;
    r.dims = b.shape;
    // Without a buffer the record keeps a null address and size 0. Otherwise it holds the bare
    // address, which does not keep the buffer alive; signatures compare address and length, not
    // contents.
    if (b.buffer != nullptr) {
      r.data = b.buffer->ptr();
      r.byte_size = b.buffer->len();
    }
    r.value = id;
    r.from_inputs = from_inputs;
    r.dtype = b.dtype;
    sig.push_back(std::move(r));
  };
  for (const auto& [id, b] : bindings.inputs) add(id, b, true);
  for (const auto& [id, b] : bindings.outputs) add(id, b, false);
  // Stable, so equal keys keep insertion order; the key itself is total
  // (a value is bound at most once per map).
  std::stable_sort(sig.begin(), sig.end(), [](const BindingRecord& a, const BindingRecord& b) {
    // If value 7 is bound on both sides, its output record comes first. A fixed order lets two
    // signatures compare equal whatever order their bindings were visited in.
    if (a.value != b.value) return a.value < b.value;
    return !a.from_inputs && b.from_inputs;
  });
  return sig;
}

}  // namespace ostrel::session
