// The store fence the pipeline issues where sample memory written with
// streaming stores passes from one thread to another.
//
// The memory library and the FIR loop write sample memory with streaming
// (non-temporal) stores and end without a fence. Such stores are weakly
// ordered: on AMD processors even a locked instruction, and so a semaphore, a
// mutex or an atomic release, does not order them before later stores. A
// thread that hands memory written this way to another thread therefore
// issues one store fence first. BlockPipeline lists the places (see the table
// in block_pipeline.h); there are no others.
#pragma once

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace quenda {

inline void HandOverFence()
{
#if defined(__x86_64__)
    _mm_sfence();
#endif
    // Elsewhere the library writes with plain stores, which the hand-over's own
    // synchronisation (a join, the semaphore, an acquire/release pair) orders.
}

}  // namespace quenda
