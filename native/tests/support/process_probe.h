// For tests that start this test program again as a child: its own command line, and how a
// child's end is printed in a failed expectation.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "os/process.h"

namespace quellion::testing {

// This process's command line as the system holds it, the program first.
std::vector<std::string> own_command_line();

}  // namespace quellion::testing

namespace quellion::os {
void PrintTo(const ProcessExit& exit, std::ostream* out);
}  // namespace quellion::os
