// The error of reading an inference-metadata document, and the shared
// wordings that the metadata reader, validator and import build messages from
// (document source, schema version, extension refusals).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace corvane::metadata {

struct SchemaVersion {
  std::uint32_t major = 1;
  std::uint32_t minor = 0;
  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};

// "v{major}.{minor}".
std::string fmt_schema_version(SchemaVersion v);

struct SupportedSchemaVersions {
  SchemaVersion minimum;
  SchemaVersion maximum;
};

// Where a document came from: a file, or text handed over in memory.
struct DocumentSource {
  std::optional<std::string> file;  // nullopt: in memory
  static DocumentSource in_memory() { return {}; }
  static DocumentSource from_file(std::string path) { return DocumentSource{std::move(path)}; }
};

// "file '{}'" or "an in-memory source".
std::string fmt_metadata_source(const DocumentSource& s);

enum class DocumentFamily : std::uint8_t { InferenceMetadata };
std::string_view family_name(DocumentFamily f);  // "inference-metadata"

struct UnsupportedSchemaVersion {
  DocumentFamily family = DocumentFamily::InferenceMetadata;
  SchemaVersion observed;
  SupportedSchemaVersions supported;
  DocumentSource document;
};

class MetadataReadError {
 public:
  struct Io {
    std::error_code error;
    std::string where;  // the file, and the place in it, when known
  };
  struct Parse {
    std::string message;
    std::string file;  // the document read, when it came from a file
  };
  struct UnsupportedSchema {
    UnsupportedSchemaVersion version;
  };

  static MetadataReadError io(std::error_code e, std::string where = {}) {
    return MetadataReadError(Io{e, std::move(where)});
  }
  static MetadataReadError parse(std::string message) { return MetadataReadError(Parse{std::move(message), {}}); }
  static MetadataReadError unsupported(UnsupportedSchemaVersion v) { return MetadataReadError(UnsupportedSchema{std::move(v)}); }

  const std::variant<Io, Parse, UnsupportedSchema>& kind() const { return kind_; }
  std::string message() const;
  // The cause: the IO error for Io, nothing otherwise.
  std::optional<std::error_code> source() const;
  // A version refusal and a parse error name the file they were read from;
  // other errors pass unchanged.
  MetadataReadError with_document_path(std::string path) &&;

 private:
  template <class T>
  explicit MetadataReadError(T v) : kind_(std::move(v)) {}
  std::variant<Io, Parse, UnsupportedSchema> kind_;
};

// Where an extension is declared.
enum class ExtensionSurface : std::uint8_t {
  ToolProtocol,
  ComponentContract,
  ComponentAdapterAbi,
  PackageAdapterService,
  AdapterArtifactLoader,
  SpeculativeExecutionContract,
  StateCheckpointAdapter,
};
std::string_view surface_name(ExtensionSurface s);

// The refusal of a declared extension pair (identity, version).
struct ExtensionRequirementError {
  struct UnregisteredIdentity {
    std::string surface;
    std::string pairs;  // "identity@version" items joined by ", " ("none" when empty)
  };
  struct UnregisteredVersion {
    std::string surface;
    std::string versions;  // joined by ", "
  };
  struct WrongSurface {
    std::string surface;
    std::string registered_surface;
    std::string declaration;
  };
  struct Unavailable {
    std::string status;  // "known, but unavailable (fail closed)"
    std::string consumer;
    std::string scope;
  };
  struct UnsupportedByConsumer {
    std::string consumer;
    std::string scope;
    std::string detail;
    std::string remedy;  // in place of the hint
  };
  std::string subject;
  std::string identity;
  std::string version;
  std::string hint;
  std::variant<UnregisteredIdentity, UnregisteredVersion, WrongSurface, Unavailable, UnsupportedByConsumer> kind;
};

std::string fmt_extension_requirement_error(const ExtensionRequirementError& e);

}  // namespace corvane::metadata
