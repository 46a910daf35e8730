/*
 * Pins down the choices made while an engine is being set up: where its metadata comes from, which
 * device it runs on, what a token costs the scheduler, how it speculates and which decoder files
 * it opens. The file-based tests build a small package in a temporary directory and change it step
 * by step, so later steps depend on what earlier ones left on disk. The rule-based tests walk
 * tables whose rows carry either an expected value or an exact error text. Diagnostics and the
 * package opener are hooks installed outside the objects under test, so each is put back before
 * other steps can meet it.
 */
#include "corvane/engine/load/setup.h"

#include <gtest/gtest.h>

#include "corvane/engine/load/test_util.h"
#include "corvane/metadata/schema/schema_root.h"
#include "testing/fixtures.h"

namespace corvane::engine::load {
namespace {

namespace fs = std::filesystem;
namespace sc = metadata::schema;
using metadata::Value;
using runtime_config::Level;
using test::write_file;
using velk::testing::TempDir;

// Only names paths and creates nothing, so a test writes the files it needs. The metadata and
// genai_config paths stay unset until a test names them. The model is a `.textproto` so that it
// can be written with the text helpers.
decode::ModelDirectory directory_of(const fs::path& dir) {
  decode::ModelDirectory d;
  d.directory = dir;
  d.model_file = dir / "model.textproto";
  d.tokenizer_file = dir / "tokenizer.json";
  return d;
}

// The steps share `dir` and `d`, and their order matters: the broken genai_config.json stays named
// to the end, so every later result also shows that it was not reached first.
TEST(InferenceMetadataLoad, DocumentOrLegacyRefusal) {
  TempDir dir;
  auto d = directory_of(dir.path());

  write_file(dir.path() / "inference_metadata.json", R"({"model": {"vocab_size": 7}})");
  d.inference_metadata = dir.path() / "inference_metadata.json";
  // The document wins over a genai_config.json that would not import.
  write_file(dir.path() / "genai_config.json", "{not json");
  d.genai_config = dir.path() / "genai_config.json";
  auto doc = load_inference_metadata(d);
  ASSERT_TRUE(doc) << doc.error().render();
  EXPECT_EQ(doc->field(sc::kModelKey).field(sc::kModelVocabSize).u, 7u);

  write_file(dir.path() / "inference_metadata.json", R"({"model": 5})");
  auto bad = load_inference_metadata(d);
  ASSERT_FALSE(bad);
  // `rfind(prefix, 0)` can match only at index 0, so comparing with 0 means "starts with". The
  // tail, which comes from the schema reader, is left free to change.
  EXPECT_EQ(bad.error().render().rfind("Failed to load metadata: ", 0), 0u) << bad.error().render();

  // Without a document a legacy speculator description is refused, even
  // next to a genai_config.json.
  d.inference_metadata.reset();
  // The invalid inference_metadata.json is still on disk here. Since only `d.inference_metadata`
  // was cleared, getting the legacy refusal instead of a load error shows that the path in `d`
  // decides, not the file's presence.
  write_file(dir.path() / "config.json", R"({"speculator_config": {"proposal_type": "MTP"}})");
  auto legacy = load_inference_metadata(d);
  ASSERT_FALSE(legacy);
  // The whole text is compared, including the package path and the kind spelled `Mtp` although the
  // file says `MTP`. A change to the wording has to be made here too.
  EXPECT_EQ(legacy.error().render(),
            "package '" + dir.path().string() +
                "' declares legacy speculative sidecar configuration (Mtp) but no workflow-native "
                "`inference_metadata` declaration. Legacy sidecars are importer input only and are never runtime "
                "authority. Re-export the package with `schema_version: v1.6` and `speculative: { identity: "
                "corvane.speculative, version: '1', ... }`; preserve the legacy descriptor only as migration "
                "evidence.");

  fs::remove(dir.path() / "config.json");
  // The genai_config.json named in `d` is just as malformed, so an error that speaks of legacy
  // speculation shows that config.json is inspected before any import is tried.
  write_file(dir.path() / "config.json", "{not json");
  auto unreadable = load_inference_metadata(d);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().render().rfind("Failed to inspect legacy speculation: ", 0), 0u)
      << unreadable.error().render();
}

TEST(InferenceMetadataLoad, GenaiImportOrDefaults) {
  TempDir dir;
  auto d = directory_of(dir.path());
  // Adds `input_ids` with two symbolic dimensions to the helper's float input `x` and output `y`.
  // The import further down maps its `input_ids` and `logits` onto these names.
  write_file(d.model_file,
             test::model_text(test::node("Relu", "r"), "",
                              "input { name: \"input_ids\" type { tensor_type { elem_type: 7 shape { dim { "
                              "dim_param: \"b\" } dim { dim_param: \"s\" } } } } }\n"));

  // Nothing to import: defaults with a warning; the document has no pipeline.
  {
    // The recorder must exist before the load, since it sees only events raised while it lives.
    // Each block has its own, so the defaults warning seen here cannot leak into the check below
    // that it is absent.
    test::EventRecorder events;
    auto r = load_inference_metadata(d);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_TRUE(r->field(sc::kPipelineKey).absent());
    EXPECT_TRUE(events.has(Level::Warning, "No inference metadata found, using defaults"));
  }
  // Found beside the model without a named path; dropped keys are reported
  // with the reason each one is not carried.
  write_file(dir.path() / "genai_config.json",
             R"({"model": {"eos_token_id": 2, "vocab_size": 9, "decoder": {"hidden_size": 8,
                 "session_options": {"log_id": "x"}, "inputs": {"input_ids": "input_ids"},
                 "outputs": {"logits": "y"}}}})");
  {
    test::EventRecorder events;
    auto r = load_inference_metadata(d);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->field(sc::kModelKey).field(sc::kModelVocabSize).u, 9u);
    EXPECT_FALSE(r->field(sc::kPipelineKey).absent());
    // Stays empty if no such event arrives, and then the prefix check below fails, so a missing
    // report cannot pass unnoticed.
    std::string dropped;
    for (const auto& e : events.events)
      if (e.message.starts_with("genai_config.json import dropped keys")) dropped = e.message;
    EXPECT_EQ(dropped.rfind("genai_config.json import dropped keys the inference metadata contract does not carry: "
                            "model.decoder.hidden_size (",
                            0),
              0u)
        << dropped;
    // The leading `), ` ties this key to the end of the previous reason, so the check covers the
    // separator and the order of the two keys as well as the name.
    EXPECT_NE(dropped.find("), model.decoder.session_options ("), std::string::npos) << dropped;
    EXPECT_FALSE(events.has(Level::Warning, "No inference metadata found, using defaults"));
  }
  // An unreadable decoder model does not stop the import; its error does.
  {
    d.genai_config = dir.path() / "genai_config.json";
    // This version leaves out `eos_token_id`. The model path set next does not exist, so an error
    // about the missing EOS token shows that the import went on past the unreadable model.
    write_file(*d.genai_config, R"({"model": {"decoder": {"inputs": {"input_ids": "input_ids"}}}})");
    d.model_file = dir.path() / "absent.onnx";
    auto r = load_inference_metadata(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render().rfind("Failed to convert genai_config.json: cannot synthesize compatibility "
                                       "pipeline metadata: missing required semantics: an autoregressive package "
                                       "must declare at least one EOS token id",
                                       0),
              0u)
        << r.error().render();
  }
}

// Uses one name for both the request and the descriptor id. Vendor and device id stay optional so
// that a case can tell "not reported" from an explicit value such as 0.
ort::ProviderSpec provider(const std::string& name, uint8_t device_class, std::optional<std::string> vendor,
                           std::optional<int32_t> device_id) {
  ort::ProviderSpec p;
  p.request.name = name;
  p.descriptor.id = name;
  p.descriptor.device_class = device_class;
  p.descriptor.vendor = std::move(vendor);
  p.descriptor.device_id = device_id;
  return p;
}

TEST(EngineDeviceSelection, FirstNonCpuProviderDecides) {
  const auto cpu = provider("cpu", ort::kDeviceCpu, std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    std::vector<ort::ProviderSpec> providers;
    // Empty means that the selection must fail, and only then is `error` compared.
    std::optional<EngineDevice> expected;
    std::string error;
  };
  // List order matters. In the last row MLX comes before an NVIDIA provider with device 2, and the
  // result is still `Other` with the lowercased name `mlx` and index 0 for the unreported device
  // id. The first two rows show that a list with only the CPU and an empty list both give the
  // default device.
  const std::vector<Case> cases = {
      {"cpu only", {cpu}, EngineDevice{}, ""},
      {"nothing", {}, EngineDevice{}, ""},
      {"nvidia device 1", {cpu, provider("cuda", ort::kDeviceGpu, "NVIDIA", 1)},
       EngineDevice{EngineDevice::Kind::Cuda, "", 1}, ""},
      {"negative device", {cpu, provider("cuda", ort::kDeviceGpu, "NVIDIA", -1)}, std::nullopt,
       "execution provider cuda has negative device id -1"},
      {"other vendor", {provider("MLX", ort::kDeviceGpu, "Apple", std::nullopt), provider("cuda", ort::kDeviceGpu, "NVIDIA", 2)},
       EngineDevice{EngineDevice::Kind::Other, "mlx", 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ort::SessionConfig config;
    config.providers = c.providers;
    auto r = select_engine_device(config);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
    }
  }
}

TEST(SchedulerBytesPerToken, DerivedFromPageAccounting) {
  struct Case {
    const char* name;
    std::optional<uint64_t> configured;
    PageAccounting accounting;
    std::optional<uint64_t> expected;
    std::string error;
  };
  // The accounting triple is page bytes, tokens per page and whether a cost is required. Division
  // rounds up: 4097 bytes over 16 tokens is 256 with 1 byte left, hence 257. In the UINT64_MAX
  // row, adding 15 before dividing would wrap round to 14 and give 0, so the rounding must not go
  // through that sum.
  const std::vector<Case> cases = {
      {"configured wins over known pages", 5, {4096, 16, false}, 5, ""},
      {"rounded up", std::nullopt, {4097, 16, false}, 257, ""},
      {"exact", std::nullopt, {4096, 16, true}, 256, ""},
      {"largest page bytes", std::nullopt, {UINT64_MAX, 16, false}, UINT64_MAX / 16 + 1, ""},
      {"unknown and not required", std::nullopt, {std::nullopt, 16, false}, std::nullopt, ""},
      {"unknown but required", std::nullopt, {std::nullopt, 16, true}, std::nullopt,
       "cannot derive scheduler bytes_per_token because KV page byte geometry is unknown for 16 token(s) per page; "
       "fix by declaring kv_inputs and kv_outputs so admission uses real KV memory costs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = derive_bytes_per_token(c.configured, c.accounting);
    // Success is marked by an empty error text here, not by a filled `expected`, because "unknown
    // and not required" succeeds with no value.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
    }
  }
  // A page of zero tokens is refused up front, as it would later be the divisor of the
  // bytes-per-token calculation.
  EXPECT_EQ(page_size_only_accounting(0).error().render(),
            "KV page_size must be greater than zero; set EngineConfig::page_size to the number of tokens per KV page");
  EXPECT_EQ(page_size_only_accounting(8).value().tokens_per_page, 8u);
  decode::DecodePath generic;
  decode::DecodePath kv;
  kv.kind = decode::DecodePathKind::PastPresent;
  // Either reason is enough: the flag with a default decode path, or a past/present path without
  // the flag. Only when both are missing is page accounting skipped.
  EXPECT_FALSE(needs_kv_page_accounting(false, generic));
  EXPECT_TRUE(needs_kv_page_accounting(true, generic));
  EXPECT_TRUE(needs_kv_page_accounting(false, kv));
  EXPECT_EQ(governor_init_failure(BoxedError::text("no memory")).render(),
            "Failed to initialize Resource Governor: no memory");
}

// Builds a document whose speculative section declares MTP. Without `vocab` no model section is
// written, while a `vocab` of 0 does write one, so the two ways of lacking a usable vocabulary can
// be tested apart.
Value with_mtp_contract(bool preserving, std::optional<uint64_t> vocab, uint64_t max_width) {
  Value doc = test::read_metadata_json("{}");
  // The record needs its full number of slots first, because the keys below are used as indexes
  // into `items`.
  Value spec = Value::record(std::size(sc::kSpeculativeFields));
  Value execution = Value::unit_variant(sc::kMtpKind);
  // The variant starts without a payload, so an empty record is pushed to give the kind a body.
  execution.items.push_back(Value::record(0));
  spec.items[sc::kProposalExecutionKey] = std::move(execution);
  spec.items[sc::kMaxProposalWidth] = Value::uint(max_width);
  spec.items[sc::kDistributionPreserving] = Value::boolean(preserving);
  doc.items[sc::kSpeculativeKey] = std::move(spec);
  if (vocab) {
    Value model = Value::record(std::size(sc::kModelFields));
    model.items[sc::kModelVocabSize] = Value::uint(*vocab);
    doc.items[sc::kModelKey] = std::move(model);
  }
  return doc;
}

// Everything else keeps its default, so an expected method equals the one a stub service returns
// when width and hidden output agree.
MtpConfig mtp_of(uint64_t width, std::string hidden) {
  MtpConfig c;
  c.config.num_speculative_tokens = width;
  c.mtp_hidden_output = std::move(hidden);
  return c;
}

TEST(Speculation, MethodFromConfigurationAndContract) {
  // Collects the width of each call to `load_declaration`, in case order, so that the check after
  // the loop can also see calls that should not have happened.
  std::vector<uint64_t> declared_widths;
  MtpServices mtp;
  mtp.load_declaration = [&](const Value&, const fs::path& dir, uint64_t vocab, uint64_t width) -> Boxed<MtpConfig> {
    EXPECT_EQ(dir, fs::path("/pkg"));
    EXPECT_EQ(vocab, 32u);
    declared_widths.push_back(width);
    return mtp_of(width, "mtp_hidden");
  };
  // Uses a different output name from the stub above, so a result shows which of the two services
  // filled it in.
  mtp.load_hidden_declaration = [](MtpConfig c) -> Boxed<MtpConfig> {
    c.mtp_hidden_output = "hidden_states";
    return c;
  };
  const Value plain = test::read_metadata_json("{}");
  const std::string no_contract =
      "MTP was requested through runtime configuration, but this package declares no canonical MTP proposal "
      "contract. Runtime configuration controls enablement and width only; re-export `inference_metadata` with "
      "speculative.proposal_execution.kind: mtp.";
  const std::string no_vocab =
      "canonical MTP speculation requires model.vocab_size; declare the target vocabulary in package metadata";
  struct Case {
    const char* name;
    SpeculationMethod configured;
    Value metadata;
    bool draft;
    uint64_t width;
    std::optional<SpeculationMethod> expected;
    std::string error;
  };
  // An MTP contract starts speculation by itself only if it is distribution preserving; MTP set in
  // the configuration accepts either kind but still needs a contract. The draft width is the
  // configured one, capped at one below the contract's maximum and raised to at least 1: maximum 4
  // with 8 configured gives 3, 6 with 2 gives 2, and 1 with 0 gives 1.
  const std::vector<Case> cases = {
      {"none stays none", NoSpeculation{}, plain, false, 4, NoSpeculation{}, ""},
      {"none with a draft model", NoSpeculation{}, plain, true, 4, DraftModelSpeculation{}, ""},
      {"prompt lookup kept", PromptLookup{3, 5}, plain, false, 4, PromptLookup{3, 5}, ""},
      {"prompt lookup zero tokens", PromptLookup{3, 0}, plain, false, 4, std::nullopt,
       "prompt-lookup ngram and max_tokens must be greater than zero"},
      {"prompt lookup zero ngram", PromptLookup{0, 2}, plain, false, 4, std::nullopt,
       "prompt-lookup ngram and max_tokens must be greater than zero"},
      {"eagle3 kept", Eagle3Speculation{{"/heads/e3", {}, {}, {}, 0, 0, 0, false}}, plain, false, 4, Eagle3Speculation{{"/heads/e3", {}, {}, {}, 0, 0, 0, false}}, ""},
      {"mtp without contract", MtpSpeculation{}, plain, false, 4, std::nullopt, no_contract},
      {"contract not preserving", NoSpeculation{}, with_mtp_contract(false, 32, 4), false, 4, NoSpeculation{}, ""},
      {"preserving contract starts mtp", NoSpeculation{}, with_mtp_contract(true, 32, 4), false, 8,
       MtpSpeculation{mtp_of(3, "mtp_hidden")}, ""},
      {"configured width bounds", MtpSpeculation{}, with_mtp_contract(false, 32, 6), false, 2,
       MtpSpeculation{mtp_of(2, "mtp_hidden")}, ""},
      {"at least one draft token", MtpSpeculation{}, with_mtp_contract(false, 32, 1), false, 0,
       MtpSpeculation{mtp_of(1, "mtp_hidden")}, ""},
      {"preserving contract needs vocab", NoSpeculation{}, with_mtp_contract(true, std::nullopt, 4), false, 4,
       std::nullopt, no_vocab},
      {"zero vocab", MtpSpeculation{}, with_mtp_contract(false, 0, 4), false, 4, std::nullopt, no_vocab},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decide_speculation(c.configured, c.metadata, "/pkg", c.draft, c.width, mtp);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
    }
  }
  // Three entries for three successful MTP rows: the rows with a missing or zero vocabulary are
  // refused before the declaration is read.
  EXPECT_EQ(declared_widths, (std::vector<uint64_t>{3, 2, 1}));

  // Configured MTP settings outside the contract path read the hidden-state declaration.
  auto resolved = resolve_speculation_method(MtpSpeculation{mtp_of(2, "")}, false, mtp);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (SpeculationMethod{MtpSpeculation{mtp_of(2, "hidden_states")}}));
}

}  // namespace
}  // namespace corvane::engine::load

namespace corvane::engine::load {
namespace {

TEST(DecoderDirectory, PackageVariantFollowsTheFirstProvider) {
  TempDir dir;
  write_file(dir.path() / "manifest.json", R"({"schema_version": 1, "components": {}})");
  write_file(dir.path() / "v" / "tokenizer.json", "{}");
  // An empty file is enough, as the test resolves paths and does not load the model.
  write_file(dir.path() / "v" / "decoder.onnx", "");
  std::optional<decode::VariantSelection> seen;
  decode::set_package_opener([&](const fs::path& root) -> tl::expected<decode::OpenedPackage, std::string> {
    decode::OpenedPackage p;
    p.component_keys = {"model"};
    // `root` is captured by copy because it is a reference parameter of the outer lambda and this
    // callback runs after that lambda has returned.
    p.select_variant = [&, root](const std::string&, const decode::VariantSelection& s)
        -> tl::expected<decode::ResolvedVariantFiles, std::string> {
      seen = s;
      return decode::ResolvedVariantFiles{root / "v", root / "v" / "decoder.onnx", std::nullopt, std::nullopt,
                                          std::nullopt};
    };
    return p;
  });
  ort::SessionConfig config;
  // The descriptor is left empty, so the request name `metal` is what leads to the
  // `MlxExecutionProvider` expected below.
  config.providers.push_back(ort::ProviderSpec{ort::ProviderRequest{"metal", {}}, {}, ort::BuiltinCpu{}});
  auto r = resolve_decoder_directory(dir.path(), config);
  // Must come before the first ASSERT. A failed ASSERT leaves the test at once, and the opener
  // would stay installed with a reference to the destroyed `seen`.
  decode::set_package_opener(nullptr);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->model_file, dir.path() / "v" / "decoder.onnx");
  // Shows that the variant callback really ran, and guards the dereference that follows.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->execution_provider, "MlxExecutionProvider");

  // A plain directory is discovered as one; a failure names the step.
  TempDir plain;
  write_file(plain.path() / "tokenizer.json", "{}");
  write_file(plain.path() / "model.onnx", "");
  // No opener is installed and no provider is configured at this point, so the files are found
  // from the directory alone.
  auto model_dir = resolve_decoder_directory(plain.path(), ort::SessionConfig{});
  ASSERT_TRUE(model_dir) << model_dir.error().render();
  EXPECT_EQ(model_dir->model_file, plain.path() / "model.onnx");
  auto missing = resolve_decoder_directory(plain.path() / "absent", ort::SessionConfig{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render().rfind("Failed to resolve model directory: ", 0), 0u) << missing.error().render();
}

}  // namespace
}  // namespace corvane::engine::load
