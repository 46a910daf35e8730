// The C heap keeps freed pages resident until asked; builds that free large
// temporaries while they allocate other large buffers give them back here.
#pragma once

#include <cstdint>

namespace support {

// Returns the C heap's whole free pages to the system (a no-op where the C
// library offers no way to).
void return_free_heap_pages();

// Leaves free, already faulted-in pages in the calling thread's C heap for
// the allocations that follow: the room below the process's peak resident
// set, up to `at_most` bytes, which never raises the peak; `at_least` bytes
// (at most a 32nd of the resident set) when that room is smaller. Returns
// the bytes touched, 0 where the C library offers no way to keep them.
uint64_t leave_resident_heap_room(uint64_t at_least, uint64_t at_most);

}  // namespace support
