#include "os/memory.h"

#include <malloc.h>

namespace quellion::os {

void release_free_memory() {
  // Every arena, not only the top of the main heap: freed runs of whole pages anywhere in it.
  malloc_trim(0);
}

void share_heap_arenas() {
  constexpr int kArenas = 2;
  mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace quellion::os
