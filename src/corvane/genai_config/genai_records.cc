/*
 * Reads a genai_config.json into plain structs in two steps. Constexpr descriptors tell the
 * metadata reader which keys, value kinds and presence rules to accept, and the conversion
 * functions then copy the resulting Value tree into the structs by field index. Both public
 * readers use the same root descriptor and the same conversion, so they differ only in the form of
 * their input. A field's place in its descriptor array matters twice: the conversion indexes by
 * it, and a record may also be written in JSON as an array of its values in that order.
 */
#include "corvane/genai_config/genai_records.h"

#include <array>
#include <cstddef>

#include "corvane/metadata/document/descriptor.h"

namespace corvane::genai_config {
namespace {

using metadata::EnumDesc;
using metadata::EnumKind;
using metadata::FieldDesc;
using metadata::Presence;
using metadata::RecordDesc;
using metadata::TypeDesc;
using metadata::Value;
using metadata::VariantDesc;
namespace types = metadata::types;

// The value kinds of the document.
constexpr FieldDesc text(std::string_view name) { return {name, &types::kString, Presence::OptionalDefaulted}; }
// Nothing is rounded or wrapped to fit: a head_size of -1 or 6.4e1 ends the read with an error,
// even though 6.4e1 equals 64.
constexpr FieldDesc size(std::string_view name) { return {name, &types::kUsize, Presence::OptionalDefaulted}; }
// Used for token ids, where -1 is accepted; 9223372036854775808, one past the i64 maximum, is
// refused.
constexpr FieldDesc sint(std::string_view name) { return {name, &types::kI64, Presence::OptionalDefaulted}; }
// Whole numbers are taken too, so a temperature of 1 reads as 1.0, but the string "1" is refused.
constexpr FieldDesc real(std::string_view name) { return {name, &types::kF32, Presence::OptionalDefaulted}; }
constexpr FieldDesc flag(std::string_view name) { return {name, &types::kBool, Presence::OptionalDefaulted}; }
// The key may be left out, which reads as a record whose fields are all absent, but an explicit
// null is refused. The descriptor is passed on by address, so t must be a constant that lives as
// long as the field, not a temporary.
constexpr FieldDesc record(std::string_view name, const TypeDesc& t) { return {name, &t, Presence::Defaulted}; }
// A missing key and an explicit null both read as absent, unlike with record. An empty object is
// still a present section, and section_from depends on that difference.
constexpr FieldDesc section(std::string_view name, const TypeDesc& t) { return {name, &t, Presence::OptionalDefaulted}; }

// Serves the inputs and outputs of a pipeline stage, which are free lists of names there, not the
// fixed named records that the decoder itself uses.
constexpr TypeDesc kTextList = TypeDesc::list_of(types::kString);

// Records whose keys are all optional texts.
#define VELK_NAME_RECORD(ident, name, ...)                             \
  constexpr std::array ident##Fields{__VA_ARGS__};                    \
  constexpr RecordDesc ident##Record(name, ident##Fields, true);      \
  constexpr TypeDesc ident = TypeDesc::of(ident##Record);

// Each use defines three constants, the field array, the record over it and the type over that,
// because each layer refers to the one before. The order of the texts is the order in which
// names() hands them out, so a key added here needs its member at the same place in the matching
// names() call.
VELK_NAME_RECORD(kDecoderInputs, "DecoderInputs", text("input_ids"), text("inputs_embeds"), text("attention_mask"),
                 text("position_ids"), text("past_key_names"), text("past_value_names"), text("past_names"),
                 text("cross_past_key_names"), text("cross_past_value_names"), text("encoder_hidden_states"),
                 text("targets"), text("lstm_hidden_state"), text("lstm_cell_state"))
VELK_NAME_RECORD(kDecoderOutputs, "DecoderOutputs", text("logits"), text("present_key_names"),
                 text("present_value_names"), text("present_names"), text("output_cross_qk_names"))
VELK_NAME_RECORD(kEncoderInputs, "EncoderInputs", text("input_ids"), text("audio_features"), text("attention_mask"))
VELK_NAME_RECORD(kEncoderOutputs, "EncoderOutputs", text("encoder_hidden_states"), text("cross_present_key_names"),
                 text("cross_present_value_names"))
VELK_NAME_RECORD(kEmbeddingInputs, "EmbeddingInputs", text("input_ids"), text("image_features"),
                 text("audio_features"))
VELK_NAME_RECORD(kEmbeddingOutputs, "EmbeddingOutputs", text("inputs_embeds"))
VELK_NAME_RECORD(kVisionInputs, "VisionInputs", text("pixel_values"), text("image_sizes"), text("image_grid_thw"))
VELK_NAME_RECORD(kVisionOutputs, "VisionOutputs", text("image_features"))
VELK_NAME_RECORD(kSpeechInputs, "SpeechInputs", text("audio_embeds"), text("attention_mask"))
VELK_NAME_RECORD(kSpeechOutputs, "SpeechOutputs", text("audio_features"))
VELK_NAME_RECORD(kJoinerInputs, "JoinerInputs", text("encoder_outputs"), text("decoder_outputs"))
VELK_NAME_RECORD(kJoinerOutputs, "JoinerOutputs", text("logits"))
VELK_NAME_RECORD(kVad, "GenAiVad", text("filename"))
#undef VELK_NAME_RECORD

constexpr std::array kStageFields{text("filename"), FieldDesc("inputs", &kTextList, Presence::Defaulted),
                                  FieldDesc("outputs", &kTextList, Presence::Defaulted)};
// The record name is quoted in error messages, as in "expected struct PipelineStageModel", so
// renaming it changes the texts that callers see.
constexpr RecordDesc kStageRecord("PipelineStageModel", kStageFields, true);
constexpr TypeDesc kStage = TypeDesc::of(kStageRecord);
constexpr TypeDesc kStageMap = TypeDesc::map_of(kStage);
// A pipeline is an array of objects that map stage names to stages, such as [{"a": {}}, {}]. An
// array in place of an inner object is refused.
constexpr TypeDesc kStageList = TypeDesc::list_of(kStageMap);

// Indexes into kDecoderFields, which must list its fields in the same order: kDeInputs is 5
// because "inputs" is the sixth entry. A new field goes into both at the same place.
enum : std::size_t { kDeFile, kDeHeadSize, kDeHeads, kDeKvHeads, kDeLayers, kDeInputs, kDeOutputs, kDePipeline };
// The filename and the four sizes may be missing or null; inputs, outputs and pipeline may be
// missing, but null is an error for them.
constexpr std::array kDecoderFields{text("filename"),
                                    size("head_size"),
                                    size("num_attention_heads"),
                                    size("num_key_value_heads"),
                                    size("num_hidden_layers"),
                                    record("inputs", kDecoderInputs),
                                    record("outputs", kDecoderOutputs),
                                    FieldDesc("pipeline", &kStageList, Presence::Defaulted)};
constexpr RecordDesc kDecoderRecord("GenAiDecoder", kDecoderFields, true);
constexpr TypeDesc kDecoder = TypeDesc::of(kDecoderRecord);

constexpr std::array kEncoderFields{text("filename"), size("num_attention_heads"), size("num_hidden_layers"),
                                    record("inputs", kEncoderInputs), record("outputs", kEncoderOutputs)};
constexpr RecordDesc kEncoderRecord("GenAiEncoder", kEncoderFields, true);
constexpr TypeDesc kEncoder = TypeDesc::of(kEncoderRecord);

constexpr std::array kEmbeddingFields{text("filename"), record("inputs", kEmbeddingInputs),
                                      record("outputs", kEmbeddingOutputs)};
constexpr RecordDesc kEmbeddingRecord("GenAiEmbedding", kEmbeddingFields, true);
constexpr TypeDesc kEmbedding = TypeDesc::of(kEmbeddingRecord);

constexpr std::array kVisionFields{text("filename"), text("config_filename"), size("spatial_merge_size"),
                                   size("patch_size"), record("inputs", kVisionInputs),
                                   record("outputs", kVisionOutputs)};
constexpr RecordDesc kVisionRecord("GenAiVision", kVisionFields, true);
constexpr TypeDesc kVision = TypeDesc::of(kVisionRecord);

constexpr std::array kSpeechFields{text("filename"), record("inputs", kSpeechInputs), record("outputs", kSpeechOutputs)};
constexpr RecordDesc kSpeechRecord("GenAiSpeech", kSpeechFields, true);
constexpr TypeDesc kSpeech = TypeDesc::of(kSpeechRecord);

constexpr std::array kJoinerFields{text("filename"), record("inputs", kJoinerInputs), record("outputs", kJoinerOutputs)};
constexpr RecordDesc kJoinerRecord("GenAiJoiner", kJoinerFields, true);
constexpr TypeDesc kJoiner = TypeDesc::of(kJoinerRecord);

// One id, or a list of ids; the forms are tried in that order.
constexpr TypeDesc kIdList = TypeDesc::list_of(types::kI64);
// The number 2 fits the first form and [2, 32000, 2] the second, while 2.0 fits neither.
// model_from relies on these positions, as it treats variant 0 as the single id.
constexpr std::array kEosForms{VariantDesc::alternative("One", types::kI64), VariantDesc::alternative("List", kIdList)};
// When no form fits, the reader reports only that, under this name. For [2, null] the message
// therefore does not mention the null element.
constexpr EnumDesc kEosEnum("EosTokenId", EnumKind::Untagged, kEosForms);
constexpr TypeDesc kEos = TypeDesc::of(kEosEnum);

// Indexes into kModelFields, in step with it entry by entry, from kMoType at 0 to kMoVad at 17.
enum : std::size_t { kMoType, kMoContext, kMoVocab, kMoPad, kMoBos, kMoEos, kMoSep, kMoDecoderStart, kMoImage,
                     kMoVideo, kMoVisionStart, kMoDecoder, kMoEncoder, kMoEmbedding, kMoVision, kMoSpeech, kMoJoiner,
                     kMoVad };
// The decoder is the one required field and sits at index 11. Written as an array, a model thus
// needs eleven values before it, which may all be null; an empty array fails with "invalid length
// 11".
constexpr std::array kModelFields{text("type"),
                                  size("context_length"),
                                  size("vocab_size"),
                                  sint("pad_token_id"),
                                  sint("bos_token_id"),
                                  FieldDesc("eos_token_id", &kEos, Presence::OptionalDefaulted),
                                  sint("sep_token_id"),
                                  sint("decoder_start_token_id"),
                                  sint("image_token_id"),
                                  sint("video_token_id"),
                                  sint("vision_start_token_id"),
                                  FieldDesc("decoder", &kDecoder, Presence::Required),
                                  section("encoder", kEncoder),
                                  section("embedding", kEmbedding),
                                  section("vision", kVision),
                                  section("speech", kSpeech),
                                  section("joiner", kJoiner),
                                  section("vad", kVad)};
constexpr RecordDesc kModelRecord("GenAiModel", kModelFields, true);
constexpr TypeDesc kModel = TypeDesc::of(kModelRecord);

// search_from reads these by the literal indexes 0 to 13, so a key inserted in the middle shifts
// every later index there.
constexpr std::array kSearchFields{flag("past_present_share_buffer"),
                                   size("max_length"),
                                   flag("do_sample"),
                                   real("temperature"),
                                   size("top_k"),
                                   real("top_p"),
                                   real("repetition_penalty"),
                                   size("num_beams"),
                                   size("num_return_sequences"),
                                   size("min_length"),
                                   real("length_penalty"),
                                   size("no_repeat_ngram_size"),
                                   real("diversity_penalty"),
                                   flag("early_stopping")};
constexpr RecordDesc kSearchRecord("GenAiSearch", kSearchFields, true);
constexpr TypeDesc kSearch = TypeDesc::of(kSearchRecord);

// A file must have a model, while a missing search reads as one with every setting absent. A
// search of null is refused.
constexpr std::array kConfigFields{FieldDesc("model", &kModel, Presence::Required), record("search", kSearch)};
constexpr RecordDesc kConfigRecord("GenAiConfig", kConfigFields, true);
constexpr TypeDesc kConfig = TypeDesc::of(kConfigRecord);

// ---- values into records ----------------------------------------------------

OptSize opt_size(const Value& v) { return v.absent() ? OptSize() : OptSize(v.u); }
// The member read has to match the value kind in the descriptor: sint fields are read from i, size
// fields from u, real fields from f and flags from b.
OptInt opt_int(const Value& v) { return v.absent() ? OptInt() : OptInt(v.i); }
// Narrowing to float can lose range as well as precision: a top_p of 1e39 is accepted and ends up
// as infinity.
OptReal opt_real(const Value& v) { return v.absent() ? OptReal() : OptReal(static_cast<float>(v.f)); }
OptFlag opt_flag(const Value& v) { return v.absent() ? OptFlag() : OptFlag(v.b); }

// Gives an empty vector both for an empty list and for a key left out, so the two can't be told
// apart afterwards. Order and duplicates are kept.
std::vector<std::string> texts(const Value& v) {
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const Value& x : v.items) out.push_back(x.s);
  return out;
}

// Fills the optional texts of a name record in key order.
template <class... M>
void names(const Value& v, M&... members) {
  // The comma fold runs from left to right, so the first member gets field 0, the second field 1,
  // and so on. Every member is an OptText, so a call with two of them swapped still compiles and
  // silently swaps their texts.
  std::size_t k = 0;
  ((members = opt_text(v.field(k++))), ...);
}

// Expects a present decoder record, which the Required presence in kModelFields ensures. Inputs,
// outputs and pipeline are read without an absence check, since their Defaulted presence gives
// empty values for missing keys.
GenAiDecoder decoder_from(const Value& v) {
  GenAiDecoder d;
  d.filename = opt_text(v.field(kDeFile));
  d.head_size = opt_size(v.field(kDeHeadSize));
  d.num_attention_heads = opt_size(v.field(kDeHeads));
  d.num_key_value_heads = opt_size(v.field(kDeKvHeads));
  d.num_hidden_layers = opt_size(v.field(kDeLayers));
  DecoderInputs& in = d.inputs;
  // The thirteen members follow the key order of kDecoderInputs, not an order chosen here.
  names(v.field(kDeInputs), in.input_ids, in.inputs_embeds, in.attention_mask, in.position_ids, in.past_key_names,
        in.past_value_names, in.past_names, in.cross_past_key_names, in.cross_past_value_names,
        in.encoder_hidden_states, in.targets, in.lstm_hidden_state, in.lstm_cell_state);
  DecoderOutputs& out = d.outputs;
  names(v.field(kDeOutputs), out.logits, out.present_key_names, out.present_value_names, out.present_names,
        out.output_cross_qk_names);
  for (const Value& m : v.field(kDePipeline).items) {
    PipelineStageMap stages;
    // A map value keeps names and stages in two parallel lists, so keys[k] belongs to items[k].
    for (std::size_t k = 0; k < m.keys.size(); ++k) {
      const Value& s = m.items[k];
      // Assigning through operator[] makes the last stage of a repeated name win as a whole;
      // nothing of the earlier one is merged in. The literal indexes follow kStageFields:
      // filename, inputs, outputs.
      stages[m.keys[k]] = PipelineStageModel{opt_text(s.field(0)), texts(s.field(1)), texts(s.field(2))};
    }
    // An element without stages is pushed too, so pipeline positions match those in the file.
    d.pipeline.push_back(std::move(stages));
  }
  return d;
}

// T is named by the caller, as the lambda's result alone would not fix the optional's type. The
// converter runs only for a present section, so it can read fields without checking v itself.
template <class T, class F>
std::optional<T> section_from(const Value& v, F from) {
  if (v.absent()) return std::nullopt;
  return from(v);
}

GenAiModel model_from(const Value& v) {
  GenAiModel m;
  m.type = opt_text(v.field(kMoType));
  m.context_length = opt_size(v.field(kMoContext));
  m.vocab_size = opt_size(v.field(kMoVocab));
  m.pad_token_id = opt_int(v.field(kMoPad));
  m.bos_token_id = opt_int(v.field(kMoBos));
  // A missing or null id leaves the member empty, and items[0], the matched form's payload, is
  // touched only when there is one.
  if (const Value& eos = v.field(kMoEos); !eos.absent()) {
    const Value& data = eos.items[0];
    if (eos.variant == 0) {
      m.eos_token_id = EosTokenId(data.i);
    } else {
      std::vector<std::int64_t> ids;
      // An empty list is kept as an empty vector, which differs from an absent eos_token_id.
      for (const Value& x : data.items) ids.push_back(x.i);
      m.eos_token_id = EosTokenId(std::move(ids));
    }
  }
  m.sep_token_id = opt_int(v.field(kMoSep));
  m.decoder_start_token_id = opt_int(v.field(kMoDecoderStart));
  m.image_token_id = opt_int(v.field(kMoImage));
  m.video_token_id = opt_int(v.field(kMoVideo));
  m.vision_start_token_id = opt_int(v.field(kMoVisionStart));
  // Converted without section_from because a model without a decoder has already been refused by
  // the reader.
  m.decoder = decoder_from(v.field(kMoDecoder));
  m.encoder = section_from<GenAiEncoder>(v.field(kMoEncoder), [](const Value& s) {
    // The braces fill the struct in declaration order, and the literal indexes follow
    // kEncoderFields. The two name records start empty and are filled by the names() calls below,
    // from fields 3 and 4.
    GenAiEncoder e{opt_text(s.field(0)), opt_size(s.field(1)), opt_size(s.field(2)), {}, {}};
    names(s.field(3), e.inputs.input_ids, e.inputs.audio_features, e.inputs.attention_mask);
    names(s.field(4), e.outputs.encoder_hidden_states, e.outputs.cross_present_key_names,
          e.outputs.cross_present_value_names);
    return e;
  });
  m.embedding = section_from<GenAiEmbedding>(v.field(kMoEmbedding), [](const Value& s) {
    GenAiEmbedding e{opt_text(s.field(0)), {}, {}};
    names(s.field(1), e.inputs.input_ids, e.inputs.image_features, e.inputs.audio_features);
    names(s.field(2), e.outputs.inputs_embeds);
    return e;
  });
  m.vision = section_from<GenAiVision>(v.field(kMoVision), [](const Value& s) {
    // spatial_merge_size is field 2 and patch_size field 3. Both have the same type, so swapping
    // the indexes would compile and only show up as wrong values.
    GenAiVision e{opt_text(s.field(0)), opt_text(s.field(1)), opt_size(s.field(2)), opt_size(s.field(3)), {}, {}};
    names(s.field(4), e.inputs.pixel_values, e.inputs.image_sizes, e.inputs.image_grid_thw);
    names(s.field(5), e.outputs.image_features);
    return e;
  });
  m.speech = section_from<GenAiSpeech>(v.field(kMoSpeech), [](const Value& s) {
    GenAiSpeech e{opt_text(s.field(0)), {}, {}};
    names(s.field(1), e.inputs.audio_embeds, e.inputs.attention_mask);
    names(s.field(2), e.outputs.audio_features);
    return e;
  });
  m.joiner = section_from<GenAiJoiner>(v.field(kMoJoiner), [](const Value& s) {
    GenAiJoiner e{opt_text(s.field(0)), {}, {}};
    names(s.field(1), e.inputs.encoder_outputs, e.inputs.decoder_outputs);
    names(s.field(2), e.outputs.logits);
    return e;
  });
  m.vad = section_from<GenAiVad>(v.field(kMoVad), [](const Value& s) { return GenAiVad{opt_text(s.field(0))}; });
  return m;
}

// The indexes are positions in kSearchFields, for example 4 for top_k. Every setting stays
// optional, so no default values are filled in here.
GenAiSearch search_from(const Value& v) {
  GenAiSearch s;
  s.past_present_share_buffer = opt_flag(v.field(0));
  s.max_length = opt_size(v.field(1));
  s.do_sample = opt_flag(v.field(2));
  s.temperature = opt_real(v.field(3));
  s.top_k = opt_size(v.field(4));
  s.top_p = opt_real(v.field(5));
  s.repetition_penalty = opt_real(v.field(6));
  s.num_beams = opt_size(v.field(7));
  s.num_return_sequences = opt_size(v.field(8));
  s.min_length = opt_size(v.field(9));
  s.length_penalty = opt_real(v.field(10));
  s.no_repeat_ngram_size = opt_size(v.field(11));
  s.diversity_penalty = opt_real(v.field(12));
  s.early_stopping = opt_flag(v.field(13));
  return s;
}

}  // namespace

namespace {

// The JSON reader's own words: message and position, no document path.
metadata::ReadOptions reader_words() {
  metadata::ReadOptions options;
  options.track_path = false;
  return options;
}

// Shared last step of both readers: it passes a read error on as its text and otherwise converts.
// No conversion step reports an error, so every refusal comes from the reader.
tl::expected<GenAiConfig, std::string> config_from(tl::expected<Value, metadata::ReadError> v) {
  if (!v) return tl::unexpected(v.error().text());
  // Field 0 is the model and field 1 the search, as listed in kConfigFields.
  return GenAiConfig{model_from(v->field(0)), search_from(v->field(1))};
}

}  // namespace

// Uses the same descriptor and options as the text reader, so presence and type rules are the same
// for a document that is already loaded.
tl::expected<GenAiConfig, std::string> read_genai_config(const metadata::Document& doc) {
  return config_from(metadata::read_document(doc, kConfig, reader_words()));
}

tl::expected<GenAiConfig, std::string> read_genai_config_text(std::string_view text) {
  return config_from(metadata::read_json_text(text, kConfig, reader_words()));  // size-checked
}

}  // namespace corvane::genai_config
