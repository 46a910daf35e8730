/*
 * Runs one DFlash proposal: it gathers the target's hidden states, builds the proposer's block
 * inputs, runs the proposer once and turns its outputs into candidate tokens. The plan supplies
 * port names and bindings, the shared embedding table supplies vocabulary and width, and the
 * projection comes from the runtime's cache or its model file. Inputs are checked before the run
 * and outputs after it, so a contract mismatch ends in an error rather than a bad proposal. With a
 * seed, candidates are redrawn from the proposer's probabilities; without one, its own tokens are
 * kept. An end token cuts the block short at the end.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/decode/host_ops.h"
#include "corvane/engine/speculative/dflash/dflash.h"
#include "corvane/engine/speculative/drivers/embedding_tables.h"
#include "corvane/engine/speculative/drivers/tensor_shares.h"
#include "corvane/engine/speculative/sampling_verification.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::engine::dflash {

namespace sc = metadata::schema;
namespace ft = failure_text;
using decode::boxed;
using ort::ElementType;
using ort::render_shape;
using ort::Shape;

namespace {

// Held unsigned so that extents can be compared with it before they are cast to the signed type
// tensor shapes use.
constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Expects one byte per flag, 0 or 1, and as many bytes as the shape has elements.
Boxed<OrtTensor> bool_tensor(std::vector<uint8_t> flags, Shape shape) {
  auto t = OrtTensor::from_raw_bytes(std::move(flags), std::move(shape), ElementType::Bool);
  if (!t) return pipeline::backend_error(t.error());
  return std::move(*t);
}

// Null when the proposer component is not found in the workflow spec; callers must handle it, and
// both do so by refusing the proposal.
const Value* proposer_input_contract(const PipelineRuntime& runtime, const DFlashPlan& plan, const std::string& port) {
  const Value* component = metadata::component(runtime.workflow->spec, plan.proposer_name);
  return component ? metadata::input_port(*component, port) : nullptr;
}

}  // namespace

// The product of rows and vocabulary may overflow, and that is treated as a plain size mismatch.
// For 4 rows over 32000 tokens, exactly 128000 values are required. This check must precede the
// loop, because the row slices below rely on it to stay inside the buffer. Zero rows with zero
// values pass.
BoxedStatus check_dflash_probability_rows(const std::vector<float>& values, uint64_t count, uint64_t rows,
                                          uint64_t vocabulary, const std::string& output) {
  uint64_t expected = 0;
  if (__builtin_mul_overflow(rows, vocabulary, &expected) || count != expected || values.size() != count)
    return boxed(fmt::format("DFlash probability output '{}' has {} elements, expected {} * {}", output, count, rows,
                             vocabulary));
  for (uint64_t r = 0; r < rows; ++r) {
    // Row r covers values r * vocabulary up to (r + 1) * vocabulary. The first faulty row ends the
    // check, and the fault's kind decides whether the message speaks of a bad value or of a bad
    // sum.
    const auto fault = speculative::distribution_fault(std::span(values).subspan(r * vocabulary, vocabulary));
    if (!fault) continue;
    if (fault->kind == speculative::DistributionFault::Kind::Value)
      return boxed(fmt::format("DFlash probability output '{}' row {} contains a negative or non-finite value",
                               output, r));
    return boxed(fmt::format(
        "DFlash probability output '{}' row {} sums to {}, expected 1; rejection sampling requires normalized "
        "proposal probabilities",
        output, r, fault->value));
  }
  return {};
}

// There are three outcomes: an error, an empty optional when the contract declares no
// probabilities, and a checked table. Declared but missing output is an error, never the empty
// case, so a caller can't mistake a broken proposer for one that offers no distribution.
Boxed<std::optional<DFlashProbabilities>> read_dflash_proposal_probabilities(
    const Value& outputs, const std::map<std::string, OrtTensor>& proposer_outputs, uint64_t vocabulary) {
  const Value& declared = outputs.field(sc::kProposalProbabilities);
  if (declared.absent()) return std::optional<DFlashProbabilities>();
  const std::string& name = declared.s;
  auto it = proposer_outputs.find(name);
  if (it == proposer_outputs.end())
    return boxed(fmt::format("DFlash proposer did not produce declared proposal probabilities '{}'", name));
  const Shape& shape = it->second.shape();
  if (shape.size() != 3 || shape[0] != 1)
    return boxed(fmt::format("DFlash proposal probabilities '{}' have shape {}; expected [1, proposal, vocabulary]",
                             name, render_shape(shape)));
  // Signs are tested before the casts below, since a negative extent would become a huge unsigned
  // count.
  if (shape[1] < 0) return boxed("negative DFlash proposal probability extent");
  if (shape[2] < 0) return boxed("negative DFlash probability vocabulary extent");
  const auto rows = static_cast<uint64_t>(shape[1]), vocab = static_cast<uint64_t>(shape[2]);
  // Candidates and probabilities must index the same vocabulary, otherwise a token id drawn from a
  // row would mean something else to the target.
  if (vocab != vocabulary)
    return boxed(fmt::format("DFlash proposal probabilities '{}' declare vocabulary {}, but shared target weights declare {}",
                             name, vocab, vocabulary));
  auto values = it->second.to_vec_f32_lossy();
  if (!values) return pipeline::backend_error(values.error());
  if (auto ok = check_dflash_probability_rows(*values, values->size(), rows, vocab, name); !ok)
    return tl::unexpected(ok.error());
  return std::optional<DFlashProbabilities>(DFlashProbabilities{rows, vocab, std::move(*values)});
}

// Copies one row out of the flat table. With a vocabulary of 5, position 2 yields values 10 to 14.
// The bounds test uses rows, so after truncation the removed positions are refused too.
Boxed<std::vector<float>> dflash_probability_row(const DFlashProbabilities& probabilities, uint64_t position) {
  if (position >= probabilities.rows)
    return boxed(fmt::format("proposal probability row {} is outside {} positions", position, probabilities.rows));
  const auto begin = probabilities.values.begin() + static_cast<std::ptrdiff_t>(position * probabilities.vocabulary);
  return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(probabilities.vocabulary));
}

// Width is the number of candidates wanted, not the block size; the block extent is fixed by the
// proposer's contract and must have room for it. The values map must already hold the target
// pass's outputs, since the conditioning is read from there. On error nothing of the partial
// proposal is returned, though the projection may stay cached in the runtime.
Boxed<DFlashProposal> propose_dflash_block(PipelineRuntime& runtime, const Values& values,
                                           const DFlashProposalRequest& request, const decode::DeviceTensorOps& ops) {
  auto resolved = admitted_dflash_plan(runtime);
  if (!resolved) return tl::unexpected(resolved.error());
  const DFlashPlan& plan = *resolved;
  const Value& contract = *plan.contract;
  const uint64_t max_width = contract.field(sc::kMaxProposalWidth).u;
  if (request.width == 0) return boxed("DFlash proposal width must be at least 1");
  if (request.width > max_width)
    return boxed(fmt::format("requested DFlash proposal width {} exceeds max_proposal_width {}", request.width, max_width));
  const bool declares_probabilities = !plan.outputs->field(sc::kProposalProbabilities).absent();
  // Checked ahead of all tensor work, so a sampling request that cannot be met costs no proposer
  // run.
  if (request.seed && !declares_probabilities)
    return boxed(fmt::format(
        "DFlash sampling requires declared proposal probabilities, but contract version {} exposes neither "
        "full-vocabulary probabilities nor a DFlash 2 selector distribution; use greedy execution or re-export the "
        "proposer",
        plan.version));

  // Conditioning: the target's hidden sources side by side on the hidden axis.
  DFlashProposal proposal;
  std::vector<OrtTensor> sources;  // on the host: aliases where they could be, copies elsewhere
  std::vector<uint64_t> widths;
  // The first source sets batch, sequence and element type, and later sources must match all
  // three. Only the hidden width may differ, because that is the axis they are joined on.
  int64_t batch = 0, sequence = 0;
  uint64_t hidden_total = 0;
  ElementType type = ElementType::Float32;
  for (const Value& ref : plan.conditioning->field(sc::kConditioningSources).items) {
    const std::string& component = ref.field(sc::kValueRefComponent).s;
    const std::string& output = ref.field(sc::kValueRefOutput).s;
    // A source names a component and an output, while the values map is keyed by workflow value
    // name. The target's output bindings translate between them, hence two lookups with separate
    // errors.
    auto bound = plan.target.outputs.find(output);
    if (bound == plan.target.outputs.end())
      return boxed(fmt::format("DFlash conditioning source {}::{} has no workflow output binding", component, output));
    auto value = values.find(bound->second);
    if (value == values.end())
      return boxed(fmt::format(
          "DFlash conditioning source {}::{} expects workflow value '{}', which the target pass did not produce",
          component, output, bound->second));
    const Shape& shape = value->second.shape();
    if (shape.size() != 3)
      return boxed(fmt::format("DFlash conditioning source {}::{} has shape {}; expected [batch, sequence, hidden]",
                               component, output, render_shape(shape)));
    if (shape[0] < 0) return boxed("negative DFlash batch extent");
    if (shape[1] < 0) return boxed("negative DFlash context extent");
    if (shape[2] < 0) return boxed("negative DFlash hidden extent");
    if (!sources.empty()) {
      if (shape[0] != batch)
        return boxed(fmt::format("DFlash conditioning source {}::{} has batch {}, expected {}", component, output,
                                 shape[0], batch));
      if (shape[1] != sequence)
        return boxed(fmt::format("DFlash conditioning source {}::{} has sequence {}, expected {}", component, output,
                                 shape[1], sequence));
      if (value->second.element_type() != type)
        return boxed(fmt::format(
            "DFlash conditioning source {}::{} has {}, expected {}; concatenate inputs must share one tensor currency",
            component, output, ort::element_type_name(value->second.element_type()), ort::element_type_name(type)));
    } else {
      batch = shape[0];
      sequence = shape[1];
      type = value->second.element_type();
    }
    if (__builtin_add_overflow(hidden_total, static_cast<uint64_t>(shape[2]), &hidden_total))
      return boxed("DFlash conditioning hidden width overflow");
    proposal.conditioning_shapes.push_back({fmt::format("{}::{}", component, output), shape});
    // Sharing first leaves the caller's value in place. If it fails, the error is carried through
    // the conditional, so both failures are reported with the same context.
    auto share = pipeline::share_or_copy_tensor(value->second);
    auto on_host = share ? ops.materialize_on_host(std::make_shared<OrtTensor>(std::move(*share)))
                         : Boxed<OrtTensor>(tl::unexpected(share.error()));
    if (!on_host)
      return tl::unexpected(on_host.error().context(
          fmt::format("bring DFlash conditioning source {}::{} onto {}", component, output, "host")));
    sources.push_back(std::move(*on_host));
    widths.push_back(static_cast<uint64_t>(shape[2]));
  }
  if (sources.empty()) return boxed("DFlash declares no target hidden conditioning sources");
  // Batch was forced equal across sources, so one test after the loop covers them all. Everything
  // from here on builds inputs with a leading extent of 1.
  if (batch != 1)
    return boxed(fmt::format(
        "shared DFlash proposal batching is not supported for batch {}; decline the shared optimization before "
        "mutation and execute each request row in isolation",
        batch));
  if (sequence == 0) return boxed("DFlash conditioning requires at least one accepted target-hidden position");
  if (hidden_total > kI64Max) return boxed("DFlash hidden width exceeds i64");
  const auto S = static_cast<uint64_t>(sequence);
  // The width is the sum over all sources. Three sources of width 1024 give a tensor of [1,
  // sequence, 3072], filled at offsets 0, 1024 and 2048 in the order the contract lists them. That
  // order decides the layout the proposer sees.
  auto conditioning = ops.allocate_zeroed_host_tensor({1, sequence, static_cast<int64_t>(hidden_total)}, type);
  if (!conditioning) return tl::unexpected(conditioning.error());
  uint64_t offset = 0;
  for (size_t k = 0; k < sources.size(); ++k) {
    // A source without hidden width adds nothing to the join.
    if (widths[k] != 0)
      if (auto placed = ops.scatter_rows(*conditioning, offset, sources[k]); !placed)
        return tl::unexpected(placed.error());
    offset += widths[k];
  }

  // Block extent: structural capacity declared by the proposer.
  const Value& block = *plan.block;
  const std::string& noise_port = block.field(sc::kNoiseEmbeddingsInput).s;
  const Value* noise_contract = proposer_input_contract(runtime, plan, noise_port);
  // Stays empty when the port has no contract, when its shape has fewer than two dimensions, or
  // when the second is not a fixed non-negative number. A symbolic extent can't be used, since the
  // block is allocated from this value.
  std::optional<uint64_t> extent;
  if (noise_contract) {
    const Value& dims = noise_contract->field(sc::kContractShape);
    if (dims.items.size() >= 2 && dims.items[1].variant == sc::kDimFixed && dims.items[1].items[0].i >= 0)
      extent = static_cast<uint64_t>(dims.items[1].items[0].i);
  }
  if (!extent)
    return boxed(fmt::format(ft::kDFlashProposerNoiseInputDeclareFixed, plan.proposer_name, noise_port));
  const uint64_t anchor_position = block.field(sc::kAnchorPosition).u;
  const uint64_t first_candidate = block.field(sc::kFirstCandidatePosition).u;
  // The last candidate must still lie inside the block. With the first candidate at position 1 and
  // width 7, the extent has to be at least 8. An overflowing sum counts as not fitting.
  uint64_t needed = 0;
  if (__builtin_add_overflow(first_candidate, request.width, &needed) || *extent < needed)
    return boxed(fmt::format("requested DFlash width {} does not fit declared block extent {} with first candidate "
                             "position {}",
                             request.width, *extent, first_candidate));
  // A layout whose anchor lies outside the block has no defined meaning.
  if (anchor_position >= *extent)
    return boxed(fmt::format("DFlash anchor position {} is outside the declared block extent {}", anchor_position,
                             *extent));

  // Noise embeddings: the anchor's row at its position, the mask token's elsewhere.
  auto table = pipeline::resident_token_embedding_table(
      runtime, pipeline::read_token_embedding_source(plan.shared_weights->field(sc::kInputEmbedding)));
  if (!table) return tl::unexpected(table.error());
  // V and H from the embedding table are the reference for every later check: token ids,
  // projection shape, and probability vocabulary.
  const uint64_t V = (*table)->vocab, H = (*table)->hidden;
  if (request.anchor < 0 || static_cast<uint64_t>(request.anchor) >= V)
    return boxed(fmt::format("DFlash anchor token {} is outside shared target vocabulary {}", request.anchor, V));
  const uint32_t mask_token = static_cast<uint32_t>(block.field(sc::kMaskTokenId).u);
  if (mask_token >= V)
    return boxed(fmt::format("DFlash mask token {} is outside shared target vocabulary {}", mask_token, V));
  if (*extent > kI64Max) return boxed("DFlash block length exceeds i64");
  if (H > kI64Max) return boxed("DFlash embedding width exceeds i64");
  // The ids are masked everywhere first and the anchor is written over its slot. With extent 4,
  // anchor position 0, anchor 42 and mask token 9 they read 42, 9, 9, 9. The write relies on the
  // anchor position check above, and the lookup on both token checks.
  std::vector<uint64_t> ids(*extent, mask_token);
  ids[anchor_position] = static_cast<uint64_t>(request.anchor);
  auto rows = ops.gather_rows(*(*table)->tensor, ids);
  if (!rows) return tl::unexpected(rows.error());
  // Gathering gives one row per id; the proposer expects a leading batch extent, so the same data
  // is viewed as [1, extent, H].
  auto noise = pipeline::reshape_view(std::move(*rows), {1, static_cast<int64_t>(*extent), static_cast<int64_t>(H)});
  if (!noise)
    return tl::unexpected(BoxedError::text(fmt::format(ft::kShapeDFlashNoiseEmbeddings, noise.error().render())));

  // Flags start at the first candidate position rather than wherever the mask token sits. With
  // extent 4 and first candidate 1 they are 0, 1, 1, 1. If the first candidate came later,
  // positions between it and the anchor would hold the mask token's embedding yet be flagged 0.
  std::vector<uint8_t> masked_flags(*extent);
  for (uint64_t i = 0; i < *extent; ++i) masked_flags[i] = i >= first_candidate ? 1 : 0;
  auto masked = bool_tensor(std::move(masked_flags), {1, static_cast<int64_t>(*extent)});
  if (!masked) return tl::unexpected(masked.error());

  // Positions cover the conditioning rows followed by the block, so their count is S plus the
  // extent.
  uint64_t context = 0;
  if (__builtin_add_overflow(S, *extent, &context) || context > kI64Max)
    return boxed("DFlash absolute position overflow");
  // Numbering runs on without a gap from the request's position, which therefore belongs to the
  // first conditioning row, not to the anchor. With position 10, three conditioning rows and
  // extent 4, the values are 10 to 16, and the block begins at 13.
  std::vector<int64_t> position_values(context);
  for (uint64_t i = 0; i < context; ++i)
    if (__builtin_add_overflow(request.position, static_cast<int64_t>(i), &position_values[i]))
      return boxed("DFlash absolute position overflow");
  auto positions = OrtTensor::from_vec_i64(std::move(position_values), {1, static_cast<int64_t>(context)});
  if (!positions) return pipeline::backend_error(positions.error());

  const std::string& mask_port = block.field(sc::kAttentionMaskInput).s;
  const Value* mask_contract = proposer_input_contract(runtime, plan, mask_port);
  // An undeclared port gets a placeholder name that matches neither branch below, so it ends in
  // the same refusal as an unsupported type and the message shows it.
  const std::string mask_dtype = mask_contract ? mask_contract->field(sc::kContractDtype).s : std::string("<undeclared>");
  // Boxed needs a starting state, so this begins as an empty error. Both accepted types overwrite
  // it, and the other branch returns.
  Boxed<OrtTensor> attention = boxed("");
  if (mask_dtype == "bool") {
    // Every context and block position is marked visible. There is no padding to hide, because the
    // batch is a single request.
    attention = bool_tensor(std::vector<uint8_t>(context, 1), {1, static_cast<int64_t>(context)});
  } else if (mask_dtype == "int64") {
    auto t = OrtTensor::from_vec_i64(std::vector<int64_t>(context, 1), {1, static_cast<int64_t>(context)});
    if (!t) return pipeline::backend_error(t.error());
    attention = std::move(*t);
  } else {
    return boxed(fmt::format(
        "DFlash attention mask port '{}' has unsupported dtype {}; metadata admission should have required bool or int64",
        mask_port, mask_dtype));
  }
  if (!attention) return tl::unexpected(attention.error());

  const Value& projection_decl = plan.shared_weights->field(sc::kOutputProjection);
  auto projection = materialize_dflash_output_projection(runtime, projection_decl);
  if (!projection) return tl::unexpected(projection.error());
  // Layout variant 0 stores the matrix as [H, V], the other as [V, H]. With a vocabulary of 32000
  // and width 4096 that is [4096, 32000] or [32000, 4096]. Comparing against the embedding catches
  // a declared layout that contradicts the stored matrix, except where V equals H and both shapes
  // look alike.
  const bool hidden_vocabulary = projection_decl.field(sc::kProjectionLayout).variant == 0;
  const Shape expected_projection = hidden_vocabulary ? Shape{static_cast<int64_t>(H), static_cast<int64_t>(V)}
                                                      : Shape{static_cast<int64_t>(V), static_cast<int64_t>(H)};
  if (projection->shape() != expected_projection)
    return boxed(fmt::format(
        "DFlash shared output projection '{}' has shape {}, but layout {} and embedding [{}, {}] require [{}, {}]",
        projection_decl.field(sc::kProjectionInitializer).s, render_shape(projection->shape()),
        hidden_vocabulary ? "hidden_vocabulary" : "vocabulary_hidden", V, H, expected_projection[0],
        expected_projection[1]));

  // The proposer's inputs: the six the block supplies, then its explicit bindings.
  const std::string& conditioning_port = plan.conditioning->field(sc::kConditioningProposerInput).s;
  const std::string& masked_port = block.field(sc::kMaskedPositionsInput).s;
  const std::string& position_port = block.field(sc::kPositionIdsInput).s;
  const std::string& projection_port = projection_decl.field(sc::kProjectionProposerInput).s;
  // Ports filled by this function. A workflow binding to one of them is skipped below, so the
  // value built here wins and no port is passed twice.
  const std::set<std::string> reserved{conditioning_port, noise_port, masked_port, position_port, mask_port,
                                       projection_port};
  std::map<std::string, OrtTensor> explicit_inputs;
  for (const auto& [port, value_name] : plan.proposer.inputs) {
    if (reserved.contains(port)) continue;
    auto value = values.find(value_name);
    if (value == values.end())
      return boxed(fmt::format(ft::kDFlashProposerInputReferencesUnavailableWorkflow, plan.proposer_name, port,
                               value_name));
    auto share = pipeline::share_or_copy_tensor(value->second);
    if (!share) return tl::unexpected(share.error());
    explicit_inputs.emplace(port, std::move(*share));
  }
  // The list holds raw pointers to locals, which must stay alive and unmoved until the run
  // returns. For the same reason the explicit inputs are all collected in their map before any
  // address is taken.
  std::vector<std::pair<std::string, const OrtTensor*>> inputs = {
      {conditioning_port, &*conditioning}, {noise_port, &*noise},       {masked_port, &*masked},
      {position_port, &*positions},        {mask_port, &*attention},    {projection_port, &*projection}};
  for (const auto& [port, tensor] : explicit_inputs) inputs.emplace_back(port, &tensor);
  auto outputs = pipeline::run_stable_onnx_component(runtime, plan.proposer_name, inputs, plan.proposer.outputs, {}, 1);
  if (!outputs) return tl::unexpected(outputs.error());
  // All returned outputs are kept, not only the candidates, because the probabilities are looked
  // up here by name as well.
  for (auto& [name, tensor] : *outputs) proposal.proposer_outputs.insert_or_assign(name, std::move(tensor));

  // Candidates.
  const std::string& candidates_port = plan.outputs->field(sc::kDFlashCandidateTokens).s;
  auto produced = proposal.proposer_outputs.find(candidates_port);
  if (produced == proposal.proposer_outputs.end())
    return boxed(fmt::format(ft::kDFlashProposerDidProduceCandidateTokens, plan.proposer_name, candidates_port));
  const Shape& cshape = produced->second.shape();
  if (cshape.size() != 2 || cshape[0] != 1)
    return boxed(fmt::format("DFlash candidate_tokens has shape {}; isolated execution requires [1, proposal]",
                             render_shape(cshape)));
  if (cshape[1] < 0) return boxed("negative DFlash proposal extent");
  // A proposer may emit more candidates than requested, as its block is of fixed size; emitting
  // fewer is an error.
  if (static_cast<uint64_t>(cshape[1]) < request.width)
    return boxed(fmt::format("DFlash proposer produced {} candidates for requested width {}", cshape[1], request.width));
  auto tokens = produced->second.to_vec_i64();
  if (!tokens) return pipeline::backend_error(tokens.error());
  // Trimmed before the range check, so ids beyond the requested width can't fail the proposal. The
  // check then covers every token that is handed on, unless sampling replaces it.
  tokens->resize(request.width);
  for (uint64_t i = 0; i < tokens->size(); ++i)
    if ((*tokens)[i] < 0 || static_cast<uint64_t>((*tokens)[i]) >= V)
      return boxed(fmt::format(
          "DFlash proposer emitted candidate token {} at position {}, outside shared target vocabulary {}",
          (*tokens)[i], i, V));
  proposal.candidates = std::move(*tokens);

  auto probabilities = read_dflash_proposal_probabilities(*plan.outputs, proposal.proposer_outputs, V);
  if (!probabilities) return tl::unexpected(probabilities.error());
  // Rows may outnumber the requested width, and the surplus stays in the table. Fewer rows would
  // leave some candidate without a distribution.
  if (*probabilities) {
    if ((*probabilities)->rows < request.width)
      return boxed(fmt::format("DFlash proposer probabilities cover {} positions, requested {}", (*probabilities)->rows,
                               request.width));
    if ((*probabilities)->vocabulary != V)
      return boxed(fmt::format("DFlash proposer probabilities use vocabulary {}, but the shared target embedding declares {}",
                               (*probabilities)->vocabulary, V));
  }
  proposal.probabilities = std::move(*probabilities);

  if (request.seed) {
    if (!proposal.probabilities) return boxed("DFlash sampling passed admission without a proposal distribution");
    // One generator serves the whole proposal, so the same seed and the same probabilities give
    // the same tokens and acceptance seed.
    auto rng = sampling::SamplerRng::from_seed(*request.seed);
    for (uint64_t i = 0; i < proposal.candidates.size(); ++i) {
      auto row = dflash_probability_row(*proposal.probabilities, i);
      if (!row) return tl::unexpected(row.error());
      auto drawn = sample_dflash_row(*row, rng.next_uniform());
      if (!drawn) return tl::unexpected(drawn.error());
      // The proposer's own token is replaced by the draw from row i. Candidate and distribution
      // must belong together, as rejection sampling compares the draw with the probabilities it
      // came from.
      proposal.candidates[i] = static_cast<int64_t>(*drawn);
    }
    // Taken from the same stream after one uniform draw per candidate. Adding, dropping or
    // reordering draws above changes this seed, and drawing comes before the end-token cut, so the
    // seed does not depend on where an end token falls.
    proposal.acceptance_seed = next_u64(rng);
  }

  // Nothing after an end token is worth verifying.
  for (uint64_t i = 0; i < proposal.candidates.size(); ++i)
    if (std::find(request.eos_ids.begin(), request.eos_ids.end(), proposal.candidates[i]) != request.eos_ids.end()) {
      // The end token itself is kept. With end token 2, candidates 5, 8, 2, 9 become 5, 8, 2. This
      // must follow sampling, because the draws may add or remove an end token.
      proposal.candidates.resize(i + 1);
      if (proposal.probabilities) {
        // Rows are cut to match the remaining candidates, 3 in that example, and the values shrink
        // with them so that size still equals rows * vocabulary. Without an end token the table
        // keeps its surplus rows.
        proposal.probabilities->rows = std::min<uint64_t>(proposal.probabilities->rows, i + 1);
        proposal.probabilities->values.resize(proposal.probabilities->rows * proposal.probabilities->vocabulary);
      }
      // Only the first end token matters, and the loop must not go on over the shortened list.
      break;
    }
  return proposal;
}

}  // namespace corvane::engine::dflash
