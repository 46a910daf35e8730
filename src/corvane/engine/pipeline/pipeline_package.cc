/*
 * Turns a package directory into a LoadedPipelinePackage and settles whether its declared
 * speculative mode can run on the chosen backend. Loading is a chain in which the first failure
 * returns: find and read the metadata document, validate it, admit the execution mode, resolve the
 * files the workflow names, pick a tokenizer, then check the component ports against the resolved
 * models. Validation comes before admission because admission indexes into the document without
 * checking its shape. An execution refusal travels as a typed value, and refusal_message turns it
 * into the text of the returned error, so the caller gets both forms.
 */
#include "corvane/engine/pipeline/pipeline_package.h"

#include <fmt/format.h>

#include "corvane/decode/model_files.h"
#include "corvane/decode/package_admission.h"
#include "corvane/engine/speculative/candidate_tree_admission.h"
#include "corvane/engine/load/model_load.h"
#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/schema/schema_model.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validation.h"

namespace corvane::engine::pipeline {

namespace fs = std::filesystem;
namespace sc = metadata::schema;
using metadata::Value;
using metadata::ValueKind;

// std::visit needs a call operator for each alternative of ExecutionRefusal, so a new refusal type
// without a rendering here fails to compile instead of producing an empty message.
std::string refusal_message(const ExecutionRefusal& refusal) {
  struct Render {
    std::string operator()(const NoSessionState&) const {
      return "this package publishes a token stream but declares no session-scoped workflow state anything carries, so "
             "a session could not continue a conversation: every turn would restart from its own prompt. Declare the "
             "conversation in `pipeline.workflow.state` with `scope: session` \u2014 carried by the loop, held by a state "
             "service group, or with a `session.continuation` naming the prompt input it rejoins \u2014 and re-validate "
             "the package. Until then, use stateless generation and send the conversation in the prompt.";
    }
    std::string operator()(const ConversationOverBound& r) const {
      // The arguments follow the sentence, not the struct: cell 'history', requested 5000 and
      // bound 4096 read as a conversation of 5000 tokens where 'history' declares a bound of 4096.
      return fmt::format(
          "this turn would leave a conversation of {} tokens and '{}' declares a bound of {}; reset or close the "
          "session to start a new one, or ask for fewer tokens",
          r.requested, r.cell, r.bound);
    }
    std::string operator()(const ExclusiveLeaseConflict& r) const {
      return fmt::format(
          "session {} already has a turn in flight, and its workflow declares the conversation an exclusive lease; run "
          "the turns one after another so neither reads a conversation the other is about to replace",
          r.session);
    }
    std::string operator()(const CandidateTreeExecutionUnavailable& r) const {
      return fmt::format(
          "package declares canonical candidate-tree speculation (corvane.speculative@{}), but this runtime cannot "
          "execute the declared candidate-tree variant: {}. Refusing before component/session/state/output mutation "
          "rather than silently running plain, MTP, or DFlash generation. Re-export the package with the exact "
          "version-1 ORT candidate-tree ABI or select a runtime that implements this variant.",
          r.version, r.reason);
    }
    std::string operator()(const CandidateTreeRawWorkflowApi& r) const {
      return fmt::format(
          "{} cannot execute a canonical candidate-tree package directly: raw pipeline/component APIs cannot preserve "
          "target-verified accepted-path state and output semantics. Use Engine generation/session generation so the "
          "transaction-owned candidate-tree driver runs proposer, verifier, accepted-path recomputation, atomic commit, "
          "and publication.",
          r.operation);
    }
    std::string operator()(const DFlashExecutionUnavailable& r) const {
      return fmt::format(
          "package declares DFlash flat-block semantic extension (corvane.dflash-flat-block@{}), but this runtime "
          "implements only the exact v1/base contract through the ORT component backend. Refusing before workflow "
          "mutation rather than silently running a different speculative mode. Re-export the package as v1/base for "
          "the ORT backend or use a runtime that implements this version/backend pair.",
          r.version);
    }
    std::string operator()(const DFlashRawWorkflowApi& r) const {
      return fmt::format(
          "public workflow operation '{}' cannot execute a DFlash package because raw target/proposer execution would "
          "bypass verifier-owned acceptance and the S3 accepted-prefix transaction. Use `Engine::generate`, "
          "`Engine::generate_in_session`, or `Engine::generate_with_pipeline_request`; the runtime-owned DFlash driver "
          "is the only execution authority.",
          r.operation);
    }
  };
  return std::visit(Render{}, refusal);
}

// An empty refusal does not tell which mode was found: a package without speculation and an
// admitted DFlash package give the same empty result. candidate_tree is set just for an admitted
// candidate tree.
ExecutionAdmission admit_candidate_tree_execution(const Value* speculative, const Value* workflow,
                                                  load::EngineDecodeBackend backend) {
  if (!speculative) return {};
  const Value& execution = speculative->field(sc::kProposalExecutionKey);
  if (execution.kind != ValueKind::Variant) return {};
  if (execution.variant == sc::kDFlashFlatBlockKind) {
    // The variant's payload is its first item, read here without a size check, so the document
    // must have passed validation before this call.
    const Value& block = execution.items[0];
    const std::string& version = block.field(sc::kDFlashVersion).s;
    const Value& structure = block.field(sc::kDFlashStructureKey);
    const bool base = structure.kind == ValueKind::Variant && structure.variant == 0;
    // DFlash needs all three conditions at once. The refusal carries just the version, so version
    // 1 on the native backend is refused with a message that names version 1.
    if (version == "1" && backend != load::EngineDecodeBackend::Native && base) return {};
    return {DFlashExecutionUnavailable{version}, nullptr};
  }
  if (execution.variant != sc::kCandidateTreeKind) return {};
  const std::string& version = speculative->field(sc::kSpecVersion).s;
  // The backend is tested before the version, so a version 2 package on the native backend is told
  // about the backend. Both tests come before the plan is built.
  if (backend == load::EngineDecodeBackend::Native)
    return {CandidateTreeExecutionUnavailable{
        version, fmt::format("backend {} is unsupported; the production candidate-tree executor uses the ORT "
                             "component execution seam",
                             load::backend_name(backend))}, nullptr};
  if (version != "1")
    return {CandidateTreeExecutionUnavailable{
        version, fmt::format("contract version '{}' is unsupported; this runtime implements exactly version '1'", version)}, nullptr};
  auto admitted = admit_candidate_tree(*speculative, workflow);
  if (auto* reason = std::get_if<std::string>(&admitted)) return {CandidateTreeExecutionUnavailable{version, *reason}, nullptr};
  ExecutionAdmission out;
  // The string alternative has already returned, so std::get finds the plan. Holding it behind a
  // shared pointer to const lets copies of the admission share one immutable plan.
  out.candidate_tree = std::make_shared<const CandidateTreeAdmission>(std::move(std::get<CandidateTreeAdmission>(admitted)));
  return out;
}

ort::Result<LoadedPipelinePackage> load_pipeline_package_metadata(const fs::path& package_dir,
                                                                  load::EngineDecodeBackend backend,
                                                                  std::optional<ExecutionRefusal>& refusal_slot) {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is reported as a
  // missing model directory, like one that does not exist.
  if (!fs::is_directory(package_dir, ec)) return tl::unexpected(decode::model_directory_missing_error(package_dir));
  auto path = metadata::find_inference_metadata_file(package_dir);
  if (!path)
    return ort::invalid_argument(fmt::format(
        "pipeline package '{}' must contain inference_metadata.yaml or inference_metadata.json with pipeline.workflow",
        package_dir.string()));
  auto doc = metadata::load_metadata_document(*path);
  if (!doc) return ort::invalid_argument(doc.error().message());
  LoadedPipelinePackage pkg;
  pkg.metadata = std::move(*doc);
  // Joined from the caller's directory and the file name alone, so the stored path keeps the
  // caller's spelling of the directory.
  pkg.metadata_path = package_dir / path->filename();
  pkg.package_dir = package_dir;
  const Value& pipeline_section = pkg.metadata.field(sc::kPipelineKey);
  if (pipeline_section.kind != ValueKind::Record) return ort::invalid_argument("metadata has no pipeline section");
  pkg.workflow = pipeline_section.field(0);
  if (auto v = metadata::validate_inference_metadata(pkg.metadata); !v.empty())
    return ort::invalid_argument(metadata::invalid_metadata_message(v));
  const Value& spec = pkg.metadata.field(sc::kSpeculativeKey);
  // Points into pkg.metadata, so the document must stay in place until the port check at the end
  // has used it. A section that is not a record becomes nullptr, which admission takes as no
  // speculation.
  const Value* speculative = spec.kind == ValueKind::Record ? &spec : nullptr;
  // refusal() returns by value, so the result outlives the temporary admission it is taken from.
  if (auto refusal = admit_candidate_tree_execution(speculative, &pkg.workflow, backend).refusal()) {
    // The slot is written on this path alone. A caller that clears it first can tell an execution
    // refusal from the other load errors, which leave it untouched.
    refusal_slot = *refusal;
    return ort::invalid_argument(refusal_message(*refusal));
  }
  if (const Value& p = pkg.metadata.field(sc::kPreprocessingKey); !p.absent()) pkg.preprocessing = p;
  if (const Value& a = pkg.metadata.field(sc::kAdaptersKey); !a.absent()) pkg.adapters = a;
  const Value& comps = pkg.workflow.field(sc::kWorkflowComponents);
  // keys and items are parallel: entry k holds a component's name in one and its declaration in
  // the other.
  for (size_t k = 0; k < comps.keys.size(); ++k) {
    const Value& impl = comps.items[k].field(sc::kComponentImplementation);
    if (impl.kind != ValueKind::Variant) continue;
    if (impl.variant == sc::kImplOnnx) {
      auto resolved = decode::resolve_model_relative_file(package_dir, impl.items[0].field(0).s, "workflow ONNX component");
      if (!resolved) return tl::unexpected(resolved.error());
      pkg.component_artifacts.emplace(comps.keys[k], std::move(*resolved));
    } else if (impl.variant == sc::kImplAdapter) {
      const Value& artifact = impl.items[0].field(2);
      // An adapter's artifact is optional. When named it must resolve or the load fails, but its
      // path is not recorded: component_artifacts holds ONNX components alone.
      if (artifact.kind != ValueKind::String) continue;
      auto resolved = decode::resolve_model_relative_file(package_dir, artifact.s, "workflow adapter artifact");
      if (!resolved) return tl::unexpected(resolved.error());
    }
  }
  std::vector<std::string> artifacts;
  const Value& package = pkg.metadata.field(sc::kPackageKey);
  if (package.kind == ValueKind::Record) {
    const Value& tokenizer = package.field(sc::kTokenizerKey);
    if (tokenizer.kind == ValueKind::Record)
      for (const Value& a : tokenizer.field(sc::kArtifacts).items) artifacts.push_back(a.field(0).s);
  }
  // The list is empty when the package names no tokenizer artifacts; selection still runs and
  // decides the outcome.
  auto tokenizer = load::select_package_tokenizer(package_dir, artifacts);
  if (!tokenizer) return tl::unexpected(tokenizer.error());
  pkg.tokenizer_path = std::move(*tokenizer);
  // Runs last because it needs component_artifacts complete.
  if (auto ok = decode::check_component_ports(pkg.workflow, pkg.component_artifacts, speculative); !ok)
    return tl::unexpected(ok.error());
  return pkg;
}

}  // namespace corvane::engine::pipeline
