// The switches the program hands the browser engine: Qt WebEngine reads them when the first
// profile is made, from QTWEBENGINE_CHROMIUM_FLAGS when that is set, else from the application's
// arguments after "--webEngineArgs".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quellion::framework {

// The user's switches (a command line as QTWEBENGINE_CHROMIUM_FLAGS holds it: blank-separated,
// double quotes group), then the application's own,
// "--force-dark-mode" when the desktop prefers dark, and the framework's defaults. Each switch
// appears once; the feature lists of all of them are merged into one --enable-features and one
// --disable-features switch, because the engine reads only one of each. A default never overrides a
// feature named by the caller, and an application switch with a value (--name=value) is left out
// when the user sets that name. One argument each.
std::vector<std::string> engine_switches(std::string_view existing, std::string_view app_switches,
                                         bool prefers_dark);

}  // namespace quellion::framework
