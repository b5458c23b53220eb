#include "os/memory.h"

#include <malloc.h>

namespace quellion::os {

void release_free_memory() {
  _heapmin();
}

}  // namespace quellion::os
