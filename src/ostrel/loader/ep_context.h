// EP-context nodes: parts of a model that an execution provider has already
// compiled, carrying the provider's cached context either in the node or in
// a file beside the model (read under the same path policy as weights).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/loader/mapped_file.h"
#include "ostrel/onnx/load_error.h"

namespace ostrel::loader {

struct EpContextInfo {
  std::optional<std::string> source;
  std::optional<std::string> ep_sdk_version;
  std::optional<std::string> partition_name;
  const ir::Node* node = nullptr;
  ir::NodeId node_id;
  bool main_context = true;
  bool external = false;
};

struct EpCacheContext {
  struct Embedded {
    std::vector<uint8_t> bytes;
  };
  // The whole file, mapped for as long as this value lives.
  struct Mapped {
    std::string path;
    std::shared_ptr<const MappedFile> mapping;
  };
  std::variant<Embedded, Mapped> v;

  std::span<const uint8_t> bytes() const;
};

// The node's description when it is an "EPContext" node of "com.microsoft".
std::optional<EpContextInfo> read_ep_context_node(const ir::Node& node);

// The cached context: a copy of the embedded bytes, or the mapped file that
// "ep_cache_context" names relative to `model_dir`.
tl::expected<EpCacheContext, onnx::LoadError> load_ep_cache_context(std::string_view model_dir,
                                                                    const EpContextInfo& info);

}  // namespace ostrel::loader
