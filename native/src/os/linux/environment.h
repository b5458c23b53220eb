// What the programs this process starts get: the environment it was given (os/process.h) and
// the default signal dispositions.
#pragma once

#include <spawn.h>

namespace quellion::os {

// Ended by a null pointer; valid for the rest of the process.
char* const* given_environ();

// Initialises spawn attributes with `flags` and the default for SIGPIPE, which this process
// ignores. The caller destroys them.
void init_spawn_attributes(posix_spawnattr_t* attr, short flags);

}  // namespace quellion::os
