// The root of the inference-metadata document, `InferenceMetadata`, and the
// one entry that reads a whole document into it.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "corvane/metadata/document/descriptor.h"
#include "corvane/metadata/document/read_error.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_adapters.h"
#include "corvane/metadata/schema/schema_model.h"
#include "corvane/metadata/schema/schema_preprocessing.h"
#include "corvane/metadata/schema/schema_profiles.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/document/value_source.h"

namespace corvane::metadata::schema {

// Every key may be absent; a JSON array may stop anywhere.
enum InferenceMetadataKey { kSchemaVersionKey, kModelKey, kQuantizationKey, kPipelineKey, kAdaptersKey,
                            kHardwareRequirementsKey, kPreprocessingKey, kPackageKey, kGenerationKey, kProfilesKey,
                            kSpeculativeKey };
inline constexpr FieldDesc kInferenceMetadataFields[] = {
    {"schema_version", &kString, Presence::OptionalDefaulted},
    {"model", &kModel, Presence::OptionalDefaulted},
    {"quantization", &kQuantization, Presence::OptionalDefaulted},
    {"pipeline", &kPipeline, Presence::OptionalDefaulted},
    {"adapters", &kAdapterService, Presence::OptionalDefaulted},
    {"hardware_requirements", &kHardware, Presence::OptionalDefaulted},
    {"preprocessing", &kPreprocessing, Presence::OptionalDefaulted},
    {"package", &kPackage, Presence::OptionalDefaulted},
    {"generation", &kGeneration, Presence::OptionalDefaulted},
    {"profiles", &kTaskProfileMap, Presence::Defaulted},
    {"speculative", &kSpeculative, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kInferenceMetadataRecord{"InferenceMetadata", kInferenceMetadataFields};
inline constexpr TypeDesc kInferenceMetadata = TypeDesc::of(kInferenceMetadataRecord);

// The newest schema version this build reads, and the version of a document
// that names none.
inline constexpr SchemaVersion kNewestSchemaVersion{1, 8};
inline constexpr SchemaVersion kDefaultSchemaVersion{1, 0};

// The version text of `schema_version`: blanks around it, one optional
// leading "v", then major and an optional "." and minor, each an unsigned
// 32-bit decimal number with at most one leading "+". Nothing when the text
// is not such a version.
std::optional<SchemaVersion> parse_schema_version_text(std::string_view text);

// Reads a whole document as `InferenceMetadata` and brings its ordered sets
// into their held form.
tl::expected<Value, ReadError> read_inference_metadata(std::string_view text, bool yaml,
                                                       const ReadOptions& options = {});

// Reads a document built in memory (such as one synthesised from an imported
// configuration) as `InferenceMetadata`; the error is the reader's message
// alone.
tl::expected<Value, std::string> read_inference_metadata_value(JsonValue value);

// Brings a read `InferenceMetadata` into its held form (the sets of records
// the generic reader keeps as lists). Every source calls it after the read.
void finish_inference_metadata(Value& root);

}  // namespace corvane::metadata::schema
