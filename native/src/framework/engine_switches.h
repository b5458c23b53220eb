// The switches the program hands the browser engine (Qt WebEngine reads them from
// QTWEBENGINE_CHROMIUM_FLAGS when the first profile is made).
#pragma once

#include <string>
#include <string_view>

namespace quellion::framework {

// What the environment holds already (a user's switches), then the application's own,
// "--force-dark-mode" when the desktop prefers dark, and the framework's defaults. Each switch
// appears once; the feature lists of all of them are merged into one --enable-features and one
// --disable-features switch, because the engine reads only one of each. A default never overrides a
// feature named by the caller, and an application switch with a value (--name=value) is left out
// when the environment sets that name.
std::string engine_switches(std::string_view existing, std::string_view app_switches,
                            bool prefers_dark);

}  // namespace quellion::framework
