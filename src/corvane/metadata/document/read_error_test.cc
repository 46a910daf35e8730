/*
 * Pins the wording of the read errors by comparing whole messages or telling parts of them, so a
 * changed word in a formatter fails here. The first test builds errors through the
 * MetadataReadError factories and reads them back through message, source and with_document_path.
 * The second fills one ExtensionRequirementError by hand and swaps its kind between checks.
 */
#include "corvane/metadata/document/read_error.h"

#include <gtest/gtest.h>

namespace corvane::metadata {
namespace {

// The supported range is fixed at v1.0 through v1.8 and the document stays in memory by default,
// so a case varies just the observed version.
UnsupportedSchemaVersion version(std::uint32_t major, std::uint32_t minor) {
  UnsupportedSchemaVersion v;
  v.observed = {major, minor};
  v.supported = {{1, 0}, {1, 8}};
  return v;
}

TEST(MetadataReadError, Texts) {
  EXPECT_EQ(MetadataReadError::unsupported(version(1, 9)).message(),
            "inference-metadata document from an in-memory source declares unsupported schema version v1.9, and this "
            "build reads up to v1.8. The document is not malformed: upgrade the runtime, or re-emit the package within "
            "v1.0 through v1.8 without newer fields");
  EXPECT_EQ(MetadataReadError::unsupported(version(2, 0)).message(),
            "inference-metadata document from an in-memory source declares unsupported schema version v2.0, and this "
            "build reads major version 1 (v1.0 through v1.8). A major version is a different contract, not a longer "
            "one. The document is not malformed: use a runtime that declares 2.x support");
  // A major version below the supported one takes the same wording as one above it.
  EXPECT_TRUE(MetadataReadError::unsupported(version(0, 9)).message().ends_with("use a runtime that declares 0.x support"));
  auto with_file = MetadataReadError::unsupported(version(1, 9)).with_document_path("/m/inference_metadata.yaml");
  EXPECT_NE(with_file.message().find("from file '/m/inference_metadata.yaml' declares"), std::string::npos);
  // A parse error says which document it came from: a broken .yaml beside
  // a valid .json is not mistaken for the .json.
  EXPECT_EQ(MetadataReadError::parse("x: bad").message(), "Parse error: x: bad");
  // with_document_path can be called on a temporary only, so the error is built and named in one
  // expression.
  EXPECT_EQ(MetadataReadError::parse("x: bad").with_document_path("/p").message(), "Parse error: x: bad (in /p)");
  auto io = MetadataReadError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  // The text after the prefix comes from the error category of the standard library, so it depends
  // on the platform.
  EXPECT_EQ(io.message(), "IO error: No such file or directory");
  EXPECT_EQ(MetadataReadError::io(std::make_error_code(std::errc::invalid_argument), "/p is not a regular file").message(),
            "IO error: Invalid argument (/p is not a regular file)");
  EXPECT_TRUE(io.source().has_value());
  EXPECT_FALSE(MetadataReadError::parse("x").source().has_value());
}

TEST(MessageForms, ExtensionRefusals) {
  ExtensionRequirementError e;
  e.subject = "inference_metadata.package.tool_protocol";
  e.identity = "x";
  e.version = "v1";
  e.hint = "Use a registered pair.";
  // The empty pairs string is what must print as "none".
  e.kind = ExtensionRequirementError::UnregisteredIdentity{std::string(surface_name(ExtensionSurface::ToolProtocol)), ""};
  EXPECT_EQ(fmt_extension_requirement_error(e),
            "inference_metadata.package.tool_protocol requires extension 'x@v1' on the tool protocol surface, but "
            "identity 'x' is not registered there. Registered exact pairs for this surface: none. Use a registered pair.");
  // The hint set above is still there, yet the text has to end with the remedy "r".
  e.kind = ExtensionRequirementError::UnsupportedByConsumer{"ort", "s", "d", "r"};
  EXPECT_EQ(fmt_extension_requirement_error(e),
            "inference_metadata.package.tool_protocol requires extension 'x@v1', but consumer 'ort' does not support the "
            "requested backend/profile (scope: s): d. Refusing before artifact/session/state allocation. r");
  EXPECT_EQ(fmt_schema_version({1, 8}), "v1.8");
  EXPECT_EQ(fmt_metadata_source(DocumentSource::in_memory()), "an in-memory source");
}

}  // namespace
}  // namespace corvane::metadata
