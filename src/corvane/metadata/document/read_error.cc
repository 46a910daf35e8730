/*
 * Turns read failures and extension requirement failures into user-facing text. A
 * MetadataReadError holds one of three alternatives in kind_, and message() picks the wording by
 * testing for each in turn. Code that reads from a file can attach the path afterwards through
 * with_document_path, which changes what message() prints for parse and schema errors. Extension
 * requirement errors are separate: their shared fields sit beside a variant, and a visitor
 * combines the two into one sentence.
 */
#include "corvane/metadata/document/read_error.h"

#include <fmt/format.h>

namespace corvane::metadata {

std::string fmt_schema_version(SchemaVersion v) { return fmt::format("v{}.{}", v.major, v.minor); }

std::string fmt_metadata_source(const DocumentSource& s) {
  if (s.file) return fmt::format("file '{}'", *s.file);
  return "an in-memory source";
}

// The argument is ignored, so each family gets the same name in messages.
std::string_view family_name(DocumentFamily) { return "inference-metadata"; }

std::string MetadataReadError::message() const {
  if (auto* io = std::get_if<Io>(&kind_)) {
    if (io->where.empty()) return fmt::format("IO error: {}", io->error.message());
    return fmt::format("IO error: {} ({})", io->error.message(), io->where);
  }
  if (auto* p = std::get_if<Parse>(&kind_)) {
    if (p->file.empty()) return fmt::format("Parse error: {}", p->message);
    return fmt::format("Parse error: {} (in {})", p->message, p->file);
  }
  // Io and Parse have returned by now, so this get relies on UnsupportedSchema being the one
  // alternative left. A new alternative needs its own branch above, or std::get throws here.
  const auto& u = std::get<UnsupportedSchema>(kind_).version;
  const std::string family(family_name(u.family));
  const std::string source = fmt_metadata_source(u.document);
  // The advice depends on the major version. If the maximum is v2.3, a v2.5 document gets the
  // upgrade or re-emit advice, whereas v3.0 falls through to the text asking for a runtime with
  // 3.x support.
  if (u.observed.major == u.supported.maximum.major) {
    return fmt::format(
        "{} document from {} declares unsupported schema version {}, and this build reads up to {}. The document is "
        "not malformed: upgrade the runtime, or re-emit the package within {} through {} without newer fields",
        family, source, fmt_schema_version(u.observed), fmt_schema_version(u.supported.maximum),
        fmt_schema_version(u.supported.minimum), fmt_schema_version(u.supported.maximum));
  }
  return fmt::format(
      "{} document from {} declares unsupported schema version {}, and this build reads major version {} ({} through "
      "{}). A major version is a different contract, not a longer one. The document is not malformed: use a runtime "
      "that declares {}.x support",
      family, source, fmt_schema_version(u.observed), u.supported.maximum.major,
      fmt_schema_version(u.supported.minimum), fmt_schema_version(u.supported.maximum), u.observed.major);
}

// Just the Io alternative carries a system error code; parse and schema errors give nullopt.
std::optional<std::error_code> MetadataReadError::source() const {
  if (auto* io = std::get_if<Io>(&kind_)) return io->error;
  return std::nullopt;
}

// Callable on an rvalue only, because the error is moved out into the result. Both branches move
// from path, but kind_ holds one alternative at a time, so at most one of them runs. An Io error
// passes through unchanged and the path is dropped.
MetadataReadError MetadataReadError::with_document_path(std::string path) && {
  if (auto* u = std::get_if<UnsupportedSchema>(&kind_)) u->version.document = DocumentSource::from_file(std::move(path));
  if (auto* p = std::get_if<Parse>(&kind_)) p->file = std::move(path);
  return std::move(*this);
}

// These names are inserted into running text, hence the lower case. The switch has no default, so
// compilers can warn when a new enumerator is left out; the empty string after it covers values
// outside the enum.
std::string_view surface_name(ExtensionSurface s) {
  switch (s) {
    case ExtensionSurface::ToolProtocol: return "tool protocol";
    case ExtensionSurface::ComponentContract: return "component contract";
    case ExtensionSurface::ComponentAdapterAbi: return "component adapter ABI";
    case ExtensionSurface::PackageAdapterService: return "package adapter service";
    case ExtensionSurface::AdapterArtifactLoader: return "adapter artifact loader";
    case ExtensionSurface::SpeculativeExecutionContract: return "speculative execution contract";
    case ExtensionSurface::StateCheckpointAdapter: return "state checkpoint adapter";
  }
  return "";
}

std::string fmt_extension_requirement_error(const ExtensionRequirementError& e) {
  // A local struct cannot capture the function's parameter, so it carries a reference to the whole
  // error. The alternatives supply the details of their case, while subject, identity and version
  // come from e.
  struct Visitor {
    const ExtensionRequirementError& e;
    std::string operator()(const ExtensionRequirementError::UnregisteredIdentity& v) const {
      // An empty list of pairs is spelled out as none, so the sentence still reads properly when
      // the surface has no registrations.
      return fmt::format(
          "{} requires extension '{}@{}' on the {} surface, but identity '{}' is not registered there. Registered "
          "exact pairs for this surface: {}. {}",
          e.subject, e.identity, e.version, v.surface, e.identity, v.pairs.empty() ? "none" : v.pairs, e.hint);
    }
    std::string operator()(const ExtensionRequirementError::UnregisteredVersion& v) const {
      return fmt::format(
          "{} requires extension '{}@{}' on the {} surface, but that version is not registered. Registered versions "
          "for '{}': {}. {}",
          e.subject, e.identity, e.version, v.surface, e.identity, v.versions, e.hint);
    }
    std::string operator()(const ExtensionRequirementError::WrongSurface& v) const {
      // The requested surface appears twice, first as the place where the pair was looked for and
      // then as the kind of pair to use instead.
      return fmt::format(
          "{} requires extension '{}@{}' on the {} surface, but the exact pair is registered for {}. Declare it only "
          "at '{}', or use a registered {} pair. {}",
          e.subject, e.identity, e.version, v.surface, v.registered_surface, v.declaration, v.surface, e.hint);
    }
    std::string operator()(const ExtensionRequirementError::Unavailable& v) const {
      return fmt::format(
          "{} requires known extension '{}@{}', but its authoritative registry status is '{}' at consumer '{}' "
          "(scope: {}). Refusing before artifact/session/state allocation. {}",
          e.subject, e.identity, e.version, v.status, v.consumer, v.scope, e.hint);
    }
    std::string operator()(const ExtensionRequirementError::UnsupportedByConsumer& v) const {
      // This case ends with its own remedy, where the other four end with the shared hint; text
      // put in e.hint does not show up here.
      return fmt::format(
          "{} requires extension '{}@{}', but consumer '{}' does not support the requested backend/profile (scope: "
          "{}): {}. Refusing before artifact/session/state allocation. {}",
          e.subject, e.identity, e.version, v.consumer, v.scope, v.detail, v.remedy);
    }
  };
  // std::visit needs an overload for each alternative, so adding one to the variant without a
  // matching operator() fails to compile.
  return std::visit(Visitor{e}, e.kind);
}

}  // namespace corvane::metadata
