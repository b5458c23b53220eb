#pragma once

namespace quellion::app {
// The program: logging, the application, its context, set-up and the event loop.
int run(int argc, char** argv);
}  // namespace quellion::app
