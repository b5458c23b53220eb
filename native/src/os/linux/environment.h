// The environment the programs this process starts get (os/process.h: the given environment).
#pragma once

namespace quellion::os {

// Ended by a null pointer; valid for the rest of the process.
char* const* given_environ();

}  // namespace quellion::os
