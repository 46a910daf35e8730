// The flat decoder interface (`DecoderAbi`) of a workflow package, derived
// from its decoder component's port roles and the state service groups that
// carry the decoder's state. The loaded package derives it once, on first
// request, and shares it read-only afterwards.
//
//   PackageDecoderAbi abi = PackageDecoderAbi::from_document(metadata);
//   if (const DerivedDecoderAbi* d = lazy_package_entry(abi)) use(d->abi);
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

// One of the decoder's read-write aliases (with an output) in a group.
struct DecoderStateAlias {
  std::optional<std::uint64_t> layer;
  std::optional<std::uint64_t> batch_axis;  // of the aliased cell's request-aligned or -expanded layout
  std::string input;
  std::string output;
  std::optional<std::uint32_t> role;  // StatePortRole
};

// A state service group that carries the decoder's state.
struct DecoderStateGroup {
  std::string name;
  Value settings;  // the group's `StateGroupContract`
  std::vector<DecoderStateAlias> aliases;
};

struct DerivedDecoderAbi {
  Value abi;  // a `DecoderAbi` record
  // Runtime only: never written to or read from a document.
  std::vector<DecoderStateGroup> decoder_state_groups;
};

enum class ImplementedCount : std::uint8_t { None, One, More };

struct UniqueEntryLookup {
  std::optional<std::string> first_implemented;
  ImplementedCount implemented = ImplementedCount::None;
  std::optional<std::string> decoder;  // the one decoder candidate
  bool names_agree = false;            // first implemented component is the decoder
  bool autoregressive_contract = false;  // the only implemented component declares the decode contract
};

// `workflow` is a read `WorkflowSpecWire`.
UniqueEntryLookup lookup_unique_entry(const Value& workflow);
// The interface of the named component; nothing when it is not declared.
std::optional<DerivedDecoderAbi> resolve_package_entries(const Value& workflow, const std::string& component);

// The loaded package's once-derived interface.
class PackageDecoderAbi {
 public:
  explicit PackageDecoderAbi(std::optional<Value> workflow) : workflow_(std::move(workflow)) {}
  // From a read `InferenceMetadata`: its `pipeline.workflow`, when declared.
  static PackageDecoderAbi from_document(const Value& metadata);

  PackageDecoderAbi(const PackageDecoderAbi&) = delete;
  PackageDecoderAbi& operator=(const PackageDecoderAbi&) = delete;
  PackageDecoderAbi(PackageDecoderAbi&& other) noexcept : workflow_(std::move(other.workflow_)) {}

  // How many times the interface was derived (0 or 1).
  std::uint32_t derivations() const { return derivations_.load(); }

 private:
  friend const DerivedDecoderAbi* lazy_package_entry(const PackageDecoderAbi& package);

  std::optional<Value> workflow_;
  mutable std::once_flag once_;
  mutable std::optional<DerivedDecoderAbi> derived_;
  mutable std::atomic<std::uint32_t> derivations_{0};
};

// The package's interface, derived on the first call (concurrent first callers
// wait for the one derivation); nullptr without a workflow or without a
// unique decoder component.
const DerivedDecoderAbi* lazy_package_entry(const PackageDecoderAbi& package);

}  // namespace corvane::metadata
