#include "app/plugins.h"

#include "framework/application.h"

namespace quellion::app {

void register_plugins(framework::Builder& builder) {
  // Order: single instance, URL-scheme links, notifications, updates, start at log-on.
  (void)builder;
}

}  // namespace quellion::app
