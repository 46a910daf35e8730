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
  return "custom";
}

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

std::string debug(DeviceId id) {
  return fmt::format("DeviceId {{ device_type: {}, index: {} }}", debug(id.device_type), id.index);
}

}  // namespace ostrel::ir
