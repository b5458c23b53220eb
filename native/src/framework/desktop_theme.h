#pragma once

namespace quellion::framework {

// Whether the desktop asks applications for a dark appearance: the portal's colour-scheme
// setting, or a GTK theme named with ":dark". Needs the Qt application to exist.
bool desktop_prefers_dark();

}  // namespace quellion::framework
