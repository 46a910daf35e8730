/*
 * Carries an executor's artifact outcome from Pending to a settled state and gates kernels on it.
 * A new readiness epoch resets the outcome, finalizing asks the provider and records its answer,
 * and binding draws a token from the handle kept by that answer. The outcome is the only state
 * carried between these calls, so an epoch has to be begun and finalized before a run can bind.
 */
#include "ostrel/session/executor/artifacts.h"

#include <fmt/format.h>

namespace ostrel::session {

std::string_view policy_name(RouteResidencyPolicy policy) {
  return policy == RouteResidencyPolicy::Enabled ? "Enabled" : "Disabled";
}

ep::EpResult<void> rollback_provider_artifacts(const ep::ExecutionProvider& provider,
                                               const ep::ArtifactRequirement& requirement) {
  try {
    return provider.rollback_provider_artifacts(requirement.executor_id, requirement.generation, requirement);
  } catch (...) {
    return ep::kernel_failed(fmt::format(
        "{} executor {} generation {} provider-artifact rollback panicked; provider cleanup must be panic-free",
        provider.name(), requirement.executor_id, requirement.generation));
  }
}

void begin_readiness_epoch(ArtifactOutcome& outcome, uint64_t epoch) {
  // With the outcome at epoch 3, a call with 2 or 3 returns here and keeps whatever was settled,
  // even a failure; a call with 4 starts over.
  if (epoch <= outcome.epoch) return;
  // The reset also drops the earlier epoch's text, retained requirement and handle, so no token
  // can be drawn from them.
  outcome = ArtifactOutcome{};
  outcome.epoch = epoch;
}

namespace {

// Replaces the whole outcome but keeps its epoch, which is saved first because the reset zeroes
// it. Handle and retained requirement end up empty.
void settle(ArtifactOutcome& outcome, ArtifactOutcome::State state, std::string text = {}) {
  const uint64_t epoch = outcome.epoch;
  outcome = ArtifactOutcome{};
  outcome.state = state;
  outcome.epoch = epoch;
  outcome.text = std::move(text);
}

std::string report_state_text(const ep::ArtifactStateReport& report) {
  if (report.state == ep::ArtifactReportState::Pending)
    return fmt::format("Pending({})", report.pending_reason ? report.pending_reason->message() : std::string());
  return std::string(ep::artifact_report_state_name(report.state));
}

}  // namespace

SessionResult<void> require_terminal_artifact_outcome(const ArtifactOutcome& outcome, std::string_view provider,
                                                      uint64_t executor) {
  using S = ArtifactOutcome::State;
  // Both pending states give the same kind of error and differ only in the text; the default case
  // covers the three complete states.
  switch (outcome.state) {
    case S::Pending:
      return fail(SessionError::ExecutionProviderArtifactsPending{
          std::string(provider), executor, outcome.epoch,
          "provider artifact finalization has not reached a terminal outcome"});
    case S::PendingWithReason:
      return fail(SessionError::ExecutionProviderArtifactsPending{std::string(provider), executor, outcome.epoch,
                                                                  outcome.text});
    case S::Failed:
      return fail(SessionError::ExecutionProviderArtifactFinalizationFailed{std::string(provider), executor,
                                                                            outcome.epoch, outcome.text});
    default:
      return {};
  }
}

SessionResult<void> finalize_provider_artifacts(ArtifactOutcome& outcome, const ep::ExecutionProvider& provider,
                                                const ProviderArtifactRequirement& requirement,
                                                const ir::Graph& graph, uint64_t plan_word0, uint64_t plan_word1) {
  using S = ArtifactOutcome::State;
  // Only a bare Pending asks the provider. PendingWithReason and Failed are kept, so repeated
  // calls return the same error until a later epoch resets the outcome.
  if (outcome.state == S::Pending) {
    auto report = provider.finalize_artifacts(requirement.provider, requirement.executor, requirement.generation,
                                              outcome.epoch, graph, plan_word0, plan_word1);
    if (!report) {
      settle(outcome, S::Failed, report.error().message());
    } else if (report->provider != requirement.provider || report->executor != requirement.executor ||
               report->generation != requirement.generation || report->epoch != outcome.epoch) {
      // Identity is checked before the reported state is looked at: a report for epoch 4 while the
      // outcome is at 5 fails, even if it says Required.
      settle(outcome, S::Failed,
             fmt::format("provider artifact report mismatch: returned provider {} executor {} generation {} epoch {}, "
                         "expected provider {} executor {} generation {} epoch {}",
                         report->provider, report->executor, report->generation, report->epoch, requirement.provider,
                         requirement.executor, requirement.generation, outcome.epoch));
    } else {
      // The policy limits which states are accepted: Disabled allows just a Disabled report,
      // Enabled allows Declined, Pending or Required. Other pairs, such as Pending under Disabled,
      // fall to the last branch and fail.
      const bool enabled = requirement.route_residency == RouteResidencyPolicy::Enabled;
      const ep::ArtifactReportState state = report->state;
      if (!enabled && state == ep::ArtifactReportState::Disabled) {
        settle(outcome, S::CompleteDisabled);
      } else if (enabled && state == ep::ArtifactReportState::Declined) {
        settle(outcome, S::CompleteDeclined);
      } else if (enabled && state == ep::ArtifactReportState::Pending) {
        settle(outcome, S::PendingWithReason, report->pending_reason ? report->pending_reason->message() : "");
      } else if (enabled && state == ep::ArtifactReportState::Required) {
        auto handle = provider.retain_exact_use_requirement(requirement.provider, requirement.executor,
                                                            requirement.generation);
        if (!handle) {
          settle(outcome, S::Failed, handle.error().message());
        } else if (!*handle) {
          // An empty handle is refused here because binding dereferences it without a check.
          settle(outcome, S::Failed,
                 fmt::format("{} reported required artifacts for executor {} generation {}, but retained no exact use "
                             "requirement",
                             provider.name(), requirement.executor, requirement.generation));
        } else {
          // Has to come before the two assignments below, since settling clears both fields.
          settle(outcome, S::CompleteRequired);
          outcome.retained = requirement;
          outcome.handle = std::move(*handle);
        }
      } else {
        settle(outcome, S::Failed,
               fmt::format("provider artifact state {} is incompatible with immutable route-residency policy {}",
                           report_state_text(*report), policy_name(requirement.route_residency)));
      }
    }
  }
  // Runs even when the provider was not asked, so an outcome settled earlier is judged again on
  // each call.
  return require_terminal_artifact_outcome(outcome, provider.name(), requirement.executor);
}

SessionResult<std::optional<uint64_t>> bind_artifact_requirement(const ArtifactOutcome& outcome,
                                                                 const ep::ExecutionProvider& provider,
                                                                 const ProviderArtifactRequirement& requirement) {
  if (auto r = require_terminal_artifact_outcome(outcome, provider.name(), requirement.executor); !r)
    return tl::unexpected(r.error());
  // Disabled and declined outcomes succeed without a token; an empty optional is not an error.
  if (outcome.state != ArtifactOutcome::State::CompleteRequired) return std::optional<uint64_t>();
  const ProviderArtifactRequirement& baked = outcome.retained;
  // Compares every field, device and route residency included, so a handle retained for one scope
  // never yields a token for another.
  if (!(baked == requirement))
    return fail_internal(fmt::format(
        "baked provider-artifact requirement names provider {} executor {} generation {}, but the active private "
        "session scope is provider {} executor {} generation {}",
        baked.provider, baked.executor, baked.generation, requirement.provider, requirement.executor,
        requirement.generation));
  // The handle is set here, because finalizing reaches CompleteRequired only with a non-null one.
  auto token = outcome.handle->use_token();
  if (!token) return fail(token.error());
  return std::optional<uint64_t>(*token);
}

}  // namespace ostrel::session
