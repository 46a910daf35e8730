// Growing symbols and the binding signature.
//
// In a decode loop some symbolic dimensions grow with every step (the total
// sequence length of the KV caches and whatever derives from it). The build
// computes once which symbols may grow; a node that mentions one is never
// treated as shape-stable. The binding signature is the canonical record of
// an executor's persistent bindings, which the decode-plan memo keys on.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/session/tensor/dispatch.h"

namespace ostrel::session {

enum class CaptureClassifier : uint8_t { FailSafe = 0, Denylist = 1 };

// From CORVANE_CAPTURE_CLASSIFIER (read at each call).
CaptureClassifier capture_classifier_from_env();
std::string_view classifier_name(CaptureClassifier classifier);

// The symbols that may grow from run to run (the disqualifying-symbol set).
// Prints the set on stderr when CORVANE_LOG_GROWING_SYMBOLS is set.
std::unordered_set<ir::SymbolId> classify_growing_symbols(const ir::Graph& graph);
std::unordered_set<ir::SymbolId> classify_growing_symbols(const ir::Graph& graph, CaptureClassifier classifier);

// One persistent binding as the memo compares it.
struct BindingRecord {
  std::vector<uint64_t> dims;
  const void* data = nullptr;
  uint64_t byte_size = 0;
  ir::ValueId value;
  bool from_inputs = false;
  ir::DataType dtype = ir::DataType::Undefined;
  bool operator==(const BindingRecord&) const = default;
};
using BindingSignature = std::vector<BindingRecord>;

// Sorted by value id, output bindings before input bindings of the same value.
BindingSignature binding_signature(const RunBindings& bindings);

}  // namespace ostrel::session
