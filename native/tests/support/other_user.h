// Talking to a local port from a process of another user (tests of who may use a service).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quellion::testing {

bool running_as_root();

// From a child process running as `uid` (needs root): connects to 127.0.0.1:port, writes
// `bytes`, and returns what comes back until the connection ends (at most 10 s).
std::string exchange_as_user(unsigned uid, std::uint16_t port, std::string_view bytes);

}  // namespace quellion::testing
