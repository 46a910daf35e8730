/*
 * Reads EPContext nodes and fetches the compiled blob that they carry or point to. A node is first
 * turned into an info record, and the loader then uses that record to either copy the bytes out of
 * the node or map a file named relative to the model directory. Both results come back as one
 * context type whose bytes can be read the same way. The record points at the node, so the node
 * must stay alive and in place until loading is done.
 */
#include "ostrel/loader/ep_context.h"

#include <fmt/format.h>

#include "ostrel/loader/path_policy.h"
#include "support/env.h"

namespace ostrel::loader {

namespace {

using onnx::LoadError;

// True only for an Int attribute that is present and 0. A missing attribute or one of another kind
// gives false, so neither flag is switched by it.
bool int_is_zero(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  if (a == nullptr) return false;
  const auto* i = a->as<ir::AttributeValue::Int>();
  return i != nullptr && i->value == 0;
}

std::optional<std::string> utf8_string(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  if (a == nullptr) return std::nullopt;
  auto text = a->as_str();
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

// The span points into the embedded vector or the mapping and owns nothing, so it must not outlive
// them.
std::span<const uint8_t> EpCacheContext::bytes() const {
  if (const auto* e = std::get_if<Embedded>(&v)) return e->bytes;
  const auto& m = std::get<Mapped>(v);
  return std::span<const uint8_t>(m.mapping->data(), m.mapping->size());
}

std::optional<EpContextInfo> read_ep_context_node(const ir::Node& node) {
  if (node.op_type != "EPContext" || node.domain != "com.microsoft") return std::nullopt;
  EpContextInfo info;
  info.node = &node;
  info.node_id = node.id;
  // A node without attributes keeps the defaults of EpContextInfo. Otherwise only an explicit 0
  // clears main_context or selects an external file; an embed_mode of 2 counts as embedded.
  if (!node.attributes.empty()) {
    info.main_context = !int_is_zero(node, "main_context");
    info.external = int_is_zero(node, "embed_mode");
  }
  info.source = utf8_string(node, "source");
  info.ep_sdk_version = utf8_string(node, "ep_sdk_version");
  info.partition_name = utf8_string(node, "partition_name");
  return info;
}

tl::expected<EpCacheContext, LoadError> load_ep_cache_context(std::string_view model_dir, const EpContextInfo& info) {
  const ir::AttributeValue* a = info.node->attribute("ep_cache_context");
  std::string_view bytes;
  if (a != nullptr) {
    if (const auto* s = a->as<ir::AttributeValue::String>()) {
      bytes = s->value;
    } else if (const auto* t = a->as<ir::AttributeValue::Tensor>()) {
      bytes = std::string_view(reinterpret_cast<const char*>(t->value.data.data()), t->value.data.size());
    } else {
      // An attribute that is neither a string nor a tensor is handled as missing and gets the same
      // error.
      a = nullptr;
    }
  }
  if (a == nullptr) {
    return tl::unexpected(LoadError(LoadError::EpContext{
        fmt::format("EPContext node {} is missing the 'ep_cache_context' attribute", ir::debug(info.node_id))}));
  }
  if (!info.external) {
    // Until here bytes is a view into the node; the copy lets the result outlive it.
    return EpCacheContext{EpCacheContext::Embedded{std::vector<uint8_t>(bytes.begin(), bytes.end())}};
  }
  if (!support::is_valid_utf8(bytes)) {
    return tl::unexpected(LoadError(LoadError::EpContext{fmt::format(
        "EPContext node {}: external 'ep_cache_context' path is not valid UTF-8", ir::debug(info.node_id))}));
  }
  std::string location(bytes);
  auto joined = check_relative_path(model_dir, location);
  if (!joined) return tl::unexpected(LoadError(LoadError::EpContextPath{location, std::string(joined.error())}));
  // The mapping is given model_dir too and can itself report a file outside it, which becomes the
  // same error kind as a rejected path.
  auto mapped = MappedFile::map(*joined, /*take_id=*/false, model_dir);
  if (!mapped) {
    switch (mapped.error().kind) {
      case MapFailure::Kind::NotFound: return tl::unexpected(LoadError(LoadError::ExternalDataNotFound{*joined}));
      case MapFailure::Kind::OutsideDirectory:
        return tl::unexpected(LoadError(LoadError::EpContextPath{location, std::string(kResolvesOutsideModelDir)}));
      default: return tl::unexpected(LoadError(LoadError::Mmap{mapped.error().text, mapped.error().os_error}));
    }
  }
  // The mapping is shared, so copies of the context keep the file mapped until the last one is
  // gone.
  return EpCacheContext{EpCacheContext::Mapped{*joined, std::shared_ptr<const MappedFile>(std::move(*mapped))}};
}

}  // namespace ostrel::loader
