// The media preprocessing adapters: one encoded item (an image file, a WAV
// file) becomes the tensors the package's preprocessing program declares,
// each bound to the workflow value its invocation names. Encoded video is
// refused: container decoding is not part of the engine.
#include <algorithm>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "corvane/decode/failure_texts.h"
#include "corvane/engine/adapters/adapter_texts.h"
#include "corvane/engine/adapters/adapters.h"
#include "corvane/metadata/schema/schema_preprocessing.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/preprocess/audio.h"
#include "corvane/preprocess/grouped.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
namespace at = adapter_text;
namespace ft = failure_text;
namespace pp = preprocess;
using metadata::Value;
using metadata::ValueKind;

namespace {

// Ties one medium to its metadata section and its failure texts, so that the shared helpers below
// take a MediaKind instead of branching on the medium.
struct MediaKind {
  const char* name;  // "image", "audio", "video"
  uint32_t section;  // key of `preprocessing`
  // Used when the invocation binds a port that the program produced nothing for. This text and the
  // next are both formatted with the component first and the port second.
  std::string_view missing_output;
  // Used when the program did produce the bound port, but the component's declaration lists no
  // such output.
  std::string_view undeclared_output;
};
constexpr MediaKind kImage{"image", sc::kPreprocessImage, ft::kImagePreprocessingAdapterDidProduceDeclared,
                           ft::kWorkflowImagePreprocessingAdapterDeclaredOutput};
constexpr MediaKind kAudio{"audio", sc::kPreprocessAudio, ft::kAudioPreprocessingAdapterDidProduceDeclared,
                           ft::kWorkflowAudioPreprocessingAdapterDeclaredOutput};
// Carries no output texts because the video adapter stops before bind_media_outputs, which is
// where they are read.
constexpr MediaKind kVideo{"video", sc::kPreprocessVideo, {}, {}};


// A preprocessing failure with each of its causes, unchanged.
BoxedError boxed_media(const pp::MediaError& e) {
  // Recurses down the cause chain, so an error with two nested causes becomes three nested
  // BoxedErrors, with the outermost message still on top.
  BoxedError out = BoxedError::text(e.message());
  if (e.cause) out.cause = std::make_shared<const BoxedError>(boxed_media(*e.cause));
  return out;
}

// The package's `preprocessing.{kind}` section, or nullptr.
const Value* media_section(const PipelineRuntime& rt, const MediaKind& kind) {
  // Each kind test guards the field lookup after it. A package without the section, or with
  // something other than a record there, yields nullptr, which validate_encoded_input turns into
  // an error.
  if (rt.metadata.kind != ValueKind::Record) return nullptr;
  const Value& p = rt.metadata.field(sc::kPreprocessingKey);
  if (p.kind != ValueKind::Record) return nullptr;
  const Value& s = p.field(kind.section);
  return s.kind == ValueKind::Record ? &s : nullptr;
}

// Both members are borrowed: `section` points into the runtime's metadata and `bytes` views
// storage owned elsewhere. Preprocessing must therefore consume the bytes before
// bind_media_outputs starts replacing entries in `values`.
struct EncodedInput {
  const Value* section = nullptr;
  std::span<const uint8_t> bytes;
};

// The checks every media adapter makes of its section and its one input.
Boxed<EncodedInput> validate_encoded_input(const PipelineRuntime& rt, const MediaKind& kind, const std::string& component,
                                           const Bindings& inputs, const Value& declaration, const Values& values,
                                           const SymbolTable& frame) {
  EncodedInput out;
  out.section = media_section(rt, kind);
  if (!out.section) return at::fail(at::kMediaRequiresMetadata, kind.name, component, kind.name);
  // The lookup takes two steps: the port name "encoded" gives the name of a workflow value, and
  // that name gives the tensor. Each step has its own failure text.
  auto bound = inputs.find("encoded");
  if (bound == inputs.end()) return at::fail(at::kMediaRequiresEncoded, kind.name, component);
  auto value = values.find(bound->second);
  if (value == values.end()) return at::fail(at::kValueUnavailable, bound->second);
  const Value* port = metadata::input_port(declaration, "encoded");
  if (!port) return at::fail(at::kMediaNoEncodedPort, kind.name, component);
  // The check works on a copy, so nothing it might write to the symbols can reach the caller's
  // frame.
  SymbolTable symbols = frame;
  if (auto ok = check_workflow_value(bound->second, value->second, *port, symbols, DynamicSymbols{}); !ok)
    return tl::unexpected(ok.error());
  const OrtTensor& t = value->second;
  // This holds whatever the declared port allows: the decoders take a flat run of bytes, so a
  // uint8 tensor of shape {1, 5000} is refused while {5000} passes.
  if (t.element_type() != ElementType::Uint8 || t.shape().size() != 1)
    return at::fail(at::kMediaEncodedType, kind.name, component);
  auto bytes = t.host_bytes();
  if (!bytes) return backend_error(bytes.error());
  out.bytes = *bytes;
  return out;
}

// Changes only the integer type and keeps the order, so {3, 224, 224} stays as it is. An empty
// list gives an empty shape.
Shape to_shape(const std::vector<uint64_t>& dims) {
  Shape out;
  for (uint64_t d : dims) out.push_back(static_cast<int64_t>(d));
  return out;
}

// The switch has no default label, so a compiler that checks enum switches can point out an
// enumerator added later.
ElementType image_element_type(pp::ImageOutputDtype d) {
  switch (d) {
    case pp::ImageOutputDtype::Fp32: return ElementType::Float32;
    case pp::ImageOutputDtype::Fp16: return ElementType::Float16;
    case pp::ImageOutputDtype::Bf16: return ElementType::BFloat16;
    case pp::ImageOutputDtype::Int64: return ElementType::Int64;
    case pp::ImageOutputDtype::Int32: return ElementType::Int32;
    case pp::ImageOutputDtype::Int8: return ElementType::Int8;
    case pp::ImageOutputDtype::Uint8: return ElementType::Uint8;
    case pp::ImageOutputDtype::Bool: return ElementType::Bool;
  }
  // Reached only if `d` holds none of the values listed above.
  return ElementType::Float32;
}

// The bytes are passed on as they are, so `t.data` must already be laid out in the element type
// that `t.dtype` names. Taking the tensor by value lets its buffer be moved instead of copied.
Boxed<OrtTensor> image_output_tensor(pp::ImageOutputTensor t) {
  auto out = OrtTensor::from_raw_bytes(std::move(t.data), to_shape(t.shape), image_element_type(t.dtype));
  if (!out) return backend_error(out.error());
  return std::move(*out);
}

// Only one of the two vectors is used: `i64` for Int64, and `f32` for whatever other element type
// the tensor reports.
Boxed<OrtTensor> audio_output_tensor(pp::AudioOutputTensor t) {
  auto out = t.element_type == pp::AudioOutputTensor::ElementType::Int64
                 ? OrtTensor::from_vec_i64(std::move(t.i64), to_shape(t.shape))
                 : OrtTensor::from_vec_f32(std::move(t.f32), to_shape(t.shape));
  if (!out) return backend_error(out.error());
  return std::move(*out);
}

// Binds the produced outputs to the invocation's output bindings, in port
// order; a produced output that no binding takes is an error.
template <typename Produced, typename Convert>
BoxedStatus bind_media_outputs(const MediaKind& kind, const std::string& component, const Bindings& outputs,
                               const Value& declaration, Values& values, const SymbolTable& frame,
                               std::vector<Produced> produced, Convert convert) {
  // Runs parallel to `produced` and marks the entries that a binding has claimed.
  std::vector<bool> taken(produced.size(), false);
  // One copy serves all the outputs, so a dimension symbol that the check of one port settles
  // would also hold for the ports after it.
  SymbolTable symbols = frame;
  for (const auto& [port, value_name] : outputs) {
    auto it = std::find_if(produced.begin(), produced.end(), [&](const Produced& p) { return p.name == port; });
    if (it == produced.end()) return at::fail(kind.missing_output, component, port);
    const Value* declared = metadata::output_port(declaration, port);
    if (!declared) return at::fail(kind.undeclared_output, component, port);
    // Marked by position, before the element is moved from. The closing loop reads names only from
    // unmarked entries, whose strings are still intact.
    taken[static_cast<size_t>(it - produced.begin())] = true;
    auto tensor = convert(std::move(*it));
    if (!tensor) return tl::unexpected(tensor.error());
    if (auto ok = check_workflow_value(value_name, *tensor, *declared, symbols, DynamicSymbols{}); !ok) return ok;
    // Replaces a value already stored under this name. Outputs are stored one at a time, so when a
    // later port fails, the earlier ones remain in `values`.
    values.insert_or_assign(value_name, std::move(*tensor));
  }
  std::vector<std::string> unbound;
  for (size_t k = 0; k < produced.size(); ++k)
    if (!taken[k]) unbound.push_back(produced[k].name);
  if (unbound.empty()) return {};
  // Sorting makes the message independent of the order of production: leftovers "b" and "a" are
  // reported as "a, b".
  std::sort(unbound.begin(), unbound.end());
  std::string names;
  for (const std::string& n : unbound) names += (names.empty() ? "" : ", ") + n;
  return at::fail(at::kMediaUnboundOutputs, kind.name, component, names);
}

}  // namespace

// Input checks come first, then the program is read from the section and run on the bytes, and its
// tensors are bound last. Of the two symbol tables only the second, `frame`, is used.
BoxedStatus run_image_preprocess_adapter(PipelineRuntime& rt, const std::string& component, const Bindings& inputs,
                                         const Bindings& outputs, const Value& declaration, Values& values,
                                         const SymbolTable&, const SymbolTable& frame) {
  auto input = validate_encoded_input(rt, kImage, component, inputs, declaration, values, frame);
  if (!input) return tl::unexpected(input.error());
  const pp::VisionProgramSpec program = pp::vision_program_from_value(*input->section);
  auto run = pp::run_image_preprocessing(component, program, input->bytes);
  if (!run) return tl::unexpected(boxed_media(run.error()));
  return bind_media_outputs(kImage, component, outputs, declaration, values, frame, std::move(run->bundle.tensors),
                            image_output_tensor);
}

// Follows the same steps as the image adapter, but the audio run takes no component name and hands
// back its list of tensors directly.
BoxedStatus run_audio_preprocess_adapter(PipelineRuntime& rt, const std::string& component, const Bindings& inputs,
                                         const Bindings& outputs, const Value& declaration, Values& values,
                                         const SymbolTable&, const SymbolTable& frame) {
  auto input = validate_encoded_input(rt, kAudio, component, inputs, declaration, values, frame);
  if (!input) return tl::unexpected(input.error());
  const pp::AudioProgramSpec program = pp::audio_program_from_value(*input->section);
  auto run = pp::run_audio_preprocessing(program, input->bytes);
  if (!run) return tl::unexpected(boxed_media(run.error()));
  return bind_media_outputs(kAudio, component, outputs, declaration, values, frame, std::move(*run),
                            audio_output_tensor);
}

// The input is validated before the refusal, so a missing section or a badly typed input is
// reported as such, and only a well-formed request gets the general refusal.
BoxedStatus run_video_preprocess_adapter(PipelineRuntime& rt, const std::string& component, const Bindings& inputs,
                                         const Bindings&, const Value& declaration, Values& values,
                                         const SymbolTable&, const SymbolTable& frame) {
  auto input = validate_encoded_input(rt, kVideo, component, inputs, declaration, values, frame);
  if (!input) return tl::unexpected(input.error());
  return decode::boxed(std::string(at::kVideoRefused));
}

}  // namespace corvane::engine::pipeline
