/*
 * Asks the C runtime to return unused heap memory to the system; heap arenas need no setup on
 * Windows.
 */
#include "os/memory.h"

#include <malloc.h>

namespace quellion::os {

void release_free_memory() {
  _heapmin();
}

void share_heap_arenas() {}

}  // namespace quellion::os
