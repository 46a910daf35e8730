// Short constructors of the LoadError variants the loader raises.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/onnx/load_error.h"

namespace ostrel::loader::err {

using onnx::LoadError;

// The text is taken by value and moved on, so a freshly formatted message is not copied.
inline LoadError graph_build(std::string text) { return LoadError::GraphBuild{std::move(text)}; }
inline LoadError mmap(std::string text, int os_error = 0) { return LoadError::Mmap{std::move(text), os_error}; }
inline LoadError external_data_not_found(const std::string& path) { return LoadError::ExternalDataNotFound{path}; }
inline LoadError external_data_path(std::string path, std::string reason) {
  return LoadError::ExternalDataPath{std::move(path), std::move(reason)};
}
// raw is the element type number as the model holds it, so the error can report numbers that match
// no ir::DataType.
inline LoadError unsupported_data_type(int32_t raw, std::string context) {
  return LoadError::UnsupportedDataType{raw, std::move(context)};
}

}  // namespace ostrel::loader::err
