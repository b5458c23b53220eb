// The process's own heap.
#pragma once

namespace quellion::os {

// Hands the heap's free pages back to the system. The C library keeps memory that start-up used
// and freed (for example between blocks still in use) as part of the process until then.
void release_free_memory();

// Lets all threads of this process share a few heap arenas instead of one for nearly every thread:
// most of them idle, each holding its own freed memory. (Not passed on to the engine's processes
// through the environment: every program the phone starts would inherit it.)
void share_heap_arenas();

}  // namespace quellion::os
