// The process's own heap.
#pragma once

namespace quellion::os {

// Hands the heap's free pages back to the system. The C library keeps memory that start-up used
// and freed (for example between blocks still in use) as part of the process until then.
void release_free_memory();

}  // namespace quellion::os
