#include "support/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace support {

void return_free_heap_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace support
