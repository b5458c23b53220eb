// The notification-area icon: an id, a tooltip, a menu of items and two handlers.
#pragma once

#include <QObject>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QSystemTrayIcon;
class QMenu;

namespace quellion::framework {

class App;

enum class MouseButton { left, right, middle };

struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  bool released = true;
};

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
  std::function<void(App&, const TrayEvent&)> on_icon_event;
};

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  TrayIcon(App& app, TrayOptions options);
  const std::string& id() const { return options_.id; }
  std::string tooltip() const;
  // Plain text: where the tray's tooltip renders markup, the text is made to show literally.
  void set_tooltip(const std::string& text);
  void show_message(const std::string& title, const std::string& body);

 private:
  QString tooltip_text(const std::string& text) const;

  App& app_;
  TrayOptions options_;
  bool tooltip_guesses_markup_ = true;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
};

std::expected<TrayIcon*, std::string> create_tray_icon(App& app, TrayOptions options);
TrayIcon* find_tray_icon(App& app, std::string_view id);
// Whether the desktop shows tray icons at all (a bare X server has no tray host).
bool tray_host_available();

// Text for a Qt widget that would otherwise guess it is markup.
QString plain_for_display(const QString& text);

}  // namespace quellion::framework
