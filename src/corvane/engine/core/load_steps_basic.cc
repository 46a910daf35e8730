// Basic load steps: the decode backend choice, a genai_config.json reader
// for the decoder's ports and end-of-sequence ids, and the KV binding.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "corvane/decode/model_files.h"
#include "corvane/metadata/document_reader.h"
#include "corvane/engine/core/load_steps.h"
#include "corvane/ort/text_model.h"
#include "corvane/text/loaded_tokenizer.h"

namespace corvane::engine {

namespace {
// Wraps a message as the error side of the result, so each step below can return it whatever its
// value type.
tl::unexpected<BoxedError> fail(std::string m) { return tl::unexpected(BoxedError::text(std::move(m))); }

// "past_key_values.%d.key" with the layer number in place of %d.
std::string layer_name(const std::string& pattern, size_t layer) {
  std::string out = pattern;
  // Replaces just the first placeholder; a pattern without one comes back unchanged, with no
  // error. "past_key_values.%d.key" with layer 3 gives "past_key_values.3.key".
  const auto at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(layer));
  return out;
}

// A missing key, a value that is not a string and a parent that is not an object all give nullopt,
// so the caller can ask for optional ports without checking first.
std::optional<std::string> text_at(const nlohmann::ordered_json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

tl::expected<void, BoxedError> resolve_decode_backend(EngineDecodeBackend requested) {
  if (requested == EngineDecodeBackend::Native)
    return fail(
        "native decoder backend was requested, but this binary was not built with native decoder support. Rebuild "
        "with the native-backend feature for the native CPU backend path (or native-cuda for the native CUDA "
        "execution provider), or run on ONNX Runtime with --backend ort, decode_backend = EngineDecodeBackend::Ort, "
        "or CORVANE_BACKEND=ort");
  return {};
}

// Two sources are read independently. The metadata document is kept whole in `info.metadata`,
// while the ports, end-of-sequence ids and context length are filled from genai_config.json alone,
// so a directory without that file returns them unset.
tl::expected<DecoderPackageInfo, BoxedError> load_decoder_package_info(const decode::ModelDirectory& dir) {
  DecoderPackageInfo info;
  if (dir.inference_metadata) {
    auto doc = metadata::load_metadata_document(*dir.inference_metadata);
    if (!doc) return fail(fmt::format("Failed to load inference metadata: {}", doc.error().message()));
    info.metadata = std::move(*doc);
  }
  if (!dir.genai_config) return info;
  auto doc = text::read_json_file(*dir.genai_config);
  if (!doc) return fail(fmt::format("Failed to load genai_config.json: {}", doc.error().message()));
  const auto& root = *doc;
  // Each missing level falls back to this one object, so an absent model.decoder means unset ports
  // instead of an error. It must outlive the references below, and the `contains` checks must come
  // first, because operator[] on a const JSON object requires the key to exist.
  const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  const auto& model = root.is_object() && root.contains("model") ? root["model"] : empty;
  const auto& decoder = model.is_object() && model.contains("decoder") ? model["decoder"] : empty;
  const auto& inputs = decoder.is_object() && decoder.contains("inputs") ? decoder["inputs"] : empty;
  const auto& outputs = decoder.is_object() && decoder.contains("outputs") ? decoder["outputs"] : empty;
  info.abi.token_input = text_at(inputs, "input_ids");
  info.abi.attention_mask_input = text_at(inputs, "attention_mask");
  info.abi.position_ids_input = text_at(inputs, "position_ids");
  info.abi.logits_output = text_at(outputs, "logits");
  const auto past_key = text_at(inputs, "past_key_names");
  const auto past_value = text_at(inputs, "past_value_names");
  const auto present_key = text_at(outputs, "present_key_names");
  const auto present_value = text_at(outputs, "present_value_names");
  uint64_t layers = 0;
  // A negative, fractional or textual count does not pass the unsigned test and leaves `layers` at
  // 0, which is an error only once KV names are declared.
  if (decoder.is_object() && decoder.contains("num_hidden_layers") && decoder["num_hidden_layers"].is_number_unsigned())
    layers = decoder["num_hidden_layers"].get<uint64_t>();
  // All four patterns are needed; with a partial set both KV lists stay unset and the decoder
  // counts as having no KV ports.
  if (past_key && past_value && present_key && present_value) {
    if (layers == 0)
      return fail("genai_config.json declares KV port names but no model.decoder.num_hidden_layers");
    info.abi.kv_inputs.emplace();
    info.abi.kv_outputs.emplace();
    // Inputs and outputs are filled in step, key before value, so equal indices name matching past
    // and present ports. With two layers, index 2 is the key of layer 1 and index 3 its value.
    for (size_t l = 0; l < layers; ++l) {
      info.abi.kv_inputs->push_back(layer_name(*past_key, l));
      info.abi.kv_inputs->push_back(layer_name(*past_value, l));
      info.abi.kv_outputs->push_back(layer_name(*present_key, l));
      info.abi.kv_outputs->push_back(layer_name(*present_value, l));
    }
  }
  if (model.is_object() && model.contains("eos_token_id")) {
    const auto& eos = model["eos_token_id"];
    // Ids that are negative, not integers or above 32 bits are skipped silently. The field may be
    // one number or an array, and array order and duplicates are kept.
    auto take = [&](const nlohmann::ordered_json& v) {
      if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) info.eos_token_ids.push_back(v.get<uint32_t>());
    };
    if (eos.is_array())
      for (const auto& v : eos) take(v);
    else
      take(eos);
  }
  if (model.is_object() && model.contains("context_length") && model["context_length"].is_number_unsigned())
    info.context_length = model["context_length"].get<uint64_t>();
  return info;
}

// Being unable to share buffers is a normal result with a reason; an error comes back only when
// the graph file cannot be read or decoded.
tl::expected<KvBindingDecision, BoxedError> decide_kv_binding(const decode::ModelDirectory& dir,
                                                             const DecoderPackageInfo& info) {
  KvBindingDecision d;
  d.path.kind = decode::DecodePathKind::PastPresent;
  d.path.max_len = info.context_length;
  if (!info.abi.kv_outputs || info.abi.kv_outputs->empty()) {
    d.reason = "the decoder declares no KV outputs";
    return d;
  }
  auto bytes = decode::read_model_binary(dir.model_file);
  if (!bytes) return fail(fmt::format("Failed to read decoder graph: {}", bytes.error().message()));
  auto graph = ort::decode_model_graph(*bytes);
  if (!graph) return fail(fmt::format("Failed to read decoder graph: {}", graph.error()));
  // A present output computed by Concat is a fresh tensor every step; binding
  // it to the same buffer as the past input would fail at the first run.
  bool all_attention = true;
  for (const auto& name : *info.abi.kv_outputs) {
    auto it = graph->producers.find(name);
    // An output with no recorded producer gets an empty operator name, which counts as not being
    // GroupQueryAttention.
    const std::string op = it == graph->producers.end() ? std::string() : it->second;
    if (op == "Concat") {
      d.reason = fmt::format("present KV output '{}' is produced by Concat, so past and present cannot share one buffer",
                             name);
      return d;
    }
    // The scan goes on after a mismatch because a later Concat gives a more specific reason,
    // naming the output.
    if (op != "GroupQueryAttention") all_attention = false;
  }
  if (!all_attention) {
    d.reason = "present KV outputs are not all produced by GroupQueryAttention";
    return d;
  }
  if (!info.context_length) {
    d.reason = "no context length is declared to size shared KV buffers";
    return d;
  }
  d.path.shared_buffer = true;
  d.reason = "present KV outputs are produced by GroupQueryAttention";
  return d;
}

}  // namespace corvane::engine
