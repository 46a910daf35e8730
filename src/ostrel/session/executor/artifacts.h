// Provider artifacts: the executor's side of the contract that keeps a
// provider's per-executor resources (compiled programs, route residency)
// consistent with its kernels. Every report is tied to one provider,
// executor, generation and readiness epoch; kernels run only while the
// outcome is complete for the current epoch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ir/graph.h"
#include "ostrel/session/session_error.h"

namespace ostrel::session {

enum class RouteResidencyPolicy : uint8_t { Disabled = 0, Enabled = 1 };
std::string_view policy_name(RouteResidencyPolicy policy);

// The executor's artifact scope; fixed for its life.
struct ProviderArtifactRequirement {
  uint64_t provider = 0;
  ir::DeviceId device{};
  RouteResidencyPolicy route_residency = RouteResidencyPolicy::Disabled;
  uint64_t executor = 0;
  uint64_t generation = 0;
  bool operator==(const ProviderArtifactRequirement&) const = default;
};

struct ArtifactOutcome {
  enum class State : uint8_t {
    CompleteDisabled = 0,
    CompleteDeclined = 1,
    CompleteRequired = 2,
    Pending = 3,
    PendingWithReason = 4,
    Failed = 5,
  };
  State state = State::Pending;
  uint64_t epoch = 0;
  // The pending reason or the failure message.
  std::string text;
  // CompleteRequired: the requirement it was retained for, and the handle.
  ProviderArtifactRequirement retained;
  std::shared_ptr<ep::ExactUseRequirement> handle;

  bool complete() const { return static_cast<uint8_t>(state) <= 2; }
};

// Asks the provider to roll back the executor's artifacts. A provider that
// throws (a broken invariant in its cleanup) is reported as a failed
// rollback: this runs in destructors and teardown, where unwinding would end
// the process.
ep::EpResult<void> rollback_provider_artifacts(const ep::ExecutionProvider& provider,
                                               const ep::ArtifactRequirement& requirement);

// A later epoch makes the outcome Pending again; an earlier or equal one
// changes nothing.
void begin_readiness_epoch(ArtifactOutcome& outcome, uint64_t epoch);

// Asks the provider to finalise a Pending outcome, then requires a terminal one.
SessionResult<void> finalize_provider_artifacts(ArtifactOutcome& outcome, const ep::ExecutionProvider& provider,
                                                const ProviderArtifactRequirement& requirement,
                                                const ir::Graph& graph, uint64_t plan_word0, uint64_t plan_word1);

// Fails unless the outcome is complete: no kernel may start otherwise.
SessionResult<void> require_terminal_artifact_outcome(const ArtifactOutcome& outcome, std::string_view provider,
                                                      uint64_t executor);

// For a CompleteRequired outcome, the exact-use token of this run.
SessionResult<std::optional<uint64_t>> bind_artifact_requirement(const ArtifactOutcome& outcome,
                                                                 const ep::ExecutionProvider& provider,
                                                                 const ProviderArtifactRequirement& requirement);

}  // namespace ostrel::session
