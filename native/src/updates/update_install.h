// The page command install_update: one fresh check, the download with "update-progress" events,
// signature verification and the installer. The caller restarts the program on success.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "updates/update_check.h"

namespace quellion::updates {

// Success means the verified installer ran to its end; the error is the text for the page.
boost::asio::awaitable<std::expected<void, std::string>> install_update(UpdateContext ctx);

}  // namespace quellion::updates
