// The fixed table of optional extensions (identity, version) this build
// knows, with the surface each one may be declared on, and the admission of
// a package's or a request's tool-protocol pair against it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "corvane/metadata/document/read_error.h"
#include "corvane/metadata/tool_calls/tool_protocol.h"

namespace corvane::metadata {

struct ExtensionRow {
  std::string_view identity;
  std::string_view version;
  ExtensionSurface surface;
  std::string_view declaration_site;  // where the pair belongs in a document
  std::string_view authority;         // the consumer that implements it
  bool available;                     // known rows that are not fail closed
};

// Every row, in search order.
std::span<const ExtensionRow> extension_registry();

// What the caller says about itself: a plain consumer, or one that asks for a
// backend/profile this build cannot promise.
struct ExtensionConsumer {
  struct Requirement {
    std::string reason;
    std::string remedy;
  };
  std::string consumer;
  std::optional<Requirement> requirement;

  static ExtensionConsumer plain(std::string consumer) { return {std::move(consumer), std::nullopt}; }
  static ExtensionConsumer requiring(std::string consumer, std::string reason, std::string remedy) {
    return {std::move(consumer), Requirement{std::move(reason), std::move(remedy)}};
  }
};

struct ResolvedExtension {
  const ExtensionRow* row = nullptr;
  std::string authority;
  std::string consumer;
};

// Admits an exact, available pair declared on its own surface; anything else
// is refused (render with fmt_extension_requirement_error).
tl::expected<ResolvedExtension, ExtensionRequirementError> resolve_tool_protocol(
    ExtensionSurface surface, std::string_view identity, std::string_view version, std::string declaration_site,
    const ExtensionConsumer& consumer, std::string_view remedy);

// A `package.tool_protocol` declaration (identity, version) of the document
// `owner` names: the protocol it selects, or the refusal text.
tl::expected<ToolProtocol, std::string> check_tool_protocol_declaration(std::string_view identity,
                                                                        std::string_view version,
                                                                        std::string_view owner);

// The engine's entry for the declaration of the loaded package or a request.
tl::expected<ToolProtocol, std::string> check_supplied_tool_protocol(std::string_view identity,
                                                                     std::string_view version);

}  // namespace corvane::metadata
