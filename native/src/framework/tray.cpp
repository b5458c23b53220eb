#include "framework/tray.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTextDocument>

#include <map>
#include <mutex>

#include "framework/application.h"

namespace quellion::framework {
namespace {

struct TrayRegistry {
  std::map<std::string, TrayIcon*, std::less<>> icons;
};

std::shared_ptr<TrayRegistry> registry(App& app) {
  if (auto r = app.state<TrayRegistry>()) return r;
  app.manage(std::make_shared<TrayRegistry>());
  return app.state<TrayRegistry>();
}

// Qt hands the icon to a StatusNotifierItem host over D-Bus, instead of embedding it in an XEmbed
// tray, when at the icon's creation a watcher on the session bus reports a host. Asked the same
// way Qt asks, so both come to the same answer.
bool status_notifier_host_registered() {
  const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(watcher))
    return false;
  QDBusInterface host(watcher, QStringLiteral("/StatusNotifierWatcher"), watcher, bus);
  return host.isValid() && host.property("IsStatusNotifierHostRegistered").toBool();
}

}  // namespace

QString plain_for_display(const QString& text) {
  return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

TrayIcon::TrayIcon(App& app, TrayOptions options)
    : QObject(&app), app_(app), options_(std::move(options)) {
  icon_ = new QSystemTrayIcon(QApplication::windowIcon(), this);
  // A StatusNotifierItem host shows the tooltip as plain text; only Qt's own tooltip on the XEmbed
  // tray guesses markup and needs the text made literal.
  tooltip_guesses_markup_ = !status_notifier_host_registered();
  icon_->setToolTip(tooltip_text(options_.tooltip));
  menu_ = new QMenu();
  connect(this, &QObject::destroyed, menu_, [m = menu_] { delete m; });
  for (const auto& item : options_.menu) {
    if (item.id.empty()) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(QString::fromStdString(item.text));
    connect(action, &QAction::triggered, this, [this, id = item.id] {
      if (options_.on_menu_event) options_.on_menu_event(app_, id);
    });
  }
  // The menu opens on the right button only; the left button is the icon handler's.
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (!options_.on_icon_event) return;
    TrayEvent e;
    switch (r) {
      case QSystemTrayIcon::Trigger:
        e = {TrayEvent::Kind::click, MouseButton::left, true};
        break;
      case QSystemTrayIcon::Context:
        e = {TrayEvent::Kind::click, MouseButton::right, true};
        break;
      case QSystemTrayIcon::MiddleClick:
        e = {TrayEvent::Kind::click, MouseButton::middle, true};
        break;
      case QSystemTrayIcon::DoubleClick:
        e = {TrayEvent::Kind::double_click, MouseButton::left, true};
        break;
      default:
        return;
    }
    options_.on_icon_event(app_, e);
  });
  icon_->show();
}

std::string TrayIcon::tooltip() const {
  return icon_->toolTip().toStdString();
}

void TrayIcon::set_tooltip(const std::string& text) {
  icon_->setToolTip(tooltip_text(text));
}

QString TrayIcon::tooltip_text(const std::string& text) const {
  QString q = QString::fromStdString(text);
  return tooltip_guesses_markup_ ? plain_for_display(q) : q;
}

void TrayIcon::show_message(const std::string& title, const std::string& body) {
  icon_->showMessage(QString::fromStdString(title),
                     plain_for_display(QString::fromStdString(body)));
}

std::expected<TrayIcon*, std::string> create_tray_icon(App& app, TrayOptions options) {
  auto reg = registry(app);
  if (reg->icons.contains(options.id))
    return std::unexpected("a tray icon with the id " + options.id + " exists already");
  std::string id = options.id;
  auto* icon = new TrayIcon(app, std::move(options));
  reg->icons.emplace(std::move(id), icon);
  return icon;
}

TrayIcon* find_tray_icon(App& app, std::string_view id) {
  auto reg = app.state<TrayRegistry>();
  if (!reg) return nullptr;
  auto it = reg->icons.find(id);
  return it == reg->icons.end() ? nullptr : it->second;
}

bool tray_host_available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace quellion::framework
