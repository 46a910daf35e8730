// Debug renderings of IR values as they appear inside messages:
// NodeId(3), Static(4), Symbolic(SymbolId(2)), [2, 3],
// DeviceId { device_type: Cpu, index: 0 }.
#include "ostrel/ir/device.h"
#include "ostrel/ir/ids.h"
#include "ostrel/ir/shape.h"
#include "support/debug_fmt.h"

namespace ostrel::ir {

std::string debug(NodeId id) { return fmt::format("NodeId({})", id.index); }
std::string debug(ValueId id) { return fmt::format("ValueId({})", id.index); }
// The formatters in ids.h print through these three functions, so changing the text here also
// changes each message that formats an id.
std::string debug(SymbolId id) { return fmt::format("SymbolId({})", id.index); }

// Relies on a dimension without a static extent having a symbol, which is dereferenced without a
// test.
std::string debug(const Dim& dim) {
  if (auto e = dim.static_extent()) return fmt::format("Static({})", *e);
  return fmt::format("Symbolic({})", debug(*dim.symbol()));
}

// The lambda picks the overload for Dim; the bare name debug is overloaded and could not be
// passed.
std::string debug_shape(std::span<const Dim> dims) {
  return support::debug_list(dims, [](const Dim& d) { return debug(d); });
}

std::string debug_extents(std::span<const uint64_t> extents) { return support::debug_list(extents); }

// The switch has no default; the return after it covers a kind outside the enumerators. Only
// Custom prints a number, so id 7 gives Custom(7).
std::string debug(DeviceType type) {
  switch (type.kind()) {
    case DeviceType::Kind::Cpu: return "Cpu";
    case DeviceType::Kind::Cuda: return "Cuda";
    case DeviceType::Kind::Rocm: return "Rocm";
    case DeviceType::Kind::CoreMl: return "CoreMl";
    case DeviceType::Kind::Mlx: return "Mlx";
    case DeviceType::Kind::WebGpu: return "WebGpu";
    case DeviceType::Kind::Qnn: return "Qnn";
    case DeviceType::Kind::OpenVino: return "OpenVino";
    case DeviceType::Kind::Custom: return fmt::format("Custom({})", *type.custom_id());
  }
  return "Custom";
}

// Doubled braces are fmt's escape for literal ones.
std::string debug(DeviceId id) {
  return fmt::format("DeviceId {{ device_type: {}, index: {} }}", debug(id.device_type), id.index);
}

}  // namespace ostrel::ir
