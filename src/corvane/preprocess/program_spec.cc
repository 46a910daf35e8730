/*
 * Turns the metadata reader's value trees into plain structs that the program compilers read. Each
 * converter looks its fields up by schema constant, copies them out and checks nothing, so a tree
 * of the wrong shape must be stopped before it gets here. The vision path builds transforms first
 * and then outputs, handing each declared tensor contract to the contract converter; the audio
 * path fills its transforms and outputs in place. Optional settings go through a small family of
 * helpers that keep "not declared" apart from a declared zero, false or empty value.
 */
#include "corvane/preprocess/program_spec.h"

#include "corvane/metadata/schema/schema_preprocessing.h"
#include "corvane/metadata/document/value.h"

namespace corvane::preprocess {

using metadata::Value;
using metadata::ValueKind;
namespace schema = metadata::schema;

namespace {

// An absent value becomes nullopt, while a declared empty string stays an engaged optional. The
// sibling helpers keep the same distinction for their own types.
std::optional<std::string> opt_string(const Value& v) {
  if (v.absent()) return std::nullopt;
  return v.s;
}
std::optional<std::uint64_t> opt_u64(const Value& v) {
  if (v.absent()) return std::nullopt;
  return v.u;
}
std::optional<double> opt_f64(const Value& v) {
  if (v.absent()) return std::nullopt;
  return v.f;
}
std::optional<bool> opt_bool(const Value& v) {
  if (v.absent()) return std::nullopt;
  return v.b;
}
// A declared but empty list gives an engaged, empty vector, not nullopt. Only the string member of
// each item is read, so the items must already be strings.
std::optional<std::vector<std::string>> opt_strings(const Value& v) {
  if (v.absent()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const Value& s : v.items) out.push_back(s.s);
  return out;
}
std::optional<std::vector<float>> opt_floats(const Value& v) {
  if (v.absent()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.items.size());
  // Items are held as doubles and narrowed here, so a value such as 0.485 is rounded to the
  // nearest float.
  for (const Value& s : v.items) out.push_back(static_cast<float>(s.f));
  return out;
}
// The number sits in a different member depending on its kind: unsigned values in u, signed ones
// in i. Reading i without looking at the kind would miss an unsigned value.
std::int64_t as_i64(const Value& v) { return v.kind == ValueKind::UInt ? static_cast<std::int64_t>(v.u) : v.i; }

// Copies one transform field by field without looking at which op it is for. A setting that the op
// does not use is therefore carried along, and one that is left out stays nullopt for the reader
// of the struct to handle.
VisionTransformSpec transform_from_value(const Value& t) {
  VisionTransformSpec s;
  s.op = t.field(schema::kOp).s;
  s.inputs = opt_strings(t.field(schema::kTransformInputs));
  s.outputs = opt_strings(t.field(schema::kTransformOutputs));
  const Value& size = t.field(schema::kTransformSize);
  if (!size.absent()) {
    // The size is a tagged value whose payload is its first item, read without a check. The tag
    // decides whether that payload is a bare number or a record with fields.
    const Value& payload = size.items[0];
    if (size.variant == schema::kSizeSquare) {
      // A square size of 224 becomes the pair (224, 224), so readers need not know which form was
      // declared.
      const auto n = static_cast<std::uint32_t>(payload.u);
      s.size = std::pair{n, n};
    } else {
      // Width goes first, as the struct expects: width 640 and height 480 give (640, 480).
      s.size = std::pair{static_cast<std::uint32_t>(payload.field(schema::kSizeWidth).u),
                         static_cast<std::uint32_t>(payload.field(schema::kSizeHeight).u)};
    }
  }
  s.mode = opt_string(t.field(schema::kTransformMode));
  s.interpolation = opt_string(t.field(schema::kInterpolation));
  s.min_pixels = opt_u64(t.field(schema::kMinPixels));
  s.max_pixels = opt_u64(t.field(schema::kMaxPixels));
  s.size_multiple = opt_u64(t.field(schema::kSizeMultiple));
  s.max_patches = opt_u64(t.field(schema::kMaxPatches));
  s.pooling_kernel_size = opt_u64(t.field(schema::kPoolingKernelSize));
  s.scale = opt_f64(t.field(schema::kTransformScale));
  s.mean = opt_floats(t.field(schema::kMean));
  s.std = opt_floats(t.field(schema::kStd));
  s.tile_size = opt_u64(t.field(schema::kTileSize));
  s.max_tiles = opt_u64(t.field(schema::kMaxTiles));
  s.include_thumbnail = opt_bool(t.field(schema::kIncludeThumbnail));
  s.thumbnail_order = opt_string(t.field(schema::kThumbnailOrder));
  s.thumbnail_interpolation = opt_string(t.field(schema::kThumbnailInterpolation));
  s.canvas_pad_value = opt_f64(t.field(schema::kCanvasPadValue));
  s.mask_patch_size = opt_u64(t.field(schema::kMaskPatchSize));
  s.patch_size = opt_u64(t.field(schema::kPatchSize));
  s.temporal_patch_size = opt_u64(t.field(schema::kTemporalPatchSize));
  s.merge_size = opt_u64(t.field(schema::kMergeSize));
  s.channel_order = opt_string(t.field(schema::kChannelOrder));
  s.temporal_order = opt_string(t.field(schema::kTemporalOrder));
  s.patch_order = opt_string(t.field(schema::kPatchOrder));
  s.coordinate_order = opt_string(t.field(schema::kCoordinateOrder));
  s.flatten = opt_bool(t.field(schema::kTransformFlatten));
  s.pad_value = opt_f64(t.field(schema::kTransformPadValue));
  s.target_length = opt_u64(t.field(schema::kTransformTargetLength));
  return s;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. The return
// after it serves values outside the enumeration. The results are string literals and must not be
// freed.
const char* batch_layout_name(BatchLayoutKind kind) {
  switch (kind) {
    case BatchLayoutKind::Shared: return "shared";
    case BatchLayoutKind::RequestAligned: return "request_aligned";
    case BatchLayoutKind::RequestExpanded: return "request_expanded";
    case BatchLayoutKind::TokenPacked: return "token_packed";
    case BatchLayoutKind::RuntimeSequenceState: return "runtime_sequence_state";
  }
  return "shared";
}

// Builds a contract from its value, keeping the order of shape entries, ownership levels and
// padding entries. Members that do not apply to the chosen dimension kind or layout keep their
// defaults.
ContractSpec contract_from_value(const Value& c) {
  ContractSpec out;
  out.dtype = c.field(schema::kContractDtype).s;
  for (const Value& d : c.field(schema::kContractShape).items) {
    ContractDim dim;
    // The variant picks which member is filled. A shape of fixed 3, symbol "n" and a third variant
    // gives Fixed with extent 3, Symbol with extent still 0, and Any with neither set.
    if (d.variant == schema::kDimFixed) {
      dim.kind = ContractDim::Kind::Fixed;
      dim.extent = as_i64(d.items[0]);
    } else if (d.variant == schema::kDimSymbol) {
      dim.kind = ContractDim::Kind::Symbol;
      dim.symbol = d.items[0].s;
    } else {
      dim.kind = ContractDim::Kind::Any;
    }
    out.shape.push_back(std::move(dim));
  }
  const Value& layout = c.field(schema::kContractBatchLayout);
  // Layouts with parameters keep them in a record in the first item, read by position: field 0 is
  // the axis, and field 1 is the factor or the list of levels. Reordering those schema fields
  // would break these reads.
  switch (layout.variant) {
    case schema::kLayoutRequestAligned:
      out.layout = BatchLayoutKind::RequestAligned;
      out.axis = layout.items[0].field(0).u;
      break;
    case schema::kLayoutRequestExpanded:
      out.layout = BatchLayoutKind::RequestExpanded;
      out.axis = layout.items[0].field(0).u;
      out.factor = layout.items[0].field(1).u;
      break;
    case schema::kLayoutTokenPacked:
      out.layout = BatchLayoutKind::TokenPacked;
      out.axis = layout.items[0].field(0).u;
      for (const Value& level : layout.items[0].field(1).items)
        out.levels.push_back({level.field(schema::kLevelOffsets).s, level.field(schema::kLevelOwner).s});
      break;
    case schema::kLayoutRuntimeSequenceState: out.layout = BatchLayoutKind::RuntimeSequenceState; break;
    // Every variant without a case of its own ends up as Shared, so a new layout needs a case here
    // as well as a name in batch_layout_name.
    default: out.layout = BatchLayoutKind::Shared; break;
  }
  for (const Value& p : c.field(schema::kContractPadding).items)
    out.padding.push_back({p.field(schema::kPaddedDimension).s, p.field(schema::kValidLengths).s});
  return out;
}

VisionProgramSpec vision_program_from_value(const Value& program) {
  VisionProgramSpec out;
  for (const Value& t : program.field(schema::kProgramTransforms).items) out.transforms.push_back(transform_from_value(t));
  for (const Value& o : program.field(schema::kProgramOutputs).items) {
    VisionOutputSpec s;
    s.name = o.field(schema::kVisionOutputName).s;
    s.source = o.field(schema::kVisionOutputSource).s;
    s.content = o.field(schema::kVisionOutputContent).s;
    s.dtype = o.field(schema::kVisionOutputDtype).s;
    s.pad_value = opt_f64(o.field(schema::kVisionOutputPadValue));
    // Unlike the other optional settings, this one collapses: leaving it out and declaring false
    // give the same result.
    s.optional = opt_bool(o.field(schema::kVisionOutputOptional)).value_or(false);
    // Converted only when declared, so an output without a contract stays distinguishable from one
    // whose contract holds defaults.
    if (!o.field(schema::kVisionOutputContract).absent()) s.contract = contract_from_value(o.field(schema::kVisionOutputContract));
    out.outputs.push_back(std::move(s));
  }
  return out;
}

AudioProgramSpec audio_program_from_value(const Value& program) {
  AudioProgramSpec out;
  for (const Value& t : program.field(schema::kProgramTransforms).items) {
    AudioTransformSpec s;
    s.op = t.field(schema::kAudioOp).s;
    s.outputs = opt_strings(t.field(schema::kAudioOutputs));
    // The guard matters because a plain cast would turn an undeclared rate into an engaged value.
    if (!t.field(schema::kSampleRate).absent()) s.sample_rate = static_cast<std::uint32_t>(t.field(schema::kSampleRate).u);
    s.mode = opt_string(t.field(schema::kAudioMode));
    s.window = opt_string(t.field(schema::kWindow));
    s.mel_scale = opt_string(t.field(schema::kMelScale));
    s.pad_value = opt_f64(t.field(schema::kAudioPadValue));
    s.target_length = opt_u64(t.field(schema::kAudioTargetLength));
    s.num_mel_bins = opt_u64(t.field(schema::kNumMelBins));
    s.n_fft = opt_u64(t.field(schema::kNFft));
    s.hop_length = opt_u64(t.field(schema::kHopLength));
    out.transforms.push_back(std::move(s));
  }
  // The braces fill the struct by position as name, source, content. All three are strings, so
  // reordering the struct's members would still compile but swap their contents.
  for (const Value& o : program.field(schema::kProgramOutputs).items)
    out.outputs.push_back({o.field(schema::kAudioOutputName).s, o.field(schema::kAudioOutputSource).s,
                           o.field(schema::kAudioOutputContent).s});
  return out;
}

}  // namespace corvane::preprocess
