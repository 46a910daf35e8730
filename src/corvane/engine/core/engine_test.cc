#include "corvane/engine/core/engine.h"

#include <gtest/gtest.h>

namespace corvane::engine {
namespace {

TEST(FinishReasonText, EveryVariant) {
  FinishReason stop{FinishReason::Kind::StopSequence, 2, "x"};
  EXPECT_EQ(finish_reason_text(stop), "stop_sequence:2");
  EXPECT_EQ(finish_reason_text({FinishReason::Kind::MaxTokens, 0, {}}), "max_tokens");
  EXPECT_EQ(finish_reason_text({FinishReason::Kind::EosToken, 0, {}}), "eos_token");
  EXPECT_EQ(finish_reason_text({FinishReason::Kind::Length, 0, {}}), "length");
  EXPECT_EQ(finish_reason_text({FinishReason::Kind::ToolCalls, 0, {}}), "tool_calls");
}

}  // namespace
}  // namespace corvane::engine
