// Page commands of the shell: the window, the tray text, recordings and the support site.
#pragma once

#include "lib/invocation.h"

namespace quellion::framework {
class App;
}

namespace quellion::app {

Reply show_window(framework::App& app, const Invocation& inv);
Reply set_tray_status(framework::App& app, const Invocation& inv);
Reply open_support(framework::App& app, const Invocation& inv);
Reply recordings_folder(framework::App& app, const Invocation& inv);
Reply open_recordings(framework::App& app, const Invocation& inv);
Reply save_recording(framework::App& app, const Invocation& inv);

}  // namespace quellion::app
