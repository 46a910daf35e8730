// Thread budgets of the CPU worker pools, read from the environment.
#pragma once

#include <cstdint>
#include <optional>

namespace ostrel::cpu {

// Hardware threads this process may run on (its affinity mask); 1 when it
// cannot be determined. Queried at each call.
uint64_t available_parallelism();

// Physical cores among the CPUs this process may run on, from the kernel's
// CPU topology; nullopt when the topology cannot be read. Computed once.
std::optional<uint64_t> physical_core_count();

// CORVANE_CPU_DECODE_THREADS read at each call: an optional "+" and decimal
// digits fitting 64 bits (no trimming), non-zero; nullopt otherwise.
std::optional<uint64_t> decode_threads_env();

// The task pool's default budget from a base count and the physical core
// count: max(1, min(base, 8), min(cores, base)).
uint64_t fallback_task_thread_count(uint64_t base, std::optional<uint64_t> physical_cores);

// The task pool's thread budget, counting the dispatching thread:
// CORVANE_CPU_TASK_THREADS when it is a non-zero unsigned number (white space
// around it ignored), otherwise the fallback above with the decode thread
// setting capped at the available parallelism, or else the available
// parallelism, as the base.
uint64_t task_thread_count();

}  // namespace ostrel::cpu
