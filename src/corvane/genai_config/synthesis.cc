// A single-decoder genai_config.json as an inference-metadata document: built
// as an in-memory JSON value, with a derived single-decoder workflow, and
// read back through the metadata value readers. Nothing is guessed from
// `model.type` or a model name; every fact comes from the file or the graph.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "corvane/genai_config/genai_import.h"
#include "corvane/metadata/derived/decoder_workflow.h"
#include "corvane/metadata/document/read_error.h"
#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/document/value_source.h"
#include "corvane/metadata/document/value_writer.h"

namespace corvane::genai_config {
namespace {

using Json = metadata::JsonValue;
namespace schema = metadata::schema;

// Expanding more layers than any real decoder has would only exhaust memory.
constexpr std::uint64_t kMaxExpandedLayers = 65536;

// Wraps the text as a missing-fact error. The result converts to any ImportResult, so functions
// with different value types can return it directly.
tl::unexpected<GenAiImportError> missing(std::string what) {
  return tl::unexpected(GenAiImportError::missing(std::move(what)));
}

// A 32-bit real exactly, widened; null when it has no JSON form.
Json json_real(float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); }

// An empty string counts as blank too, because the search then finds no character and returns
// npos.
bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Grouped attention is stated only when both head counts are known and 1 <= kv heads <= attention
// heads: 8 of 32 qualifies, and so does 32 of 32. With a count absent, or kv heads at 0 or above
// the attention heads, the type is multi_head_attention, yet whichever counts exist are still
// written as given.
Json attention(const GenAiDecoder& d) {
  const bool gqa = d.num_key_value_heads && d.num_attention_heads && *d.num_key_value_heads >= 1 &&
                   *d.num_key_value_heads <= *d.num_attention_heads;
  Json a;
  a["type"] = gqa ? "group_query_attention" : "multi_head_attention";
  if (d.num_key_value_heads) a["num_kv_heads"] = *d.num_key_value_heads;
  if (d.num_attention_heads) a["num_attention_heads"] = *d.num_attention_heads;
  if (d.head_size) a["head_dim"] = *d.head_size;
  if (gqa) a["key_sequence_lengths"] = Json{{"scalar_broadcast", "unit_batch"}};
  return a;
}

// Copies only the search settings that are present, so an unset option stays absent instead of
// gaining a default here. A real that is set but not finite is written as null. If nothing was
// set, the result is an empty object, which makes the caller leave out the whole generation
// section.
Json generation_defaults(const GenAiSearch& s) {
  Json d = Json::object();
  if (s.do_sample) d["do_sample"] = *s.do_sample;
  if (s.temperature) d["temperature"] = json_real(*s.temperature);
  if (s.top_k) d["top_k"] = *s.top_k;
  if (s.top_p) d["top_p"] = json_real(*s.top_p);
  if (s.repetition_penalty) d["repetition_penalty"] = json_real(*s.repetition_penalty);
  if (s.num_beams) d["num_beams"] = *s.num_beams;
  if (s.num_return_sequences) d["num_return_sequences"] = *s.num_return_sequences;
  if (s.min_length) d["min_length"] = *s.min_length;
  if (s.max_length) d["max_length"] = *s.max_length;
  if (s.length_penalty) d["length_penalty"] = json_real(*s.length_penalty);
  if (s.no_repeat_ngram_size) d["no_repeat_ngram_size"] = *s.no_repeat_ngram_size;
  if (s.diversity_penalty) d["diversity_penalty"] = json_real(*s.diversity_penalty);
  if (s.early_stopping) d["early_stopping"] = *s.early_stopping;
  return d;
}

// The KV names from the graph when it is known and all four patterns are
// declared; a failure there falls back to the expansion.
std::optional<KvFacts> kv_from_graph(const GenAiDecoder& d, const std::optional<DecoderGraphPorts>& graph) {
  const DecoderInputs& in = d.inputs;
  const DecoderOutputs& out = d.outputs;
  // The four patterns are needed together; one undeclared pattern is enough to send the caller to
  // name expansion.
  if (!graph || !in.past_key_names || !in.past_value_names || !out.present_key_names || !out.present_value_names)
    return std::nullopt;
  for (const std::string* p : {&*in.past_key_names, &*in.past_value_names, &*out.present_key_names,
                               &*out.present_value_names})
    if (blank(*p)) return std::nullopt;
  auto facts = check_kv_cache_tensors(*graph, *in.past_key_names, *in.past_value_names, *out.present_key_names,
                                      *out.present_value_names);
  // The reason for the failed check is dropped on purpose of the fallback: the import goes on with
  // expanded names instead of stopping.
  if (!facts) return std::nullopt;
  return std::move(*facts);
}

// Builds one map for inputs and outputs together, keyed by port name. Outputs are visited second,
// so a name used on both sides ends with the output's contract. Each entry is read through the
// tensor contract schema, and the first one it rejects ends the import. Without a graph the map is
// empty, which is not an error.
ImportResult<std::map<std::string, metadata::Value>> port_contracts(const std::optional<DecoderGraphPorts>& graph) {
  std::map<std::string, metadata::Value> out;
  if (!graph) return out;
  for (const auto* side : {&graph->inputs, &graph->outputs}) {
    for (const GraphPort& port : *side) {
      Json shape = Json::array();
      // A dimension without a fixed size becomes the string "Any", so dims of unknown, 8, unknown,
      // 64 give ["Any", 8, "Any", 64]. The rank is kept.
      for (const GraphDim& dim : port.dims) shape.push_back(dim.fixed ? Json(*dim.fixed) : Json("Any"));
      auto c = metadata::read_json_value(Json{{"dtype", port.element_type}, {"shape", std::move(shape)}},
                                         schema::kTensorContract);
      if (!c) return tl::unexpected(GenAiImportError::parse(std::move(c.error())));
      out[port.name] = std::move(*c);
    }
  }
  return out;
}

}  // namespace

// Works in stages: refuse composite models, collect the model, generation and token facts into
// `root`, describe the decoder's ports as an ABI, derive a workflow from that ABI, then read the
// whole document back as a typed value. Any stage may return early, so no partly built document
// reaches the caller.
ImportResult<metadata::Value> synthesize_inference_metadata(const GenAiConfig& config,
                                                            const std::optional<DecoderGraphPorts>& graph) {
  const GenAiModel& m = config.model;
  const GenAiDecoder& d = m.decoder;
  const DecoderInputs& in = d.inputs;
  const DecoderOutputs& out = d.outputs;

  // Recurrent state inputs alone do not describe a decoder this import can state. They are let
  // through only if at least one past KV name, self or cross, is declared beside them.
  const bool kv_named = in.past_key_names || in.past_value_names || in.past_names || in.cross_past_key_names ||
                        in.cross_past_value_names;
  if (m.encoder || m.embedding || m.vision || m.speech || m.joiner || !d.pipeline.empty() ||
      ((in.lstm_hidden_state || in.lstm_cell_state) && !kv_named))
    return missing(
        "composite packages require native inference_metadata with pipeline.workflow; legacy genai_config pipeline "
        "synthesis has been removed");

  // The context length wins whenever it is present, even if search.max_length is smaller; the
  // search value is only a substitute. The error below picks its field name by the same test, so
  // the two must change together.
  const std::optional<std::uint64_t> max_len = m.context_length ? m.context_length : config.search.max_length;
  // Sequence lengths travel as signed 64-bit positions; a longer one would
  // only fail at every generate.
  if (max_len && *max_len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return missing(fmt::format("{} {} in genai_config.json exceeds {}, the longest sequence a model can declare",
                               m.context_length ? "model.context_length" : "search.max_length", *max_len,
                               std::numeric_limits<std::int64_t>::max()));
  Json model;
  model["attention"] = attention(d);
  if (max_len) model["max_sequence_length"] = *max_len;
  if (m.vocab_size) model["vocab_size"] = *m.vocab_size;

  Json root;
  root["schema_version"] = nullptr;  // keeps the first place; written below
  root["model"] = std::move(model);
  if (Json defaults = generation_defaults(config.search); !defaults.empty())
    root["generation"] = Json{{"defaults", std::move(defaults)}};

  // Brings the two accepted forms, one id or a list, to a single vector. With no id configured it
  // stays empty.
  std::vector<std::int64_t> eos;
  if (m.eos_token_id) {
    if (const auto* one = std::get_if<std::int64_t>(&*m.eos_token_id))
      eos.push_back(*one);
    else
      eos = std::get<std::vector<std::int64_t>>(*m.eos_token_id);
  }
  // The ids are checked before they are counted, so an invalid id reports its own error rather
  // than the message about a missing EOS id.
  auto eos_ids = check_eos_token_ids(eos);
  if (!eos_ids) return tl::unexpected(std::move(eos_ids.error()));
  if (eos_ids->empty())
    return missing(
        "an autoregressive package must declare at least one EOS token id in genai_config.json; inference metadata "
        "does not infer numeric token facts from tokenizer assets");
  root["schema_version"] = metadata::fmt_schema_version({1, 2});

  Json special = Json::object();
  // Each id present goes through the EOS checker as a one-element list, with its key passed along,
  // so single ids and EOS ids obey the same rules. Absent ids leave no key behind.
  for (const auto& [key, id] : {std::pair{"pad_token_id", m.pad_token_id}, std::pair{"bos_token_id", m.bos_token_id},
                                std::pair{"sep_token_id", m.sep_token_id},
                                std::pair{"decoder_start_token_id", m.decoder_start_token_id},
                                std::pair{"image_token_id", m.image_token_id},
                                std::pair{"video_token_id", m.video_token_id},
                                std::pair{"vision_start_token_id", m.vision_start_token_id}}) {
    if (!id) continue;
    auto checked = check_eos_token_ids({*id}, key);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    special[key] = checked->front();
  }
  special["eos_token_id"] = *eos_ids;
  // An unknown vocabulary size is written here as an explicit null, while the model section above
  // simply omits the key.
  root["package"] = Json{{"tokenizer", Json{{"vocab_size", m.vocab_size ? Json(*m.vocab_size) : Json(nullptr)},
                                            {"special_tokens", std::move(special)}}}};

  Json abi = Json::object();
  // The name "input_ids" is assumed only when neither tokens nor embeddings are declared. A
  // decoder that declares embeddings alone gets no token input, since inventing one would name a
  // port the config never mentioned.
  if (in.input_ids)
    abi["token_input"] = *in.input_ids;
  else if (!in.inputs_embeds)
    abi["token_input"] = "input_ids";
  if (in.inputs_embeds) abi["inputs_embeds_input"] = *in.inputs_embeds;
  if (in.attention_mask) abi["attention_mask_input"] = *in.attention_mask;
  if (in.position_ids) abi["position_ids_input"] = *in.position_ids;
  abi["logits_output"] = out.logits ? *out.logits : std::string("logits");
  // Names confirmed against the graph take precedence. State pairs come only from this branch;
  // expanded names carry none.
  if (auto kv = kv_from_graph(d, graph)) {
    abi["kv_inputs"] = kv->input_names;
    abi["kv_outputs"] = kv->output_names;
    if (!kv->state_pairs.empty()) abi["state_pairs"] = std::move(kv->state_pairs);
  } else {
    // The limit must be tested before expansion, which builds names per layer: 65536 layers pass,
    // 65537 are refused. The graph branch does not need it because it does not expand by layer
    // count.
    if (d.num_hidden_layers && *d.num_hidden_layers > kMaxExpandedLayers)
      return missing(fmt::format("model.decoder.num_hidden_layers {} exceeds the {} layers an import expands",
                                 *d.num_hidden_layers, kMaxExpandedLayers));
    // Inputs and outputs are expanded independently. If one side yields no names, its key stays
    // out of the ABI and the other side is unaffected.
    if (auto names = expand_layer_kv_names(in.past_names, in.past_key_names, in.past_value_names,
                                           "past_key_values.%d.key", "past_key_values.%d.value", d.num_hidden_layers))
      abi["kv_inputs"] = std::move(*names);
    if (auto names = expand_layer_kv_names(out.present_names, out.present_key_names, out.present_value_names,
                                           "present.%d.key", "present.%d.value", d.num_hidden_layers))
      abi["kv_outputs"] = std::move(*names);
  }
  // An absent flag and an explicit false are treated alike: neither writes an aliasing entry.
  if (config.search.past_present_share_buffer.value_or(false)) abi["aliasing"] = "permitted";

  // The workflow derivation takes a typed ABI, so the JSON is read through its schema first. `abi`
  // is moved from here and must not be used afterwards.
  auto typed_abi = metadata::read_json_value(std::move(abi), schema::kDecoderAbi);
  if (!typed_abi) return tl::unexpected(GenAiImportError::parse(std::move(typed_abi.error())));

  auto contracts = port_contracts(graph);
  if (!contracts) return tl::unexpected(std::move(contracts.error()));
  metadata::GraphFacts facts{max_len, std::move(*contracts)};
  // The sequence limit and port contracts travel to the derivation in `facts`. If the config names
  // no decoder file, "model.onnx" is used. A failed derivation is reported as a missing fact, with
  // the underlying message appended.
  auto workflow = metadata::derive_decoder_workflow(*typed_abi, d.filename ? *d.filename : "model.onnx", facts);
  if (!workflow)
    return missing(fmt::format("this genai_config.json describes a decoder that cannot be stated as a workflow: {}",
                               workflow.error().message()));
  // The typed workflow is turned back into JSON so that the final read covers the complete
  // document, derived parts included.
  root["pipeline"] = Json{{"workflow", metadata::write_json_value(*workflow, schema::kWorkflow)}};

  auto metadata = schema::read_inference_metadata_value(std::move(root));
  if (!metadata) return tl::unexpected(GenAiImportError::parse(std::move(metadata.error())));
  return std::move(*metadata);
}

}  // namespace corvane::genai_config
