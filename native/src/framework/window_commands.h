// The framework's built-in "window" group as far as the page is granted it.
#pragma once

#include <optional>
#include <string_view>

#include "lib/invocation.h"

namespace quellion::framework {

class App;
class WebviewWindow;

// nullopt for a command this platform does not carry out.
std::optional<Reply> handle_window_command(App& app, WebviewWindow& caller,
                                           std::string_view command, const Invocation& inv);

}  // namespace quellion::framework
