/*
 * Turns a ShapeInferenceError into text in two styles: message() gives the sentence shown to
 * people, debug() the variant name with its fields. Both visit the same variant `v` with an
 * Overload of lambdas that picks the wording by the stored struct's type. Since std::visit must
 * accept every alternative, a struct added to Variant does not compile until both methods have a
 * lambda for it. The fmt formatter in the header goes through message(), so changing that wording
 * changes formatted errors too.
 */
#include "ostrel/shape_inference/shape_inference_error.h"

#include "support/debug_fmt.h"

namespace ostrel::shape_inference {

namespace {

// Merges several lambdas into one callable by inheriting from them. The using-declaration brings
// their call operators into one overload set; without it a call would be ambiguous between the
// bases.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Deduces the base list from the lambdas passed in, whose types cannot be written by hand.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

std::string ShapeInferenceError::message() const {
  return std::visit(
      Overload{
          [](const CycleDetected&) -> std::string {
            // std::visit needs one common return type. A bare literal would make this lambda
            // return const char*, hence the explicit std::string; the others get it from
            // fmt::format.
            return "graph has a cycle; cannot order nodes for shape inference";
          },
          [](const Arity& e) { return fmt::format("op `{}`: expected {} inputs, found {}", e.op, e.expected, e.found); },
          [](const InvalidRank& e) {
            return fmt::format("op `{}`: input #{} has invalid rank {} ({})", e.op, e.index, e.rank, e.detail);
          },
          [](const MissingAttribute& e) {
            return fmt::format("op `{}`: attribute `{}` is missing or has the wrong type", e.op, e.attr);
          },
          [](const Invalid& e) { return fmt::format("op `{}`: {}", e.op, e.detail); },
          [](const ShapeConflict& e) {
            // The arguments do not follow the field order, where axis comes second.
            // ShapeConflict{value 7, axis 1, inferred 4, declared 5} reads "inferred dim 4
            // conflicts with declared dim 5 at axis 1".
            return fmt::format("value {}: inferred dim {} conflicts with declared dim {} at axis {}",
                               ir::debug(e.value), e.inferred, e.declared, e.axis);
          },
          [](const RankConflict& e) {
            return fmt::format("value {}: inferred rank {} conflicts with declared rank {}", ir::debug(e.value),
                               e.inferred, e.declared);
          },
          [](const SymbolsExhausted& e) {
            // The upper bound in the text is the largest uint32_t, the type of first_symbol. Only
            // the starting id is filled in.
            return fmt::format(
                "shape inference ran out of symbol ids (minting from {} reached 4294967295); To fix: reduce the "
                "number of symbolic dimensions in the model",
                e.first_symbol);
          },
      },
      v);
}

std::string ShapeInferenceError::debug() const {
  using support::debug_str;
  return std::visit(
      Overload{
          [](const CycleDetected&) -> std::string { return "CycleDetected"; },
          [](const Arity& e) {
            // Doubled braces print as single ones. `expected` is a phrase and is quoted like other
            // text, while `found` is a number and stays bare.
            return fmt::format("Arity {{ op: {}, expected: {}, found: {} }}", debug_str(e.op), debug_str(e.expected),
                               e.found);
          },
          [](const InvalidRank& e) {
            return fmt::format("InvalidRank {{ op: {}, index: {}, rank: {}, detail: {} }}", debug_str(e.op), e.index,
                               e.rank, debug_str(e.detail));
          },
          [](const MissingAttribute& e) {
            return fmt::format("MissingAttribute {{ op: {}, attr: {} }}", debug_str(e.op), debug_str(e.attr));
          },
          [](const Invalid& e) {
            return fmt::format("Invalid {{ op: {}, detail: {} }}", debug_str(e.op), debug_str(e.detail));
          },
          [](const ShapeConflict& e) {
            return fmt::format("ShapeConflict {{ value: {}, axis: {}, inferred: {}, declared: {} }}",
                               ir::debug(e.value), e.axis, e.inferred, e.declared);
          },
          [](const RankConflict& e) {
            return fmt::format("RankConflict {{ value: {}, inferred: {}, declared: {} }}", ir::debug(e.value),
                               e.inferred, e.declared);
          },
          [](const SymbolsExhausted& e) {
            return fmt::format("SymbolsExhausted {{ first_symbol: {} }}", e.first_symbol);
          },
      },
      v);
}

}  // namespace ostrel::shape_inference
