// The texting command as the dispatcher calls it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/invocation.h"

namespace quellion::framework {
class App;
}

namespace quellion::app {

boost::asio::awaitable<Reply> sms_request(framework::App& app, const Invocation& inv);

}  // namespace quellion::app
