/*
 * Page commands that act through ctx.shell on the window, the tray tooltip and the support link,
 * and report the build's product name, support address and version.
 */
#include "app/commands/shell.h"

#include <fmt/format.h>

#include "build_config.h"

namespace quellion::app {

Reply app_info(const CommandContext&, const Invocation&) {
  OrderedJson info;
  info["product_name"] = build::kProductName;
  info["support_url"] = build::kSupportUrl;
  info["version"] = build::kVersion;
  return info;
}

Reply show_window(const CommandContext& ctx, const Invocation&) {
  ctx.shell->show_main_window();
  return Json(nullptr);
}

Reply set_tray_status(const CommandContext& ctx, const Invocation& inv) {
  auto status = command_arg<std::string>(inv, "status");
  if (!status) return std::unexpected(status.error());
  // With a status of "Registered", the tooltip reads the product name, a colon and "Registered".
  ctx.shell->set_tray_tooltip(fmt::format("{}: {}", build::kProductName, *status));
  return Json(nullptr);
}

Reply open_support(const CommandContext& ctx, const Invocation&) {
  if (!ctx.shell->open_url(build::kSupportUrl))
    return std::unexpected(std::string("Cannot start xdg-open"));
  return Json(nullptr);
}

}  // namespace quellion::app
