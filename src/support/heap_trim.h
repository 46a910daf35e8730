// The C heap keeps freed pages resident until asked; builds that free large
// temporaries while they allocate other large buffers give them back here.
#pragma once

namespace support {

// Returns the C heap's whole free pages to the system (a no-op where the C
// library offers no way to).
void return_free_heap_pages();

}  // namespace support
