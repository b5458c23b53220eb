/*
 * Installs the framework plug-ins the program uses on the builder.
 */
#include "app/plugins.h"

#include "app/shell.h"
#include "build_config.h"
#include "framework/application.h"
#include "framework/autostart.h"
#include "framework/deep_link.h"
#include "framework/notification.h"
#include "framework/single_instance.h"

namespace quellion::app {

void register_plugins(framework::Builder& builder) {
  // Order: single instance, URL-scheme links, notifications, updates, start at log-on.
  builder.register_plugin(
      std::make_unique<framework::SingleInstancePlugin>(&handle_second_instance));
  builder.register_plugin(std::make_unique<framework::DeepLinkPlugin>());
  builder.register_plugin(std::make_unique<framework::NotificationPlugin>());
  // Start at log-on passes "--minimized", which set-up reads so that it can start hidden where a
  // tray exists.
  builder.register_plugin(std::make_unique<framework::AutostartPlugin>(
      std::vector<std::string>{"--minimized"}, build::kProductName));
}

}  // namespace quellion::app
