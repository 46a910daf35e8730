// Extension pairs resolved against the registry, and tool-protocol
// declarations admitted or refused with their exact texts.
#include "corvane/metadata/tool_calls/extension_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::metadata {
namespace {

using S = ExtensionSurface;

// Folds both outcomes into one string so that a table can hold them side by side. The "ok:" prefix
// marks an admitted pair; a refusal carries the fixed site "site" at its start and, unless the
// consumer states a requirement, "Fix it." at its end.
std::string resolve(S surface, std::string_view identity, std::string_view version,
                    const ExtensionConsumer& consumer = ExtensionConsumer::plain("tests")) {
  auto r = resolve_tool_protocol(surface, identity, version, "site", consumer, "Fix it.");
  if (!r) return fmt_extension_requirement_error(r.error());
  return "ok:" + r->authority + "|" + r->consumer;
}

// Covers the resolver's outcomes one by one: admitted, wrong surface, unavailable, unregistered
// version, unregistered identity and, after the table, a consumer's own requirement.
TEST(ExtensionRegistry, Resolution) {
  struct Case {
    S surface;
    std::string identity, version, expected;
  };
  // The two flat-block cases show how close the outcomes lie. Version "2" has a row, so it is
  // refused as unavailable. Version "3" has none, so it is refused as unregistered, and the list
  // it gets, "1, 2", still includes the unavailable one.
  const Case cases[] = {
      {S::ToolProtocol, "tagged-json", "v1", "ok:corvane_metadata::tool_protocol::resolve|tests"},
      {S::AdapterArtifactLoader, "onnxruntime.lora-adapter", "1", "ok:corvane_metadata::validate_adapter_service|tests"},
      {S::ToolProtocol, "corvane.token-context", "1",
       "site requires extension 'corvane.token-context@1' on the tool protocol surface, but the exact pair is "
       "registered for component contract. Declare it only at 'pipeline.workflow.components.<name>.contract', or use "
       "a registered tool protocol pair. Fix it."},
      {S::SpeculativeExecutionContract, "corvane.dflash-flat-block", "2",
       "site requires known extension 'corvane.dflash-flat-block@2', but its authoritative registry status is 'known, "
       "but unavailable (fail closed)' at consumer 'corvane_engine::WorkflowExecutionAdmission' (scope: tests). "
       "Refusing before artifact/session/state allocation. Fix it."},
      {S::SpeculativeExecutionContract, "corvane.dflash-flat-block", "3",
       "site requires extension 'corvane.dflash-flat-block@3' on the speculative execution contract surface, but that "
       "version is not registered. Registered versions for 'corvane.dflash-flat-block': 1, 2. Fix it."},
      {S::StateCheckpointAdapter, "corvane.kv-checkpoint", "1",
       "site requires known extension 'corvane.kv-checkpoint@1', but its authoritative registry status is 'known, but "
       "unavailable (fail closed)' at consumer 'corvane_metadata::validation::validate_checkpoint_extension' (scope: "
       "tests). Refusing before artifact/session/state allocation. Fix it."},
      {S::StateCheckpointAdapter, "other", "1",
       "site requires extension 'other@1' on the state checkpoint adapter surface, but identity 'other' is not "
       "registered there. Registered exact pairs for this surface: corvane.kv-checkpoint@1. Fix it."},
      // Byte-exact: case and blanks make another pair.
      {S::ToolProtocol, "Tagged-json", "v1",
       "site requires extension 'Tagged-json@v1' on the tool protocol surface, but identity 'Tagged-json' is not "
       "registered there. Registered exact pairs for this surface: tagged-json@v1, atem-xml@v1. Fix it."},
      {S::ToolProtocol, "atem-xml", "V1",
       "site requires extension 'atem-xml@V1' on the tool protocol surface, but that version is not registered. "
       "Registered versions for 'atem-xml': v1. Fix it."},
  };
  // A failed comparison does not end the loop; the identity is printed to show which case it was.
  for (const Case& c : cases) EXPECT_EQ(resolve(c.surface, c.identity, c.version), c.expected) << c.identity;

  // A stated backend/profile requirement is refused on an available row only.
  auto picky = ExtensionConsumer::requiring("ort backend", "no such profile", "Drop the profile.");
  // The text ends with the requirement's own remedy in place of "Fix it.", and the scope shows the
  // consumer's name.
  EXPECT_EQ(resolve(S::ToolProtocol, "atem-xml", "v1", picky),
            "site requires extension 'atem-xml@v1', but consumer 'corvane_metadata::tool_protocol::resolve' does not "
            "support the requested backend/profile (scope: ort backend): no such profile. Refusing before "
            "artifact/session/state allocation. Drop the profile.");
  // The same consumer on an unavailable row gets the availability refusal, which pins the order of
  // those two checks.
  EXPECT_TRUE(resolve(S::StateCheckpointAdapter, "corvane.kv-checkpoint", "1", picky).find("fail closed") !=
              std::string::npos);
  // Has to change together with the table whenever a row is added or removed.
  EXPECT_EQ(extension_registry().size(), 19u);
}

TEST(ExtensionRegistry, ToolProtocolDeclarations) {
  // Comparing the result directly with an enum value is false when it holds an error, so an
  // unexpected refusal fails the check without reading a missing value.
  EXPECT_EQ(check_supplied_tool_protocol("tagged-json", "v1"), ToolProtocol::TaggedJsonV1);
  EXPECT_EQ(check_supplied_tool_protocol("atem-xml", "v1"), ToolProtocol::AtemXmlV1);
  // Starts with a blank because the message puts the remedy straight after its last sentence.
  const std::string remedy =
      " Use a registered tool protocol exact pair implemented by this runtime; do not add required_capabilities or a "
      "core capability flag.";
  // Calling error() is valid only on a refusal, so the inputs from here on must be ones the
  // registry does not admit. The odd-looking subject is the fixed owner phrase followed by
  // ".package.tool_protocol".
  EXPECT_EQ(check_supplied_tool_protocol("json", "v1").error(),
            "the supplied tool protocol declaration.package.tool_protocol requires extension 'json@v1' on the tool "
            "protocol surface, but identity 'json' is not registered there. Registered exact pairs for this surface: "
            "tagged-json@v1, atem-xml@v1." + remedy);
  // The tool-protocol rows use "v1" while the other rows use bare numbers, so "1" is an
  // unregistered version here and not another spelling of "v1".
  EXPECT_EQ(check_tool_protocol_declaration("tagged-json", "1", "pkg").error(),
            "pkg.package.tool_protocol requires extension 'tagged-json@1' on the tool protocol surface, but that "
            "version is not registered. Registered versions for 'tagged-json': v1." + remedy);
  // The blank after the identity is part of the name and is neither trimmed nor ignored. The first
  // 60 characters end just past the quoted pair, which is enough to show the blank was kept.
  EXPECT_EQ(check_tool_protocol_declaration("atem-xml ", "v1", "pkg").error().substr(0, 60),
            "pkg.package.tool_protocol requires extension 'atem-xml @v1' ");
}

}  // namespace
}  // namespace corvane::metadata
