// <immintrin.h> for the sources that run AVX-512 bodies. GCC 12's header
// builds the pass-through operand of its unmasked AVX-512 intrinsics from
// `_mm512_undefined_*()`, a variable initialised from itself, which
// -Wuninitialized reports wherever such an intrinsic is inlined (fixed in
// GCC 13). The header is not ours to mend, so only its own lines are
// exempted; code that includes it is checked as usual.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
