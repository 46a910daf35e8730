/*
 * Builds the failure texts that need a choice at run time: a component without an executor gets
 * one of two texts depending on whether its contract is in a fixed list, and a failed session run
 * gets the context-length text when its error reads as a Gather index overflow.
 */
#include "corvane/decode/failure_texts.h"

#include <fmt/format.h>

#include "corvane/decode/decoder_state.h"

namespace corvane::failure_text {

std::string over_source(std::string_view context, std::string_view source) {
  return fmt::format("{}: {}", context, source);
}

bool is_runtime_contract(std::string_view contract) {
  return contract == "corvane.autoregressive-decode" || contract == "corvane.token-policy" ||
         contract == "corvane.continuous-batch" || contract == "corvane.speculative-block";
}

std::string missing_executor(std::string_view component, std::string_view contract) {
  // The format string is picked at run time, so fmt cannot check it while compiling; both texts
  // must take component, then contract.
  return fmt::format(fmt::runtime(is_runtime_contract(contract) ? kImplementedContractWithoutExecutor
                                                                : kContractWithoutExecutor),
                     component, contract);
}

std::string session_run_failure(std::string_view run_error) {
  return fmt::format(fmt::runtime(decode::is_gather_index_overflow_text(run_error) ? kModelContextLengthExceededDuringORT
                                                                                   : kORTSessionRunFailed),
                     run_error);
}

}  // namespace corvane::failure_text
