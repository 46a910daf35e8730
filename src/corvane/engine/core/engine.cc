#include "corvane/engine/core/engine.h"

#include <fmt/format.h>

namespace corvane::engine {

struct EngineState {
  std::string load_report;
};

std::string finish_reason_text(const FinishReason& reason) {
  switch (reason.kind) {
    case FinishReason::Kind::MaxTokens: return "max_tokens";
    case FinishReason::Kind::EosToken: return "eos_token";
    case FinishReason::Kind::StopSequence: return fmt::format("stop_sequence:{}", reason.stop_index);
    case FinishReason::Kind::Length: return "length";
    case FinishReason::Kind::ToolCalls: return "tool_calls";
  }
  return "max_tokens";
}

Engine::Engine(std::unique_ptr<EngineState> state) : state_(std::move(state)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

EngineResult<Engine> Engine::load_on_owner_thread(std::string_view, EngineConfig) {
  return tl::unexpected(BoxedError::text("engine load is not available yet"));
}
EngineResult<GenerateResult> Engine::generate(GenerateOptions options) {
  GenerateRequest r{std::move(static_cast<sampling::GenerateOptions&>(options)), std::move(options.prompt)};
  return dispatch_generate(std::move(r), ToolCallPolicy{}, nullptr, nullptr);
}
EngineResult<GenerateResult> Engine::generate_stream(GenerateOptions options, const StreamCallback& callback) {
  GenerateRequest r{std::move(static_cast<sampling::GenerateOptions&>(options)), std::move(options.prompt)};
  return dispatch_generate(std::move(r), ToolCallPolicy{}, nullptr, &callback);
}
EngineResult<std::vector<uint32_t>> Engine::tokenize(std::string_view) {
  return tl::unexpected(BoxedError::text("no tokenizer available for this workflow package"));
}
EngineResult<GenerateResult> Engine::dispatch_generate(GenerateRequest, const ToolCallPolicy&, const AdmissionHook*,
                                                       const StreamCallback*) {
  return tl::unexpected(BoxedError::text("ORT decoder session is unavailable"));
}
const std::string& Engine::load_report() const { return state_->load_report; }

}  // namespace corvane::engine
