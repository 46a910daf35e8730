/*
 * Turns the error variants into text by visiting them with one lambda per alternative. GraphError
 * has two renderings, a sentence and a compact debug form, and IrError uses the debug form when it
 * lists the faults of an invalid graph. No visitor has a catch-all, so a new alternative does not
 * compile until each visitor over its variant handles it.
 */
#include "ostrel/ir/ir_error.h"

#include "ostrel/ir/shape.h"
#include "support/debug_fmt.h"

namespace ostrel::ir {

namespace {

// Inherits from all the lambdas and pulls their call operators into one overload set, so
// std::visit picks the one whose parameter matches the held alternative. Without the using line
// the call would be ambiguous between the bases.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets the braced list of lambdas determine the template arguments, since lambda types cannot be
// written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// Every lambda has to return the same type for std::visit, hence the explicit std::string around
// the plain literal.
std::string GraphError::message() const {
  return std::visit(
      Overloaded{
          [](const DanglingValue& e) { return fmt::format("dangling value id {}", e.value); },
          [](const DanglingNode& e) { return fmt::format("dangling node id {}", e.node); },
          [](const CycleDetected&) { return std::string("cycle detected in graph"); },
          [](const MissingProducer& e) { return fmt::format("value {} has no producer", e.value); },
          [](const DuplicateOutput& e) { return fmt::format("value {} produced more than once", e.value); },
          [](const InputHasProducer& e) { return fmt::format("graph input {} has a producer", e.value); },
          [](const ProducerLinkMismatch& e) { return fmt::format("producer link inconsistent for value {}", e.value); },
          [](const ConsumerLinkMismatch& e) { return fmt::format("consumer link inconsistent for value {}", e.value); },
          [](const InvalidOpsetImport& e) {
            return fmt::format("invalid opset import: domain={} version={}", e.domain, e.version);
          },
      },
      v);
}

std::string GraphError::debug() const {
  return std::visit(
      Overloaded{
          [](const DanglingValue& e) { return fmt::format("DanglingValue({})", e.value); },
          [](const DanglingNode& e) { return fmt::format("DanglingNode({})", e.node); },
          [](const CycleDetected&) { return std::string("CycleDetected"); },
          [](const MissingProducer& e) { return fmt::format("MissingProducer({})", e.value); },
          [](const DuplicateOutput& e) { return fmt::format("DuplicateOutput({})", e.value); },
          [](const InputHasProducer& e) { return fmt::format("InputHasProducer({})", e.value); },
          [](const ProducerLinkMismatch& e) { return fmt::format("ProducerLinkMismatch({})", e.value); },
          [](const ConsumerLinkMismatch& e) { return fmt::format("ConsumerLinkMismatch({})", e.value); },
          [](const InvalidOpsetImport& e) {
            // The domain goes through debug_str and comes out quoted, so an empty domain still
            // shows in the text.
            return fmt::format("InvalidOpsetImport {{ domain: {}, version: {} }}", support::debug_str(e.domain),
                               e.version);
          },
      },
      v);
}

std::string IrError::message() const {
  return std::visit(
      Overloaded{
          [](const GraphInvalid& e) {
            // Uses the debug form because a list of full sentences would be hard to tell apart.
            return fmt::format("graph validation failed: {}",
                               support::debug_list(e.errors, [](const GraphError& g) { return g.debug(); }));
          },
          [](const CycleDetected&) { return std::string("cycle detected in graph"); },
          [](const UnknownValue& e) { return fmt::format("unknown value id: {}", e.value); },
          [](const UnknownNode& e) { return fmt::format("unknown node id: {}", e.node); },
          [](const ShapeMismatch& e) {
            // Both shapes are printed whole, expected first, so a difference in rank shows as well
            // as one in extent.
            return fmt::format("shape mismatch: expected {}, got {}", debug_extents(e.expected),
                               debug_extents(e.actual));
          },
          [](const BroadcastIncompatible& e) {
            return fmt::format("broadcast incompatible: {} vs {}", debug_extents(e.a), debug_extents(e.b));
          },
          [](const UnsupportedOpset& e) {
            return fmt::format("unsupported opset: domain={}, version={}", e.domain, e.version);
          },
      },
      v);
}

}  // namespace ostrel::ir
