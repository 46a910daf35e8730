// The host allocator behind the CPU provider. Each provider makes its own
// large-allocation cache, so the big buffers a run releases come back
// without fresh page faults on the next run; the provider uses only
// allocate and release.
#pragma once

#include <memory>

#include "ostrel/memory/host_allocator.h"

namespace ostrel::cpu {

using memory::HostAllocator;

// A new LargeAllocCache configured from the environment.
std::shared_ptr<HostAllocator> make_host_allocator();

}  // namespace ostrel::cpu
