// The workflow section: a document that uses every record, read from its
// JSON and YAML forms, and the section's refusals.
#include "corvane/metadata/schema/schema_workflow.h"

#include <gtest/gtest.h>

#include "corvane/metadata/schema/schema_test_util.h"
#include "corvane/metadata/document/value_source.h"
#include "corvane/metadata/document/value_writer.h"

namespace corvane::metadata::schema {
namespace {

using namespace schema_test;
using Strings = std::vector<std::string>;

// Compares the dtype as text but only the number of dimensions, so callers that care about a
// symbol or a size look at the shape entries themselves. A rank of 0 stands for the empty shape
// `[]`, as with the "table" input. Both checks are EXPECT, so a mismatch is recorded and the
// calling test goes on.
void check_contract(const Value& c, const char* dtype, std::size_t rank) {
  EXPECT_EQ(at(c, kContractDtype).s, dtype);
  EXPECT_EQ(at(c, kContractShape).items.size(), rank);
}

// One Value serves all the expectations below, so each holds for what read_both returns from the
// two fixtures. Fields are reached with at() by position, map entries with entry() by key, and the
// content of a tagged value with payload() after its variant. Most checks are EXPECT, so one run
// can report several wrong fields; ASSERT guards places where later lines would index or unwrap
// something that is not there.
TEST(WorkflowSection, CompleteDocumentReadsFieldForField) {
  Value w = read_both(fixture("workflow.json"), fixture("workflow.yaml"), kWorkflow);

  // The manifest is a record whose field 0 holds the map, hence the second at(). In a map value,
  // keys and items run in parallel: items[1] belongs to keys[1], so "corvane.token-policy" carries
  // "2".
  const Value& abis = at(at(w, kWorkflowManifest), 0);
  EXPECT_EQ(abis.keys, (Strings{"corvane.grammar-guidance", "corvane.token-policy"}));
  EXPECT_EQ(abis.items[1].s, "2");

  // Inputs, in ascending name order.
  const Value& inputs = at(w, kWorkflowInputs);
  // The whole key vector is compared, so an extra, missing or reordered input fails here before
  // any single entry is looked at.
  EXPECT_EQ(inputs.keys, (Strings{"bias", "prompt", "stop_ids", "table"}));
  const Value& prompt = entry(inputs, "prompt");
  const Value& shape = at(at(prompt, kInputContract), kContractShape);
  // The three entries cover the three kinds of dimension: a symbol, any, and a fixed size. The
  // test stops here on a wrong count because items[0] to items[2] are indexed directly below.
  ASSERT_EQ(shape.items.size(), 3u);
  EXPECT_EQ(shape.items[0].variant, kDimSymbol);
  EXPECT_EQ(payload(shape.items[0]).s, "batch");
  EXPECT_EQ(shape.items[1].variant, kDimAny);
  // A dimension of kind any carries nothing besides its variant, so there is no payload to unwrap,
  // unlike its two neighbours.
  EXPECT_TRUE(shape.items[1].items.empty());
  EXPECT_EQ(shape.items[2].variant, kDimFixed);
  // A fixed size sits in the signed member `i`, although negative sizes are refused on reading;
  // the -1 row of the tensor contract refusals covers that rule.
  EXPECT_EQ(payload(shape.items[2]).i, 3);
  const Value& layout = at(at(prompt, kInputContract), kContractBatchLayout);
  EXPECT_EQ(layout.variant, kLayoutRequestAligned);
  EXPECT_EQ(at(payload(layout), 0).u, 0u);
  EXPECT_FALSE(at(at(prompt, kInputContract), kContractOptional).b);
  EXPECT_EQ(at(prompt, kInputRole).variant, kRoleRuntime);
  // The role version is text. The YAML form has to quote it, since a plain 1.0 is a floating point
  // number there and is refused, as a row in Refusals shows.
  EXPECT_EQ(at(payload(at(prompt, kInputRole)), 0).s, "1.0");
  // Role variants are zero-based positions in the list of names that Refusals spells out for
  // `prompt_txt`: prompt_text is 0, prompt_tokens 1, and counting on, eos_token_ids is 7. A name
  // inserted earlier in that list shifts these numbers.
  EXPECT_EQ(at(payload(at(prompt, kInputRole)), 1).variant, 1u);  // prompt_tokens
  EXPECT_EQ(at(prompt, kInputSourceKey).variant, kSourceRequest);
  EXPECT_TRUE(at(prompt, kInputRequired).b);  // required by default
  // An optional field that was not given stays absent instead of taking a made-up value, while a
  // field with a default, such as required above, always holds one. Readers of the value must ask
  // absent() first for the former.
  EXPECT_TRUE(at(prompt, kInputDefault).absent());
  EXPECT_TRUE(at(prompt, kInputPresentAs).absent());
  EXPECT_FALSE(at(prompt, kInputExternallySuppliable).b);

  const Value& stop = entry(inputs, "stop_ids");
  EXPECT_EQ(at(payload(at(stop, kInputRole)), 1).variant, 7u);  // eos_token_ids
  EXPECT_EQ(at(stop, kInputSourceKey).variant, kSourceLiteral);
  const Value& lit = at(stop, kInputDefault);
  // This list holds a text at index 2, so it keeps one Value per element and items can be indexed
  // directly. A list of only numbers and booleans is packed and has to go through list_size() and
  // list_item().
  ASSERT_EQ(lit.variant, kLiteralList);
  const Value& elems = payload(lit);
  ASSERT_EQ(elems.items.size(), 4u);
  EXPECT_EQ(elems.items[0].variant, kScalarInt);
  EXPECT_EQ(payload(elems.items[0]).i, 1);
  EXPECT_EQ(elems.items[1].variant, kScalarFloat);
  // 2.5 has an exact binary form, so plain equality is sound here; the same goes for the 0.25 and
  // 0.5 checked in the packed list test.
  EXPECT_EQ(payload(elems.items[1]).f, 2.5);
  EXPECT_EQ(elems.items[2].variant, kScalarText);
  EXPECT_EQ(elems.items[3].variant, kScalarBool);
  EXPECT_FALSE(at(stop, kInputRequired).b);
  EXPECT_EQ(at(stop, kInputPresentAs).s, "has_stop");
  EXPECT_TRUE(at(stop, kInputExternallySuppliable).b);

  const Value& bias = entry(inputs, "bias");
  const Value& bc = at(bias, kInputContract);
  EXPECT_TRUE(at(bc, kContractOptional).b);
  const Value& packed = at(bc, kContractBatchLayout);
  ASSERT_EQ(packed.variant, kLayoutTokenPacked);
  const Value& levels = at(payload(packed), 1);
  // The two levels differ on purpose in what they give: the first names an extent and the second
  // leaves it out, which covers both states of that optional field.
  ASSERT_EQ(levels.items.size(), 2u);
  EXPECT_EQ(at(levels.items[0], kLevelOffsets).s, "tok_offsets");
  EXPECT_EQ(at(levels.items[0], kLevelOwner).s, "tok_owner");
  EXPECT_EQ(at(levels.items[0], kLevelExtentKey).variant, 1u);  // produced
  EXPECT_TRUE(at(levels.items[1], kLevelExtentKey).absent());
  const Value& pad = at(bc, kContractPadding).items.at(0);
  EXPECT_EQ(at(pad, kPaddedDimension).s, "tokens");
  EXPECT_EQ(at(pad, kValidLengths).s, "tok_lens");
  EXPECT_EQ(at(bias, kInputRole).variant, kRoleOpaque);
  EXPECT_EQ(at(bias, kInputSourceKey).variant, kSourceApplication);
  EXPECT_EQ(at(payload(at(bias, kInputSourceKey)), 0).s, "user_bias");
  EXPECT_EQ(at(bias, kInputDefault).variant, kLiteralScalar);
  // Two unwrappings are needed: the outer literal says scalar rather than list, and its payload
  // says which scalar. Only the inner payload holds the integer 7.
  EXPECT_EQ(payload(payload(at(bias, kInputDefault))).i, 7);

  const Value& table = entry(inputs, "table");
  check_contract(at(table, kInputContract), "fp16", 0);
  const Value& expanded = at(at(table, kInputContract), kContractBatchLayout);
  EXPECT_EQ(expanded.variant, kLayoutRequestExpanded);
  EXPECT_EQ(at(payload(expanded), 1).u, 4u);
  EXPECT_EQ(at(payload(at(table, kInputSourceKey)), 0).s, "weights/table.bin");

  // Outputs.
  const Value& outputs = at(w, kWorkflowOutputs);
  EXPECT_EQ(outputs.keys, (Strings{"audio", "picture", "tokens"}));
  const Value& tokens = entry(outputs, "tokens");
  EXPECT_EQ(at(at(tokens, kOutputContract), kContractBatchLayout).variant, kLayoutRuntimeSequenceState);
  EXPECT_EQ(at(tokens, kOutputRoleKey).variant, 0u);
  EXPECT_EQ(at(tokens, kOutputFamilyKey).variant, kFamilyRevisions);
  EXPECT_EQ(at(payload(at(tokens, kOutputFamilyKey)), 0).s, "1");
  EXPECT_EQ(at(tokens, kOutputStageKey).variant, 1u);
  EXPECT_TRUE(at(tokens, kOutputMedia).absent());
  const Value& audio = entry(outputs, "audio");
  // Absence is kept apart from a declared family, so code that applies the default can still tell
  // that the document did not state one.
  EXPECT_TRUE(at(audio, kOutputFamilyKey).absent());  // materialized, not declared
  EXPECT_TRUE(at(audio, kOutputValueRange).absent());
  const Value& media = at(audio, kOutputMedia);
  EXPECT_EQ(at(media, kMediaContainerKey).variant, 1u);
  EXPECT_EQ(at(media, kMediaEncodingKey).variant, 0u);
  // The two rates differ, 24000 against 22050, so reading one into the other's field would fail
  // the test.
  EXPECT_EQ(at(media, kSampleRateHz).u, 24000u);
  EXPECT_EQ(at(media, kSourceSampleRateHz).u, 22050u);
  EXPECT_EQ(at(media, kChannels).u, 2u);
  EXPECT_EQ(at(media, kMediaDeliveryKey).variant, 1u);
  const Value& picture = entry(outputs, "picture");
  EXPECT_EQ(at(picture, kOutputFamilyKey).variant, kFamilyEvents);
  EXPECT_EQ(at(picture, kOutputValueRange).variant, 2u);
  EXPECT_EQ(at(w, kPublicationModeKey).variant, kProvisionalRevisions);

  // Components.
  const Value& comps = at(w, kWorkflowComponents);
  EXPECT_EQ(comps.keys, (Strings{"decoder", "guide", "pass"}));
  const Value& dec = entry(comps, "decoder");
  EXPECT_EQ(at(dec, kComponentImplementation).variant, kImplOnnx);
  EXPECT_EQ(at(payload(at(dec, kComponentImplementation)), 0).s, "model.onnx");
  // Ports are three maps side by side. The roles map is keyed by port name across both directions:
  // input_ids comes from the inputs and logits from the outputs.
  const Value& ports = at(dec, kComponentPortsKey);
  check_contract(entry(at(ports, kPortsInputs), "input_ids"), "int64", 2);
  check_contract(entry(at(ports, kPortsOutputs), "logits"), "fp32", 3);
  EXPECT_EQ(entry(at(ports, kPortsRoles), "input_ids").variant, 0u);
  EXPECT_EQ(entry(at(ports, kPortsRoles), "logits").variant, 4u);
  const Value& contract = at(dec, kComponentContractKey);
  EXPECT_EQ(at(contract, kContractId).s, "corvane.decoder");
  EXPECT_EQ(at(contract, kContractVersion).s, "1");
  EXPECT_EQ(at(contract, kContractEquivalence).variant, 0u);
  EXPECT_EQ(entry(at(contract, kContractBindings), "logits").s, "logits");
  const Value& params = at(contract, kContractParameters);
  // Parameters are a map of scalars of mixed type, and each keeps the type it was written with:
  // text, float, boolean and integer. Only the variants are checked, not the values.
  EXPECT_EQ(params.keys, (Strings{"action", "scale", "strict", "top"}));
  EXPECT_EQ(entry(params, "action").variant, kScalarText);
  EXPECT_EQ(entry(params, "scale").variant, kScalarFloat);
  EXPECT_EQ(entry(params, "strict").variant, kScalarBool);
  EXPECT_EQ(entry(params, "top").variant, kScalarInt);
  EXPECT_TRUE(at(dec, kApplicationOverridable).b);
  // The name kv_writes is also a key of the workflow's effects map, where its retry and
  // speculation rules are checked further down.
  EXPECT_EQ(strings(at(dec, kComponentEffects)), (Strings{"kv_writes"}));
  EXPECT_EQ(at(at(dec, kComponentRowScope), kRowAxis).u, 0u);
  EXPECT_TRUE(at(at(dec, kComponentRowScope), kRowStateful).b);
  EXPECT_EQ(strings(at(dec, kCacheAffectsState)), (Strings{"cache", "past"}));
  const Value& cap = at(dec, kComponentBatchCapacity);
  EXPECT_EQ(strings(at(cap, kUniformDimensions)), (Strings{"seq"}));
  EXPECT_EQ(strings(at(at(cap, kBudgets).items.at(0), kBudgetDimensions)), (Strings{"batch", "seq"}));
  EXPECT_EQ(at(at(cap, kBudgets).items.at(0), kBudgetMaxTotal).u, 8192u);

  const Value& guide = entry(comps, "guide");
  const Value& adapter = at(guide, kComponentImplementation);
  EXPECT_EQ(adapter.variant, kImplAdapter);
  EXPECT_EQ(at(payload(adapter), 0).s, "corvane.grammar-guidance");
  EXPECT_EQ(at(payload(adapter), 2).s, "grammar.bin");
  EXPECT_EQ(at(at(guide, kComponentContractKey), kContractEquivalence).variant, 2u);  // semantic by default
  // Two forms of "nothing" appear here. The ports record exists and holds an empty map, so it can
  // be descended into, whereas the row scope and batch capacity are absent as a whole and have no
  // fields to read.
  EXPECT_TRUE(at(at(guide, kComponentPortsKey), kPortsInputs).keys.empty());
  EXPECT_TRUE(at(guide, kComponentRowScope).absent());
  EXPECT_TRUE(at(guide, kComponentBatchCapacity).absent());
  EXPECT_EQ(at(entry(comps, "pass"), kComponentImplementation).variant, kImplBinding);

  // State cells.
  const Value& state = at(w, kWorkflowState);
  EXPECT_EQ(state.keys, (Strings{"active", "past", "window"}));
  const Value& past = entry(state, "past");
  EXPECT_EQ(at(past, kCellClass).variant, 1u);
  EXPECT_EQ(at(past, kCellScope).variant, 1u);
  EXPECT_EQ(at(past, kCellInitializer).s, "empty_past");
  const Value& grow = at(past, kCellRecurrence);
  // The payload of a recurrence is read by position, and its layout depends on the variant.
  // Growing holds 2, "accepted" and "max_len" in that order; an invariant recurrence is checked by
  // variant alone.
  EXPECT_EQ(grow.variant, kRecurrenceGrowing);
  EXPECT_EQ(at(payload(grow), 0).u, 2u);
  EXPECT_EQ(at(payload(grow), 1).s, "accepted");
  EXPECT_EQ(at(payload(grow), 2).s, "max_len");
  EXPECT_EQ(at(past, kCellManagement).variant, 1u);
  EXPECT_EQ(at(past, kCellReleaseBoundary).variant, 2u);
  EXPECT_EQ(at(past, kCellServiceGroup).s, "kv");
  const Value& lease = at(past, kCellSession);
  EXPECT_EQ(at(lease, kLeasePolicy).variant, 1u);
  EXPECT_EQ(at(lease, kLeaseTtlSeconds).u, 600u);
  EXPECT_TRUE(at(lease, kOptimisticMetadataVersion).b);
  // The continuation refers to other parts of the same workflow by name: "prompt" is one of its
  // inputs and "tokens" one of its outputs.
  EXPECT_EQ(at(payload(at(lease, kLeaseContinuation)), 0).s, "prompt");
  EXPECT_EQ(at(payload(at(lease, kLeaseContinuation)), 1).s, "tokens");
  const Value& active = entry(state, "active");
  EXPECT_EQ(at(active, kCellClass).variant, 0u);
  EXPECT_EQ(at(active, kCellManagement).variant, 0u);
  EXPECT_EQ(at(active, kCellRecurrence).variant, kRecurrenceInvariant);
  EXPECT_TRUE(at(active, kCellSession).absent());
  const Value& bounded = at(entry(state, "window"), kCellRecurrence);
  EXPECT_EQ(bounded.variant, kRecurrenceBounded);
  EXPECT_EQ(at(payload(bounded), 1).s, "max_w");

  // Effects.
  const Value& effects = at(w, kWorkflowEffects);
  // The three effects use one speculation variant each. Of these only rewindable needs a depth, 4
  // here; leaving max_depth out is one of the refusals for effect contracts.
  EXPECT_EQ(effects.keys, (Strings{"cache", "kv_writes", "log"}));
  EXPECT_EQ(at(entry(effects, "cache"), kEffectSpeculationSafety).variant, kSafetyClonable);
  const Value& rewind = at(entry(effects, "kv_writes"), kEffectSpeculationSafety);
  EXPECT_EQ(rewind.variant, kSafetyRewindable);
  EXPECT_EQ(at(payload(rewind), 0).u, 4u);
  EXPECT_EQ(at(entry(effects, "kv_writes"), kEffectRetry).variant, 2u);
  EXPECT_EQ(at(entry(effects, "log"), kEffectSpeculationSafety).variant, kSafetyNone);

  // Serving and state groups.
  const Value& serving = at(w, kWorkflowServing);
  EXPECT_EQ(at(serving, kServingActive).s, "active");
  EXPECT_EQ(at(serving, kServingDone).s, "done");
  EXPECT_EQ(at(serving, kServingAcceptedLen).s, "accepted");
  // Like the manifest, the state service is a record with its map in field 0, so the group names
  // are one level further down than the record.
  const Value& groups = at(at(serving, kServingStateService), 0);
  EXPECT_EQ(groups.keys, (Strings{"conv", "kv"}));
  const Value& kv = entry(groups, "kv");
  EXPECT_EQ(at(kv, kGroupKind).variant, 3u);
  const Value& props = payload(at(kv, kGroupPropertiesKey));
  // Variants count from zero in the order of the accepted names. The refusal of `ratio8` lists
  // `ratio4` and then `ratio128`, so variant 1 is ratio128.
  EXPECT_EQ(at(props, kRatio).variant, 1u);
  EXPECT_EQ(at(props, kRecordFormatKey).variant, 2u);
  EXPECT_EQ(at(props, kCompressedRecurrenceKey).variant, 1u);
  EXPECT_EQ(at(kv, kSequenceAxis).u, 2u);
  EXPECT_EQ(at(kv, kGroupLayout).s, "head_major_bnsh");
  EXPECT_EQ(at(kv, kLogicalLengths).s, "kv_lens");
  EXPECT_EQ(at(kv, kGroupAliasing).variant, 1u);
  const Value& scatter = at(kv, kGroupUpdate);
  EXPECT_EQ(scatter.variant, kUpdateIndexedScatter);
  EXPECT_EQ(at(payload(scatter), kWriteIndices).s, "write_at");
  EXPECT_EQ(at(payload(scatter), kScatterCapacity).s, "cap");
  // The indices and lengths are named twice over: once as a workflow value, such as "write_at",
  // and once per component as the port that takes it. These maps are keyed by component name, here
  // "decoder" to "write_idx".
  EXPECT_EQ(entry(at(payload(scatter), kWriteIndicesPorts), "decoder").s, "write_idx");
  EXPECT_EQ(entry(at(payload(scatter), kKvLengthPorts), "decoder").s, "kv_len");
  EXPECT_EQ(at(kv, kTotalLength).s, "total");
  EXPECT_TRUE(at(at(kv, kGroupReuse), kPrefixReusable).b);
  EXPECT_TRUE(at(at(kv, kGroupReuse), kEvictablePrefix).b);
  const Value& caps = at(kv, kGroupCapabilitiesKey);
  EXPECT_EQ(at(caps, kRollbackPositions).u, 8u);
  EXPECT_TRUE(at(caps, kSnapshot).b);
  EXPECT_TRUE(at(caps, kFork).b);
  // Names in the cascade are kept as written. "conv" is a group of this map but "b" is not among
  // its keys, so reading the section does not resolve them.
  EXPECT_EQ(strings(at(caps, kCascade)), (Strings{"b", "conv"}));
  EXPECT_EQ(at(at(kv, kGroupCheckpoint), 0).s, "corvane.kv-checkpoint");
  // Ports nest two maps: the component name first, then the name of the aliased state, and only
  // then the alias record. A refusal inside one therefore has a path such as ports.c.s.
  const Value& aliases = entry(at(kv, kGroupPorts), "decoder");
  EXPECT_EQ(aliases.keys, (Strings{"cache", "past"}));
  const Value& pa = entry(aliases, "past");
  EXPECT_EQ(at(pa, kAliasInput).s, "past_in");
  EXPECT_EQ(at(pa, kAliasOutput).s, "past_out");
  EXPECT_EQ(at(pa, kAliasAccess).variant, 1u);
  EXPECT_EQ(at(pa, kAliasRole).variant, 3u);
  EXPECT_EQ(at(pa, kAliasLayer).u, 3u);
  const Value& ca = entry(aliases, "cache");
  // The output side of an alias is optional and the input side is not; a port entry with only an
  // output is refused for its missing `input`.
  EXPECT_TRUE(at(ca, kAliasOutput).absent());
  EXPECT_EQ(at(ca, kAliasAccess).variant, 0u);
  const Value& conv = entry(groups, "conv");
  EXPECT_TRUE(at(conv, kGroupPropertiesKey).absent());
  EXPECT_EQ(at(conv, kGroupAliasing).variant, 2u);  // forbidden by default
  EXPECT_EQ(at(conv, kGroupUpdate).variant, kUpdateReplace);
  EXPECT_FALSE(at(at(conv, kGroupReuse), kPrefixReusable).b);
  // The capabilities record is there even for a group without a rollback limit: the limit inside
  // it is absent, while the flags read as false.
  EXPECT_TRUE(at(at(conv, kGroupCapabilitiesKey), kRollbackPositions).absent());
  EXPECT_FALSE(at(at(conv, kGroupCapabilitiesKey), kFork).b);

  // Steps.
  const Value& steps = at(w, kWorkflowSteps);
  ASSERT_EQ(steps.items.size(), 3u);
  EXPECT_EQ(steps.items[0].variant, kStepInvoke);
  EXPECT_EQ(at(payload(steps.items[0]), kInvokeComponent).s, "guide");
  EXPECT_TRUE(at(payload(steps.items[0]), kInvokeInputs).keys.empty());
  // The variant must be settled before unwrapping, because field 0 of the payload means a list of
  // steps only for a sequence. The next line takes the first nested step and unwraps it as an
  // emit.
  ASSERT_EQ(steps.items[1].variant, kStepSequence);
  const Value& fin = payload(at(payload(steps.items[1]), 0).items.at(0));
  EXPECT_EQ(at(fin, kEmitValue).s, "");
  // Modes count from zero through replace, append, event, retract and finalize, as the refusal of
  // `push` lists them, so 4 is finalize here and the emit inside the loop, with 1, is append.
  EXPECT_EQ(at(fin, kEmitModeKey).variant, 4u);
  EXPECT_TRUE(at(fin, kEmitAxis).absent());
  ASSERT_EQ(steps.items[2].variant, kStepLoop);
  const Value& loop = payload(steps.items[2]);
  // The value "seed" that the setup step puts out comes back below as the initial value of the
  // first carried cell, whose following value is "next_past".
  EXPECT_EQ(at(payload(at(loop, kLoopSetup).items.at(0)), kInvokeOutputs).items.at(0).s, "seed");
  EXPECT_EQ(at(loop, kLoopContinueWhen).s, "keep_going");
  // The bound is the name of a value and not a number. A literal 8 in this place is refused with
  // "expected a string".
  EXPECT_EQ(at(loop, kLoopMaxIterations).s, "budget");
  EXPECT_EQ(at(loop, kLoopTerminationKey).variant, 1u);
  EXPECT_EQ(at(at(loop, kLoopIterationKey), kIterationValue).s, "step");
  check_contract(at(at(loop, kLoopIterationKey), kIterationContract), "int64", 0);
  const Value& carried = at(loop, kLoopCarried);
  ASSERT_EQ(carried.items.size(), 2u);
  EXPECT_EQ(at(carried.items[0], kCarryInitial).s, "seed");
  EXPECT_EQ(at(carried.items[0], kCarryNext).s, "next_past");
  // The second carry has no initial value, which is allowed; cell and next are the fields a carry
  // cannot do without.
  EXPECT_TRUE(at(carried.items[1], kCarryInitial).absent());
  const Value& body = at(loop, kLoopSteps);
  ASSERT_EQ(body.items.size(), 3u);
  const Value& branch = payload(body.items[1]);
  EXPECT_EQ(at(branch, kBranchPredicate).s, "is_first");
  // Cases are keyed by text, not by boolean, and sorted as text, which puts "false" first.
  EXPECT_EQ(at(branch, kBranchCases).keys, (Strings{"false", "true"}));
  // The default of a branch is a single step, so its variant is read straight from the field
  // without going through a list.
  EXPECT_EQ(at(branch, kBranchDefault).variant, kStepInvoke);
  const Value& chosen = entry(at(branch, kBranchOutputs), "chosen");
  // A branch output picks its source by case: for case "true", "chosen" is taken from "first", and
  // when no case applies, from "other".
  EXPECT_EQ(entry(at(chosen, kBranchOutputCases), "true").s, "first");
  EXPECT_EQ(at(chosen, kBranchOutputDefault).s, "other");
  // This emit gives each of the seven fields that the refusal of `size` lists for an emit, while
  // the finalizing one above leaves its axis out.
  const Value& emit = payload(body.items[2]);
  EXPECT_EQ(at(emit, kEmitValue).s, "step_logits");
  EXPECT_EQ(at(emit, kEmitWhen).s, "active_rows");
  EXPECT_EQ(at(emit, kEmitValidLength).s, "lens");
  EXPECT_EQ(at(emit, kEmitOutput).s, "tokens");
  EXPECT_EQ(at(emit, kEmitStream).s, "main");
  EXPECT_EQ(at(emit, kEmitModeKey).variant, 1u);
  EXPECT_EQ(at(emit, kEmitAxis).u, 1u);
}

TEST(WorkflowSection, DefaultsOfAMinimalWorkflow) {
  // The last argument of read_ok selects the format: false reads JSON, true reads YAML. An empty
  // array is accepted for the manifest and becomes an empty map.
  Value w = read_ok(R"({"manifest": [], "components": {}, "steps": []})", kWorkflow, false);
  EXPECT_TRUE(at(at(w, kWorkflowManifest), 0).keys.empty());
  EXPECT_TRUE(at(w, kPublicationModeKey).absent());  // commit_only, not declared
  EXPECT_TRUE(at(w, kWorkflowServing).absent());
  // A bare `manifest:` is null in YAML and still gives the same value as the empty JSON array. The
  // inputs map is stricter and refuses null.
  EXPECT_TRUE(same(w, read_ok("manifest:\ncomponents: {}\nsteps: []\n", kWorkflow, true)));
  Value declared = read_ok(R"({"manifest": {}, "components": {}, "steps": [], "publication_mode": "commit_only"})",
                           kWorkflow, false);
  // Writing out the default mode leaves a trace: the field now holds commit_only, where the
  // undeclared one above is absent, so the two documents do not read as equal values.
  EXPECT_EQ(at(declared, kPublicationModeKey).variant, kCommitOnly);
  // The positional output form: `stage` is the fifth value.
  Value out = read_ok(R"([{"dtype": "fp32", "shape": [0]}, "tensor", {"kind": "events"}, null, "pre_adapter"])",
                      kWorkflowOutput, false);
  // Zero is a valid fixed size; the lower limit refuses only negative numbers. The null in fourth
  // place leaves media absent, and the sixth value may be left off the end.
  EXPECT_EQ(payload(at(at(out, kOutputContract), kContractShape).items.at(0)).i, 0);
  EXPECT_TRUE(at(out, kOutputMedia).absent());
  // The values are in declaration order, so the two nulls hold the places of the sample rates and
  // let 1 land on channels. Delivery, the sixth, is missing and takes variant 0.
  Value media = read_ok(R"(["raw", "pcm_f32_le", null, null, 1])", kMediaOutput, false);
  EXPECT_EQ(at(media, kChannels).u, 1u);
  EXPECT_EQ(at(media, kMediaDeliveryKey).variant, 0u);
}

// A literal list of numbers and booleans is held as one packed array; a list
// with a text keeps a Value per element; each in order, from JSON and YAML
// alike.
TEST(WorkflowSection, LiteralListsOfNumbersArePacked) {
  // Each case gives the same list in both notations, the storage kind expected for the list as a
  // whole, and the scalar variant expected for each element in order.
  struct Case {
    const char* json;
    const char* yaml;
    ValueKind kind;
    std::vector<std::uint32_t> variants;
  };
  // Mixing integers, floats and booleans does not prevent packing, since each element keeps its
  // own variant. A single text moves the whole list to the per-element form, and the empty list
  // uses that form too.
  const Case cases[] = {
      {"[1, 2, -3]", "[1, 2, -3]", ValueKind::Packed, {kScalarInt, kScalarInt, kScalarInt}},
      {"[0.5, 1e300, -2.5]", "[0.5, 1e300, -2.5]", ValueKind::Packed, {kScalarFloat, kScalarFloat, kScalarFloat}},
      {"[true, false]", "[true, false]", ValueKind::Packed, {kScalarBool, kScalarBool}},
      {"[1, 2, 2.5, true]", "[1, 2, 2.5, true]", ValueKind::Packed, {kScalarInt, kScalarInt, kScalarFloat, kScalarBool}},
      {R"([1, 2, "x"])", "[1, 2, x]", ValueKind::List, {kScalarInt, kScalarInt, kScalarText}},
      {"[]", "[]", ValueKind::List, {}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, as the loop body reports the same source lines for all
    // of them.
    SCOPED_TRACE(c.json);
    Value lit = read_both(c.json, c.yaml, kLiteralValue);
    ASSERT_EQ(lit.variant, kLiteralList);
    const Value& list = payload(lit);
    EXPECT_EQ(list.kind, c.kind);
    // list_size() and list_item() work for either storage kind, so one loop covers packed and
    // unpacked lists. A wrong length stops the test before an index can run past the end.
    ASSERT_EQ(list.list_size(), c.variants.size());
    for (std::size_t k = 0; k < c.variants.size(); ++k) EXPECT_EQ(list.list_item(k).variant, c.variants[k]);
    // Written back, the list reads again as the same value.
    JsonValue written = write_json_value(lit, kLiteralValue);
    auto back = read_json_value(written, kLiteralValue);
    // The result is dereferenced next, so an empty one has to end the test here.
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(same(*back, lit));
  }
  Value ints = read_ok("[7, -8]", kLiteralValue, false);
  // list_item() gives a scalar that still carries its variant, so a further payload() is needed to
  // reach the number. Negative values and second positions are used so that sign and order both
  // count.
  EXPECT_EQ(payload(payload(ints).list_item(1)).i, -8);
  EXPECT_EQ(payload(payload(read_ok("[0.25]", kLiteralValue, true)).list_item(0)).f, 0.25);
  EXPECT_FALSE(payload(payload(read_ok("[true, false]", kLiteralValue, false)).list_item(1)).b);
  // Held by value because the result of read_ok is a temporary that is gone after this statement;
  // a reference into it could not be used by the three lines below.
  const Value mixed = payload(read_ok("[-1, 0.5, true]", kLiteralValue, false));
  EXPECT_EQ(payload(mixed.list_item(0)).i, -1);
  EXPECT_EQ(payload(mixed.list_item(1)).f, 0.5);
  EXPECT_TRUE(payload(mixed.list_item(2)).b);
}

TEST(WorkflowSection, Refusals) {
  // The prefix is 45 characters long, so positions inside a step are 45 plus the place in the
  // step's own text. The 18 characters of the `invoke` step end at column 63.
  const std::string head = R"({"manifest": {}, "components": {}, "steps": [)";
  // A bad kind is reported at the tag itself: `wait` ends at column 60, with steps[0].kind as the
  // path. Errors in the other fields of a step come one column past its closing brace, 64 for
  // `invoke`, and the path stops at the outermost step even when the fault lies in a nested one,
  // as with `size`.
  expect_refusals(
      {
          {false, R"({"manifest": {}, "steps": []})", "missing field `components` at line 1 column 29"},
          {false, R"({"manifest": {}, "components": {}, "steps": [], "publication_mode": null})",
           "publication_mode: expected value at line 1 column 69"},
          {false, R"({"manifest": {}, "components": {}, "steps": [], "inputs": null})",
           "inputs: invalid type: null, expected a map at line 1 column 62"},
          {false, R"([{}, {}, {}])", "invalid length 4, expected struct WorkflowSpecWire with 9 elements at line 1 column 12"},
          {false, head + R"({"kind": "invoke"}]})", "steps[0]: missing field `component` at line 1 column 64"},
          {false, head + R"({"kind": "wait"}]})",
           "steps[0].kind: unknown variant `wait`, expected one of `sequence`, `invoke`, `loop`, `branch`, `emit` at line 1 column 60"},
          {false, head + R"({"kind": "loop", "steps": [], "continue_when": "c", "max_iterations": 8}]})",
           "steps[0]: invalid type: integer `8`, expected a string at line 1 column 118"},
          {false, head + R"({"kind": "emit", "output": "o", "mode": "push"}]})",
           "steps[0]: unknown variant `push`, expected one of `replace`, `append`, `event`, `retract`, `finalize` at line 1 column 93"},
          {false, head + R"({"kind": "sequence", "steps": [{"kind": "emit", "output": "o", "mode": "event", "size": 1}]}]})",
           "steps[0]: unknown field `size`, expected one of `value`, `when`, `valid_length`, `output`, `stream`, "
           "`mode`, `axis` at line 1 column 138"},
      },
      kWorkflow);
  // A dimension is refused in two ways. -1 and the empty text each fit a form but break its rule
  // and get a message of their own, while 1.5 fits no form at all. Each is reported one column
  // after the element: -1 ends at column 30 and the error says 31.
  expect_refusals(
      {
          {false, R"({"dtype": "fp32", "shape": [-1]})", "shape[0]: tensor dimensions must be non-negative at line 1 column 31"},
          {false, R"({"dtype": "fp32", "shape": [""]})", "shape[0]: tensor symbols must not be empty at line 1 column 31"},
          {false, R"({"dtype": "fp32", "shape": [1.5]})",
           "shape[0]: data did not match any variant of untagged enum Representation at line 1 column 32"},
          {false, R"({"shape": []})", "missing field `dtype` at line 1 column 13"},
          {false, R"({"dtype": "fp32", "shape": [], "batch_layout": "shared"})",
           "batch_layout: invalid type: string \"shared\", expected internally tagged enum BatchLayout at line 1 column 55"},
          {false, R"({"dtype": "fp32", "shape": [], "batch_layout": {"kind": "request_aligned", "axis": -1}})",
           "batch_layout: invalid value: integer `-1`, expected usize at line 1 column 87"},
      },
      kTensorContract);
  // Some of these texts run over two lines, and the break inside the raw string counts, so the
  // expected line and column depend on its indentation. The nested `[[1]]` is refused because a
  // literal list holds scalars only.
  expect_refusals(
      {
          {false, R"({"contract": {"dtype": "x", "shape": []}, "role": {"kind": "runtime", "version": "1.0", "role": "prompt_txt"},
                      "source": {"kind": "request"}})",
           "role: unknown variant `prompt_txt`, expected one of `prompt_text`, `prompt_tokens`, `negative_prompt_text`, "
           "`negative_prompt_tokens`, `media`, `max_iterations`, `max_output_tokens`, `eos_token_ids`, `eos_token_lengths`, "
           "`seed`, `guidance_scale`, `width`, `height`, `denoising_strength`, `sampling_temperature`, `sampling_top_k`, "
           "`sampling_top_p`, `sampling_min_p`, `constraint`, `session_id`, `row_selection`, `adapter_segments`, "
           "`adapter_counts`, `adapter_scales`, `adapter_active` at line 1 column 109"},
          {true, "contract: {dtype: x, shape: []}\nrole: {kind: runtime, version: 1.0, role: seed}\nsource: {kind: request}\n",
           "role: invalid type: floating point `1.0`, expected a string"},
          {false, R"({"contract": {"dtype": "x", "shape": []}, "role": {"kind": "opaque"}, "source": {"kind": "application"}})",
           "source: missing field `name` at line 1 column 104"},
          {false, R"({"contract": {"dtype": "x", "shape": []}, "role": {"kind": "opaque"}, "source": {"kind": "request"},
                      "default": [[1]]})",
           "default: data did not match any variant of untagged enum LiteralValue at line 2 column 39"},
      },
      kWorkflowInput);
  // In the positional form the reported length is the index of the first required value that is
  // missing, not the size of the array. Two values are given here; family and media, at 2 and 3,
  // may be left out, so the error names 4, the place of stage. Channels are 16 bits wide, so 65535
  // is the largest count and 65536 is refused.
  expect_refusals(
      {
          {false, R"([{"dtype": "x", "shape": []}, "tensor"])",
           "invalid length 4, expected struct WorkflowOutputWire with 6 elements at line 1 column 39"},
          {false, R"({"contract": {"dtype": "x", "shape": []}, "role": "tensor", "stage": "pre_adapter",
                      "media": {"container": "raw", "encoding": "pcm_s16_le", "channels": 65536}})",
           "media.channels: invalid value: integer `65536`, expected u16 at line 2 column 95"},
          {false, R"({"contract": {"dtype": "x", "shape": []}, "role": "tensor", "stage": "pre_adapter",
                      "family": {"kind": "revisions"}})",
           "family: missing field `version` at line 2 column 54"},
      },
      kWorkflowOutput);
  // A flag with a default may be left out but not set to null. Component parameters are narrower
  // than input defaults: the list `[1]` is a valid literal but not a valid parameter.
  expect_refusals(
      {
          {false, R"({"implementation": {"kind": "onnx"}})", "implementation: missing field `artifact` at line 1 column 36"},
          {false, R"({"implementation": {"kind": "binding"}, "application_overridable": null})",
           "application_overridable: invalid type: null, expected a boolean at line 1 column 71"},
          {false, R"({"implementation": {"kind": "binding"}, "contract": {"id": "c", "version": "1", "parameters": {"p": [1]}}})",
           "contract.parameters.p: data did not match any variant of untagged enum ScalarValue at line 1 column 104"},
          {false, R"({"implementation": {"kind": "binding"}, "row_scope": {"stateful": true}})",
           "row_scope: missing field `axis` at line 1 column 71"},
          {false, R"({"implementation": {"kind": "binding"}, "row_scope": []})",
           "row_scope: invalid length 0, expected struct ComponentRowScope with 2 elements at line 1 column 55"},
      },
      kWorkflowComponent);
  // Tag names are matched exactly, so `Clonable` with a capital is unknown even though `clonable`
  // exists.
  expect_refusals(
      {
          {false, R"({"speculation_safety": {"kind": "none"}})", "missing field `retry` at line 1 column 40"},
          {false, R"({"retry": "pure", "speculation_safety": {"kind": "rewindable"}})",
           "speculation_safety: missing field `max_depth` at line 1 column 63"},
          {false, R"({"retry": "pure", "speculation_safety": {"kind": "Clonable"}})",
           "speculation_safety.kind: unknown variant `Clonable`, expected one of `none`, `clonable`, `rewindable` at line 1 column 59"},
      },
      kEffectContract);
  // Fields are checked against the chosen kind of update: capacity exists for an indexed scatter,
  // but append takes no fields. The array with one value reports 3 because layout, the next
  // required value, stands at that index.
  expect_refusals(
      {
          {false, R"({"kind": "recurrent", "layout": "l", "update": {"kind": "append", "capacity": "c"}})",
           "update: unknown field `capacity`, there are no fields at line 1 column 83"},
          {false, R"({"kind": "recurrent"})", "missing field `layout` at line 1 column 21"},
          {false, R"(["recurrent"])", "invalid length 3, expected struct StateGroupContract with 12 elements at line 1 column 13"},
          {false, R"({"kind": "compressed_attention", "layout": "l", "properties": {"kind": "compressed_attention", "ratio": "ratio8"}})",
           "properties: unknown variant `ratio8`, expected `ratio4` or `ratio128` at line 1 column 114"},
          {false, R"({"kind": "recurrent", "layout": "l", "ports": {"c": {"s": {"output": "o"}}}})",
           "ports.c.s: missing field `input` at line 1 column 73"},
      },
      kStateGroup);
  // Field names are case-sensitive too. With two positional values the optional accepted_len at
  // index 2 is passed over, and the missing state_service at index 3 is what gets reported.
  expect_refusals(
      {
          {false, R"(["a", "b"])", "invalid length 3, expected struct ServingServiceContract with 4 elements at line 1 column 10"},
          {false, R"({"Active": "a"})",
           "Active: unknown field `Active`, expected one of `active`, `done`, `accepted_len`, `state_service` at line 1 column 9"},
          {false, R"({"active": "a", "done": "d", "state_service": null})",
           "state_service: invalid type: null, expected struct StateServiceContract at line 1 column 50"},
      },
      kServing);
  // With only the cell given, index 1 is the optional initial value, so the error names 2, the
  // place of next. An unknown name is refused even when the required fields are complete.
  expect_refusals(
      {
          {false, R"(["c"])", "invalid length 2, expected struct WorkflowCarry with 3 elements at line 1 column 5"},
          {false, R"({"cell": "c", "next": "n", "nxt": "m"})",
           "nxt: unknown field `nxt`, expected one of `cell`, `initial`, `next` at line 1 column 32"},
      },
      kCarry);
  // The first error ends the reading: the empty workflow is refused at column 15, where its brace
  // closes, so the unknown `extra` after it is not mentioned.
  expect_refusals({{false, R"({"workflow": {}, "extra": 1})", "workflow: missing field `manifest` at line 1 column 15"},
                   {false, R"({})", "missing field `workflow` at line 1 column 2"}},
                  kPipeline);
}

}  // namespace
}  // namespace corvane::metadata::schema
