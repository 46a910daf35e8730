/*
 * Gives a device kind its text, where only Custom adds its id.
 */
#include "ostrel/ir/device.h"

namespace ostrel::ir {

std::string DeviceType::label() const {
  switch (kind_) {
    case Kind::Cpu: return "cpu";
    case Kind::Cuda: return "cuda";
    case Kind::Rocm: return "rocm";
    case Kind::CoreMl: return "coreml";
    case Kind::Mlx: return "mlx";
    case Kind::WebGpu: return "webgpu";
    case Kind::Qnn: return "qnn";
    case Kind::OpenVino: return "openvino";
    case Kind::Custom: return fmt::format("custom:{}", custom_id_);
  }
  // Reached only when kind_ holds a value outside the enumeration.
  return "custom";
}

}  // namespace ostrel::ir
