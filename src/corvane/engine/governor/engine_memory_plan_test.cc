/*
 * Runs the whole planning call on a small text-format ONNX graph with fixed capacities, so
 * budgets, decisions and events do not depend on the machine.
 */
#include "corvane/engine/governor/engine_memory_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvane/engine/governor/test_util.h"

namespace corvane::engine::governor {
namespace {

TEST(SingleModelMemoryPlan, AnalysesBudgetsAndLogs) {
  // The process id keeps concurrent test runs out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("velk_memory_plan_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto model = dir / "decoder.textproto";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // planning reads it. Its weight is 16 x 16 floats of 4 bytes, 1024 bytes.
  std::ofstream(model) << R"(ir_version: 10
graph {
  node { input: "x" input: "w" output: "y" op_type: "MatMul" }
  initializer { name: "w" data_type: 1 dims: 16 dims: 16 }
  input { name: "x" }
  output { name: "y" }
}
)";
  SingleModelMemoryInputs in;
  in.model_file = model;
  in.gpu_limit = ResourceLimit::automatic();
  in.host_limit = ResourceLimit::automatic();
  in.geometry = {64, 16, true};
  in.on_disk_weight_bytes = 1024;
  in.force_managed_weight_streaming = false;
  in.providers = CapacityProviders{unmeasured_capacity(), std::make_shared<FixedCapacity>(2048, 2048), nullptr};
  testing::EventRecorder rec;
  auto plan = plan_single_model_memory(in);
  ASSERT_TRUE(plan);
  // Host RAM 2048 at the default quarter gives a 512-byte residency ceiling.
  EXPECT_EQ(plan->strategy, MemoryStrategy::Compatibility);
  // 1024 bytes exceed the 512-byte ceiling, so paging is inferred, but an automatic limit leaves
  // the policy disabled and the final strategy is Compatibility.
  EXPECT_EQ(plan->inferred_strategy, MemoryStrategy::DynamicWeightResidency);
  EXPECT_EQ(plan->per_layer_weight_bytes, (std::vector<LayerWeightBytes>{{0, 1024}}));
  EXPECT_EQ(find_decision(*plan, "available_weight_budget_bytes")->evidence,
            "resolved_device_budget_bytes=Unknown required_device_non_weight_bytes=0 "
            "minimum_useful_weight_budget_bytes=1024");
  const auto events = rec.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(testing::field(events[0], "scope"), "single_model_ort");

  // A fraction above 1 must fail while the budget is resolved.
  in.gpu_limit = ResourceLimit::of_fraction(3.0f);
  auto bad = plan_single_model_memory(in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), GovernorError::invalid_fraction("vram", "3"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::engine::governor
