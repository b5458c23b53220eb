// For cases that run in a child process of the test program (they stop the runtime for good):
// how such a child fails, and a request it starts without waiting for its end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/http_client.h"

namespace quellion::testing {

// Ends the child at once with `code`, after saying why on its error output.
[[noreturn]] inline void fail_child(int code, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(code);
}

// A request that nobody waits for.
inline boost::asio::awaitable<void> send_unawaited(service::RequestBuilder request) {
  (void)co_await request.send();
}

}  // namespace quellion::testing
