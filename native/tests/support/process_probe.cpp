/*
 * Reads this process's arguments from /proc/self/cmdline, where each argument ends with a NUL
 * byte, and prints how a child ended for GoogleTest's failure messages through the PrintTo hook
 * that GoogleTest looks up.
 */
#include "support/process_probe.h"

#include <fstream>
#include <iterator>

namespace quellion::testing {

std::vector<std::string> own_command_line() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t at = 0; at < all.size();) {
    // Each argument ends with a NUL, so an empty argument becomes an empty string in the list.
    std::size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

}  // namespace quellion::testing

namespace quellion::os {

void PrintTo(const ProcessExit& exit, std::ostream* out) {
  *out << (exit.signaled ? "signal " : "exit status ") << exit.code;
}

}  // namespace quellion::os
