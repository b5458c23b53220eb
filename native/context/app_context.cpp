#include "context/app_context.h"

#include "build_config.h"

extern const unsigned char* const quellion_logo_png;
extern const std::size_t quellion_logo_png_size;
extern const unsigned char* const quellion_bridge_client_js;
extern const std::size_t quellion_bridge_client_js_size;
extern const unsigned char* const quellion_window_icons[];
extern const std::size_t quellion_window_icons_sizes[];
extern const std::size_t quellion_window_icons_count;

namespace quellion::context {

namespace {

constexpr const char* kPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws: wss: https:; media-src "
    "'self' blob: mediastream:; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

struct Group {
  const char* name;
  std::vector<const char*> commands;
};

}  // namespace

bool CommandAcl::allows(std::string_view key, std::string_view window_label,
                        bool local_origin) const {
  return local_origin && window_label == "main" && allowed_.contains(key);
}

CommandAcl build_command_acl() {
  const std::vector<Group> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "framework_version", "version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_always_on_top",
        "theme",
        "title"}},
  };
  std::set<std::string, std::less<>> allowed;
  for (const auto& g : groups) {
    for (const char* c : g.commands) allowed.insert(std::string("plugin:") + g.name + "|" + c);
  }
  return CommandAcl(std::move(allowed));
}

std::string_view logo_png() {
  return {reinterpret_cast<const char*>(quellion_logo_png), quellion_logo_png_size};
}

std::string_view bridge_client_js() {
  return {reinterpret_cast<const char*>(quellion_bridge_client_js), quellion_bridge_client_js_size};
}

AppContext build_app_context(PageAssets assets) {
  AppConfig config{
      .product_name = build::kProductName,
      .version = build::kVersion,
      .identifier = build::kIdentifier,
      .content_security_policy = kPolicy,
      .dev_url = "http://localhost:1420/",
      .frontend_dist = "../dist",
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"},
      .deep_link_schemes = {"sip", "tel", "callto"},
      .updater_endpoints = {},
      .updater_pubkey = build::kUpdatePubkey,
      .updater_install_mode = "passive",
  };
  PackageInfo info{.name = build::kProductName,
                   .version_major = 0,
                   .version_minor = 4,
                   .version_patch = 0,
                   .authors = "",
                   .description = build::kDescription,
                   .crate_name = build::kPackageName};
  std::optional<Image> icon;
  Image images;
  for (std::size_t i = 0; i < quellion_window_icons_count; ++i) {
    images.pngs.emplace_back(reinterpret_cast<const char*>(quellion_window_icons[i]),
                             quellion_window_icons_sizes[i]);
  }
  if (!images.pngs.empty() && !images.pngs.front().empty()) icon = std::move(images);
  return AppContext{std::move(config), std::move(assets), std::move(icon), std::move(info),
                    build_command_acl()};
}

}  // namespace quellion::context
