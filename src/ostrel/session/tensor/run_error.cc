/*
 * Renders a run error as user text or in structural form. Both methods test two variants with `as`
 * and let the last return handle the provider error, which supplies its own text.
 */
#include "ostrel/session/tensor/run_error.h"

#include <fmt/format.h>

#include "ostrel/ir/shape.h"
#include "support/debug_fmt.h"

namespace ostrel::session {

std::string RunError::message() const {
  if (const auto* e = as<ShapeOverflow>()) {
    return fmt::format("shape element count overflows usize for value {} (dims {})", e->value,
                       ir::debug_extents(e->dims));
  }
  if (const auto* e = as<Internal>()) return fmt::format("internal executor error: {}", e->message);
  // `get` finds the provider error here because both other alternatives have returned; a further
  // variant needs its own branch above.
  return std::get<ep::EpError>(v).message();
}

std::string RunError::debug() const {
  if (const auto* e = as<ShapeOverflow>()) {
    return fmt::format("ShapeOverflow {{ value: {}, dims: {} }}", support::debug_str(e->value),
                       ir::debug_extents(e->dims));
  }
  if (const auto* e = as<Internal>()) return fmt::format("Internal({})", support::debug_str(e->message));
  return fmt::format("Ep({})", std::get<ep::EpError>(v).debug());
}

}  // namespace ostrel::session
