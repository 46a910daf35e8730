// A simulated decode loop on a model whose KV caches grow by one row per
// step (write one with decode_memo_model.py): the same steps with the
// decode-plan memo off, on, and on with verification, alternated over
// several rounds. Prints per mode the median step time, the time of shape
// resolution and of the node loop per step, and the memo's counters.
//
//   .venv/bin/python bench/decode_memo_model.py /tmp/decode.onnx
//   build/bench/decode_memo_bench /tmp/decode.onnx [steps] [rounds]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ostrel/session/run/run.h"
#include "ostrel/session/session_builder.h"
#include "ostrel/tracer/profile.h"

namespace {

using namespace ostrel;
using session::RtSession;

// Each mode owns a session loaded from the same bytes, so one mode's memo state and counters never
// mix with another's. The sums and step times grow only in timed rounds.
struct Mode {
  const char* name;
  bool memo;
  bool verify;
  RtSession session;
  std::vector<double> step_ms;
  // Nanosecond sums over the timed steps; the report divides them by runs and by 1e3 to give
  // microseconds per step.
  double resolve_ns = 0, loop_ns = 0, setup_ns = 0;
  uint64_t runs = 0;
};

// Exits the process on a load error, so a caller always gets a usable session.
RtSession load(const std::vector<uint8_t>& bytes) {
  auto s = session::load_session(session::SessionBuilder().model_bytes(bytes));
  if (!s) {
    fmt::print(stderr, "load failed: {}\n", s.error().message());
    std::exit(1);
  }
  return std::move(*s);
}

// A phase that has not been recorded yet counts as 0, so the difference between two snapshots also
// holds for a phase first entered between them.
double phase_ns(const std::map<std::string, tracer::PhaseEntry>& snap, const char* name) {
  auto it = snap.find(name);
  return it == snap.end() ? 0.0 : static_cast<double>(it->second.total);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VELK_EXEC_PHASE_PROFILE", "1", 1);
  if (argc < 2) {
    fmt::print(stderr, "usage: decode_memo_bench model.onnx [steps] [rounds]\n");
    return 2;
  }
  const uint64_t steps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};

  std::vector<Mode> modes;
  modes.push_back(Mode{"memo off", false, false, load(bytes), {}});
  modes.push_back(Mode{"memo on", true, false, load(bytes), {}});
  modes.push_back(Mode{"memo verify", true, true, load(bytes), {}});
  for (Mode& m : modes) {
    // The switches are set before the first run, so each session works in one mode for its whole
    // life.
    m.session.executor->switches.decode_memo = m.memo;
    m.session.executor->switches.decode_memo_verify = m.verify;
  }

  // Inputs: the hidden row and every past_* cache, at each step's length.
  const session::SessionExecutor& ex = *modes[0].session.executor;
  std::vector<std::string> names;
  // The names come from the first session's graph but serve all three modes, since they share one
  // model. Each run input must have a name, because it is dereferenced here.
  for (ir::ValueId id : ex.run_inputs) names.push_back(*ex.graph.value(id).name);
  // One constant buffer backs every cache input at every length. The longest cache needs steps * 8
  // floats, so one row of 8 is left over.
  std::vector<float> row(8, 0.25f), cache((steps + 1) * 8, 0.5f);
  // Replaces the contents of tensors with one tensor per input name, in the order of names, which
  // the run loop relies on when it pairs them by index.
  auto make_inputs = [&](uint64_t past, std::vector<session::Tensor>& tensors) {
    tensors.clear();
    for (const std::string& n : names) {
      const bool is_cache = n.rfind("past_", 0) == 0;
      std::vector<uint64_t> shape = is_cache ? std::vector<uint64_t>{1, 1, past, 8} : std::vector<uint64_t>{1, 1, 8};
      const float* data = is_cache ? cache.data() : row.data();
      // Counted in floats, and times 4 in bytes: past = 3 gives shape {1, 1, 3, 8}, 24 floats and
      // 96 bytes.
      const uint64_t len = is_cache ? past * 8 : 8;
      auto t = session::Tensor::from_host_data(ir::DataType::Float32, shape,
                                               {reinterpret_cast<const uint8_t*>(data), len * 4});
      if (!t) std::exit(1);
      tensors.push_back(std::move(*t));
    }
  };

  std::vector<session::Tensor> tensors;
  std::vector<session::RunInput> inputs;
  for (int round = 0; round < rounds; ++round) {
    // Each round starts with another mode, so that no mode always runs
    // right after the same neighbour.
    for (size_t k = 0; k < modes.size(); ++k) {
      // With three modes, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1.
      Mode& m = modes[(k + round) % modes.size()];
      // The cache length restarts at 1 for each mode and round. Outputs are not fed back; only the
      // input shapes change from step to step.
      for (uint64_t past = 1; past <= steps; ++past) {
        make_inputs(past, tensors);
        inputs.clear();
        // RunInput takes the address of the tensor, so tensors must be completely filled before
        // this loop and left alone until the run returns.
        for (size_t i = 0; i < names.size(); ++i) inputs.push_back(session::RunInput{names[i], &tensors[i]});
        // Phase totals accumulate, so a step's share is the after snapshot minus this one. Both
        // snapshots are taken outside t0 to t1 and do not add to the step time.
        const auto before = tracer::exec_phase_snapshot();
        const auto t0 = std::chrono::steady_clock::now();
        auto out = session::run_session(m.session, inputs);
        const auto t1 = std::chrono::steady_clock::now();
        if (!out) {
          fmt::print(stderr, "{}: {}\n", m.name, out.error().message());
          return 1;
        }
        const auto after = tracer::exec_phase_snapshot();
        // The first round warms kernels and buffers up.
        if (round == 0) continue;
        m.step_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        m.resolve_ns += phase_ns(after, "run_scoped.resolve_soft") - phase_ns(before, "run_scoped.resolve_soft");
        m.loop_ns += phase_ns(after, "run_scoped.plan_eager.top") - phase_ns(before, "run_scoped.plan_eager.top");
        m.setup_ns += phase_ns(after, "run_scoped.setup_total.top") - phase_ns(before, "run_scoped.setup_total.top");
        ++m.runs;
      }
    }
  }

  fmt::print("decode loop: {} values, {} nodes, {} steps per round, {} timed rounds\n", ex.value_shapes.size(),
             ex.plan.size(), steps, rounds - 1);
  const Mode& off = modes[0];
  for (Mode& m : modes) {
    std::sort(m.step_ms.begin(), m.step_ms.end());
    // With an even count this takes the upper of the two middle values: 64 steps in 4 timed rounds
    // give 256 samples, and index 128 is used.
    const double median = m.step_ms[m.step_ms.size() / 2];
    const auto& c = m.session.executor->memo_counters;
    const uint64_t eligible = c.primed + c.rebuilt + c.replayed;
    // The memo counters also cover the warm-up round, so replays are divided by rounds, while the
    // times are divided by the timed runs alone.
    fmt::print(
        "{:<12} step median {:7.3f} ms | resolve {:7.1f} us | setup {:7.1f} us | node loop {:7.1f} us | replayed "
        "{}/{} runs ({:.1f} per {}-step round) | views reused {} | nodes skipped {}\n",
        m.name, median, m.resolve_ns / m.runs / 1e3, m.setup_ns / m.runs / 1e3, m.loop_ns / m.runs / 1e3, c.replayed,
        eligible, rounds > 0 ? double(c.replayed) / rounds : 0.0, steps, c.views_reused, c.dispatch_elided);
    if (&m != &off) {
      // The loop reaches modes[0] first and sorts its samples there, so this copy is already in
      // order.
      std::vector<double> off_sorted = off.step_ms;
      const double off_median = off_sorted[off_sorted.size() / 2];
      // Every mode has the same number of timed runs, so m.runs fits both sums. A negative
      // percentage means a faster step, and a positive saving means less time than with the memo
      // off.
      fmt::print("{:<12} vs memo off: step {:+.1f}% | resolve saved {:.1f} us | node loop saved {:.1f} us per step\n", "",
                 (median / off_median - 1) * 100, (off.resolve_ns - m.resolve_ns) / m.runs / 1e3,
                 (off.loop_ns - m.loop_ns) / m.runs / 1e3);
    }
  }
  return 0;
}
