#include "core/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on the systems that have it

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovanel::core {

namespace {
// Two pools: the main thread's and one that every other thread shares. Allocation here is a
// few thousand calls per second, far below where one shared lock would be felt.
constexpr int allocator_pools = 2;
}  // namespace

void tune_allocator() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, allocator_pools);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tovanel::core
