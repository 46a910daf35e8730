// Grouped image preprocessing: several requests' media items (each a list of
// encoded physical parts) run through one image program at once, with the
// ownership metadata that tells a packed encoder input which rows belong to
// which item and request. The plan is derived once from the package's
// `preprocessing.image` section; the grouped run checks the contributions
// against the authored contracts, runs the program, checks every payload's
// batch layout and synthesises the structural companions.
//
// `run_image_preprocessing` and `prepare_grouped_image_adapter` are what the
// workflow's image adapter calls.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/preprocess/image_batch.h"
#include "corvane/preprocess/program_spec.h"

namespace corvane::preprocess {

// (offsets output, owner output) per level, innermost first.
using OwnershipChain = std::vector<std::pair<std::string, std::string>>;

struct PackOwnership {
  OwnershipChain chain;
  std::set<std::string> valid_length_names;
  std::set<std::string> structural_names;
};

struct GroupedOutputPlan {
  ImageProgram image_program;
  std::optional<std::uint64_t> request_rows;
  std::optional<std::uint64_t> pad_target;
  std::string component;
  std::vector<VisionOutputSpec> outputs;
  OwnershipChain ownership_chain;
  std::set<std::string> valid_length_names;
  std::set<std::string> structural_names;
};

struct OwnershipLevelValues {
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> owner;
};

struct OwnershipLevels {
  std::vector<OwnershipLevelValues> levels;  // innermost first
  std::uint64_t top = 0;                     // requests
  std::uint64_t leaves = 0;                  // children of the innermost level
};

MediaResult<PackOwnership> build_pack_ownership(std::string_view component, const std::vector<VisionOutputSpec>& outputs);
MediaResult<std::optional<std::uint64_t>> check_request_expanded_outputs(std::string_view component,
                                                                         const std::vector<VisionOutputSpec>& outputs,
                                                                         const std::set<std::string>& structural_names);
MediaStatus check_request_rows(std::string_view component, std::string_view output, const std::vector<std::uint64_t>& counts,
                               std::uint64_t rows, std::string_view layout);
MediaResult<OwnershipLevelValues> count_parts_per_parent(const std::vector<std::uint64_t>& counts, std::string_view label);
MediaResult<OwnershipLevels> validate_ownership_levels(std::uint64_t top, std::vector<OwnershipLevelValues> levels);
MediaResult<OwnershipLevels> collect_request_items(const std::vector<std::uint64_t>& items_per_request);
MediaResult<OwnershipLevels> collect_media_items(const std::vector<std::vector<std::uint64_t>>& parts_per_item);

// A contract's shape with symbolic and unconstrained dimensions as -1.
std::vector<std::int64_t> contract_dims_as_i64(const ContractSpec& contract);

// The plan of one image adapter: refuses temporal transforms, builds the
// ownership chain, checks request-scoped outputs, remembers the pad target
// and compiles the program against the pixels contract's shape.
MediaResult<GroupedOutputPlan> prepare_grouped_image_adapter(std::string_view component,
                                                             const std::vector<std::int64_t>& pixel_dims,
                                                             const VisionProgramSpec& section);

// requests -> items -> encoded physical parts (borrowed for the call).
using GroupedRequests = std::vector<std::vector<std::vector<std::span<const std::uint8_t>>>>;

struct GroupedOutputs {
  MediaOutputBundle bundle;  // tensors: the declared outputs in declaration order
  std::optional<OwnershipLevels> ownership;
};

MediaResult<GroupedOutputs> validate_grouped_output_contracts(const GroupedOutputPlan& plan,
                                                              const GroupedRequests& requests,
                                                              std::uint64_t request_count);

// The image adapter's media step for one encoded item: the section's pixels
// output must declare a contract; the plan is prepared and run over one
// request holding that one item.
MediaResult<GroupedOutputs> run_image_preprocessing(std::string_view component, const VisionProgramSpec& section,
                                                    std::span<const std::uint8_t> encoded);

}  // namespace corvane::preprocess
