// Named-value image programs: the transforms form a small typed dataflow
// graph. Every value gets a kind and the structural transforms on its path;
// every output must select a value of a kind its content accepts, along the
// same structural path as the whole program, because the packer runs one
// geometry per request and only the pixel operations may differ per output.
#include <fmt/format.h>

#include <array>
#include <map>

#include "corvane/preprocess/image_program.h"
#include "corvane/preprocess/media_messages.h"

namespace corvane::preprocess {

namespace {

// What a named value holds. The type check compares these to decide which operation may read a
// value and which output may select it.
enum class Kind : std::uint8_t {
  Raster, Tiles, Patches, FlatPatches, PaddedPatches, Coordinates, PaddedCoordinates, Grid, OriginalSize,
  TransformedSize, ValidityMask,
};

// The names are indexed by the enumerator's value, so this list must keep the order and length of
// Kind.
const char* kind_name(Kind k) {
  static constexpr const char* kNames[] = {"Raster", "Tiles", "Patches", "FlatPatches", "PaddedPatches",
                                           "Coordinates", "PaddedCoordinates", "Grid", "OriginalSize",
                                           "TransformedSize", "ValidityMask"};
  return kNames[static_cast<int>(k)];
}

// Structural flags on a value's path.
enum Flag : std::uint8_t { kResize = 1, kTile = 2, kPatchify = 4, kFlatten = 8, kPad = 16 };
constexpr std::uint8_t kAllFlags = kResize | kTile | kPatchify | kFlatten | kPad;

// path is the union of the structural flags of the operations between decode and this value, with
// no record of their order or number.
struct ValueInfo {
  Kind kind;
  std::uint8_t path;
};

// Operations that leave the geometry alone, such as normalize or emit_grid_coordinates, give 0 and
// so do not change a value's path.
std::uint8_t own_flag(const std::string& op) {
  if (op == "resize") return kResize;
  if (op == "tile") return kTile;
  if (op == "patchify") return kPatchify;
  if (op == "flatten") return kFlatten;
  if (op == "pad") return kPad;
  return 0;
}

bool is_decode(const std::string& op) { return op == "decode" || op == "decode_rgb"; }

// Inputs of transform i: declared, or the previous transform's single output.
MediaResult<std::vector<std::string>> transform_inputs(const VisionTransformSpec& t, std::size_t i,
                                                       const std::vector<std::string>& previous) {
  if (t.inputs) return *t.inputs;
  // This comes before the decode case, so a decode placed after a single-output transform inherits
  // that output and is then refused for having an input, unless it declares an empty input list.
  if (previous.size() == 1) return previous;
  if (is_decode(t.op)) return std::vector<std::string>{};
  return program_error(msg::kMustDeclareInputs, i, t.op, previous.size());
}

// The kinds a one-input operation accepts and the kind it produces; nullopt
// for an operation outside the table (decode and pad are handled apart).
struct Signature {
  std::vector<Kind> accepts;
  bool same_kind = false;  // produces the input's kind
  // Ignored when same_kind is set.
  Kind produces = Kind::Raster;
};
// A new one-input operation needs a row here, and a flag in own_flag if it changes the geometry;
// without a row the type check reports it as unsupported.
std::optional<Signature> signature_of(const std::string& op) {
  if (op == "resize" || op == "convert_rgb") return Signature{{Kind::Raster}, false, Kind::Raster};
  if (op == "rescale" || op == "normalize") return Signature{{Kind::Raster, Kind::Tiles}, true, Kind::Raster};
  if (op == "tile") return Signature{{Kind::Raster}, false, Kind::Tiles};
  if (op == "patchify") return Signature{{Kind::Raster, Kind::Tiles}, false, Kind::Patches};
  if (op == "flatten") return Signature{{Kind::Patches}, false, Kind::FlatPatches};
  if (op == "emit_original_size") return Signature{{Kind::Raster}, false, Kind::OriginalSize};
  if (op == "emit_transformed_size") return Signature{{Kind::Raster, Kind::Tiles}, false, Kind::TransformedSize};
  if (op == "emit_validity_mask") return Signature{{Kind::Tiles}, false, Kind::ValidityMask};
  if (op == "emit_grid_coordinates") return Signature{{Kind::Patches, Kind::FlatPatches}, false, Kind::Grid};
  if (op == "emit_patch_coordinates") return Signature{{Kind::Patches, Kind::FlatPatches}, false, Kind::Coordinates};
  return std::nullopt;
}

}  // namespace

// Works in two passes over the transforms. Pass A and the output check prove that names, kinds,
// counts and paths are right; pass B then builds each value's list of pixel operations and indexes
// inputs and outputs without checking again. The result is keyed by value name and has an entry
// for every value, not only for those an output selects.
MediaResult<std::map<std::string, std::vector<PixelOp>>> compile_value_branches(const VisionProgramSpec& program) {
  std::map<std::string, ValueInfo> values;
  // Union of the flags of all transforms, the full structural path against which each output's own
  // path is compared.
  std::uint8_t program_flags = 0;
  bool has_pad = false;
  bool has_patchify = false;
  for (const auto& t : program.transforms) {
    has_pad = has_pad || t.op == "pad";
    has_patchify = has_patchify || t.op == "patchify";
  }

  // Pass A: type check.
  std::vector<std::string> previous;
  for (std::size_t i = 0; i < program.transforms.size(); ++i) {
    const auto& t = program.transforms[i];
    auto inputs = transform_inputs(t, i, previous);
    if (!inputs) return tl::unexpected(inputs.error());
    // The pointers stay valid because map nodes do not move, and this transform's outputs are
    // added only after the inputs have been used.
    std::vector<const ValueInfo*> in;
    for (const auto& name : *inputs) {
      auto it = values.find(name);
      // The map holds only outputs of earlier transforms, so a reference to a later value or to
      // the transform's own output fails here, and the graph cannot contain a cycle.
      if (it == values.end()) return program_error(msg::kUnknownInput, i, t.op, name);
      in.push_back(&it->second);
    }
    std::vector<ValueInfo> produced;
    const std::uint8_t flag = own_flag(t.op);
    if (is_decode(t.op)) {
      if (!in.empty()) return program_error(msg::kNoInputsAllowed, i, t.op);
      produced.push_back({Kind::Raster, 0});
    } else if (t.op == "pad") {
      if (in.empty()) return program_error(msg::kPadNoInputs, i);
      // Pad is the one operation with several inputs. It yields one output per input in the same
      // order, so patches and coordinates padded together keep their positions.
      for (const ValueInfo* v : in) {
        if (v->kind == Kind::Patches || v->kind == Kind::FlatPatches)
          produced.push_back({Kind::PaddedPatches, static_cast<std::uint8_t>(v->path | kPad)});
        else if (v->kind == Kind::Coordinates)
          produced.push_back({Kind::PaddedCoordinates, static_cast<std::uint8_t>(v->path | kPad)});
        else
          return program_error(msg::kPadBadInput, i, kind_name(v->kind));
      }
    } else if (auto sig = signature_of(t.op)) {
      if (in.size() != 1) return program_error(msg::kExpectsOneInput, i, t.op, in.size());
      bool ok = false;
      for (Kind k : sig->accepts) ok = ok || k == in[0]->kind;
      if (!ok) return program_error(msg::kIncompatibleInput, i, t.op, kind_name(in[0]->kind));
      // The flag is added to the input's path: a raster that was resized and then tiled carries 1
      // | 2 = 3. With same_kind, normalising Tiles gives Tiles again.
      produced.push_back({sig->same_kind ? in[0]->kind : sig->produces, static_cast<std::uint8_t>(in[0]->path | flag)});
    } else {
      return program_error(msg::kUnsupportedAt, t.op, i);
    }
    program_flags |= flag;
    if (!t.outputs) return program_error(msg::kMustDeclareOutputs, i, t.op);
    if (t.outputs->size() != produced.size())
      return program_error(msg::kOutputCount, i, t.op, t.outputs->size(), produced.size(), i);
    for (std::size_t k = 0; k < produced.size(); ++k) {
      const std::string& name = (*t.outputs)[k];
      if (name.empty()) return program_error(msg::kEmptyOutputName, i);
      // Each name is defined once, so a name found in pass B means the same value it meant here.
      if (values.count(name)) return program_error(msg::kRedefines, i, t.op, name);
      values.emplace(name, produced[k]);
    }
    previous = *t.outputs;
  }

  // Output check.
  for (const auto& o : program.outputs) {
    if (!o.source) return program_error(msg::kMustDeclareSource, o.name);
    auto it = values.find(*o.source);
    if (it == values.end()) return program_error(msg::kUnknownSource, o.name, *o.source);
    const Kind k = it->second.kind;
    bool ok = false;
    std::uint8_t flags = 0;
    if (o.content == "pixels") {
      // Pixels must come from the last geometric stage the program has: padded patches if it pads
      // anywhere, otherwise patches if it patchifies, otherwise the raster or tiles.
      if (has_pad) ok = k == Kind::PaddedPatches;
      else if (has_patchify) ok = k == Kind::Patches || k == Kind::FlatPatches;
      else ok = k == Kind::Raster || k == Kind::Tiles;
      flags = kAllFlags;
    } else if (o.content == "original_size") {
      // flags stays 0 here, so the original size may be taken from a path with any structure.
      ok = k == Kind::OriginalSize;
    } else if (o.content == "transformed_size") {
      ok = k == Kind::TransformedSize;
      // Only the steps that can shape this value are compared; patchify, flatten and pad elsewhere
      // in the program do not count against it.
      flags = kResize | kTile;
    } else if (o.content == "validity_mask") {
      ok = k == Kind::ValidityMask;
      flags = kResize | kTile;
    } else if (o.content == "grid_dimensions") {
      ok = k == Kind::Grid;
      flags = kResize | kTile | kPatchify;
    } else if (o.content == "patch_coordinates") {
      ok = has_pad ? k == Kind::PaddedCoordinates : k == Kind::Coordinates;
      flags = kResize | kTile | kPatchify;
    }
    // An unrecognised content leaves ok false, so it is refused here as well.
    if (!ok) return program_error(msg::kSourceCarries, o.name, o.content, *o.source, kind_name(k));
    // In a program with resize, tile and patchify the flags are 1 | 2 | 4 = 7. Pixels patchified
    // straight from the resized raster have path 5, so they are refused although their kind is
    // accepted.
    if ((it->second.path & flags) != (program_flags & flags)) return program_error(msg::kStructuralBranch, o.name, *o.source);
  }

  // Pass B: pixel-op branches.
  std::map<std::string, std::vector<PixelOp>> branches;
  // Starting again from an empty list makes undeclared inputs resolve exactly as they did in pass
  // A.
  previous.clear();
  for (std::size_t i = 0; i < program.transforms.size(); ++i) {
    const auto& t = program.transforms[i];
    auto inputs = transform_inputs(t, i, previous);
    if (!inputs) return tl::unexpected(inputs.error());
    std::vector<std::vector<PixelOp>> produced;
    if (is_decode(t.op)) {
      produced.emplace_back();
    } else if (t.op == "pad") {
      // Each padded output keeps the operations of the input at the same position.
      for (const auto& name : *inputs) produced.push_back(branches[name]);
    } else {
      // The list is copied, so two values derived from one input can each add operations without
      // affecting the other. Operations other than normalize and rescale pass it on unchanged.
      std::vector<PixelOp> branch = branches[(*inputs)[0]];
      if (t.op == "normalize") {
        auto op = normalize_op(t);
        if (!op) return tl::unexpected(op.error());
        branch.push_back(*op);
      } else if (t.op == "rescale") {
        if (!t.scale) return program_error(std::string(msg::kRescaleNeedsScale));
        // Rescale becomes a multiplication by the scale, narrowed to float. It is appended, so the
        // list keeps the order in which the transforms apply.
        PixelOp m;
        m.kind = PixelOp::Kind::Multiply;
        m.value = static_cast<float>(*t.scale);
        branch.push_back(m);
      }
      produced.push_back(std::move(branch));
    }
    // Pass A matched the number of declared outputs to the number produced, so this index stays in
    // range.
    for (std::size_t k = 0; k < produced.size(); ++k) branches[(*t.outputs)[k]] = std::move(produced[k]);
    previous = *t.outputs;
  }
  return branches;
}

}  // namespace corvane::preprocess
