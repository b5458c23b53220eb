// The process's own heap.
#pragma once

namespace quellion::os {

// Hands the heap's free pages back to the system. The C library keeps memory that start-up used
// and freed (for example between blocks still in use) as part of the process until then.
void release_free_memory();

// Lets all threads of this process, and of the processes it starts from now on, share a few heap
// arenas instead of one for nearly every thread: most of them idle, each holding its own freed
// memory.
void share_heap_arenas();

}  // namespace quellion::os
