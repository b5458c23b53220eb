/*
 * Shows desktop notifications through org.freedesktop.Notifications on the session bus, and uses
 * the message of the tray icon "main" when that route fails. show_notification first asks the
 * server for its capabilities; only when that call answers does send_notify issue Notify, escaping
 * the body when the server reports "body-markup". A missing bus, or an error from either call,
 * ends in show_in_tray. Both calls are asynchronous, each with a watcher owned by the application
 * and a QPointer guard checked before the application is used. The plug-in's init script replaces
 * window.Notification in the page, and its "notify" calls reach handle, which reads a title and a
 * body.
 */
#include "framework/notification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

#include "framework/application.h"
#include "framework/tray.h"
#include "lib/log.h"

namespace quellion::framework {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kTarget = "quellion::framework::notification";
// Applies to each call on its own, so a server that never answers delays the tray message by up to
// twice this.
constexpr int kCallTimeoutMs = 3000;

void show_in_tray(App& app, const std::string& title, const std::string& body) {
  // With no tray icon under the id "main", the message is dropped without a trace.
  if (auto* tray = find_tray_icon(app, "main")) tray->show_message(title, body);
}

void send_notify(App& app, const std::string& title, const std::string& body, bool markup) {
  QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  // Notify's arguments in the specification's order: application name, replaces-id 0 for a new
  // notice, no icon, summary, body, no actions, no hints, and -1 for the server's own expiry time.
  notify << QString::fromStdString(app.context().config.product_name) << uint(0) << QString()
         << QString::fromStdString(title)
         << QString::fromStdString(markup ? escape_notification_markup(body) : body)
         << QStringList() << QVariantMap() << int(-1);
  auto pending = QDBusConnection::sessionBus().asyncCall(notify, kCallTimeoutMs);
  // Parented to the application so it is freed with it if the reply never comes; deleteLater frees
  // it sooner.
  auto* watcher = new QDBusPendingCallWatcher(pending, &app);
  QPointer<App> guard(&app);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &app,
                   [guard, watcher, title, body] {
                     watcher->deleteLater();
                     // Success needs nothing more; a vanished application leaves nothing to fall
                     // back on.
                     if (!watcher->isError() || !guard) return;
                     log::debug(kTarget, "notification server refused: {}",
                                watcher->error().message().toStdString());
                     show_in_tray(*guard, title, body);
                   });
}

}  // namespace

// Works byte by byte, so UTF-8 sequences pass through untouched; for example `a<b & "c"` becomes
// `a&lt;b &amp; &quot;c&quot;`.
std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void show_notification(App& app, const std::string& title, const std::string& body) {
  auto bus = QDBusConnection::sessionBus();
  // Without a session bus no server can be asked, so the tray is used at once.
  if (!bus.isConnected()) {
    show_in_tray(app, title, body);
    return;
  }
  // The server says whether it renders markup in the body; a caller's name must show as typed.
  QDBusMessage caps = QDBusMessage::createMethodCall(kService, kPath, kService, "GetCapabilities");
  auto pending = bus.asyncCall(caps, kCallTimeoutMs);
  auto* watcher = new QDBusPendingCallWatcher(pending, &app);
  QPointer<App> guard(&app);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &app,
                   [guard, watcher, title, body] {
                     watcher->deleteLater();
                     if (!guard) return;
                     // A reply that is not a string list also counts as an error here and goes to
                     // the tray.
                     QDBusPendingReply<QStringList> reply = *watcher;
                     if (reply.isError()) {
                       show_in_tray(*guard, title, body);
                       return;
                     }
                     // The capability must match "body-markup" exactly; otherwise the body is sent
                     // as typed.
                     send_notify(*guard, title, body, reply.value().contains("body-markup"));
                   });
}

// The page's Notification always reports permission as granted, and its constructor sends only
// title and body; the tag stays on the object, and close() does nothing.
std::string NotificationPlugin::init_script() const {
  // The page creates notices with the web's Notification object; this one hands them over.
  return R"JS((() => {
  const invoke = (cmd, args) => window.__CORVANTA_IPC__.invoke('plugin:notification|' + cmd, args);
  class Notification extends EventTarget {
    static get permission() { return 'granted'; }
    static requestPermission(callback) {
      return invoke('request_permission', {}).then((state) => {
        if (typeof callback === 'function') callback(state);
        return state;
      });
    }
    constructor(title, options = {}) {
      super();
      this.title = String(title);
      this.body = options && options.body != null ? String(options.body) : '';
      this.tag = options && options.tag != null ? String(options.tag) : '';
      this.onclick = this.onclose = this.onerror = this.onshow = null;
      invoke('notify', { options: { title: this.title, body: this.body } }).then(
        () => { if (typeof this.onshow === 'function') this.onshow(new Event('show')); },
        () => { if (typeof this.onerror === 'function') this.onerror(new Event('error')); });
    }
    close() {}
  }
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
})();)JS";
}

std::optional<Reply> NotificationPlugin::handle(App& app, std::string_view command,
                                                const Invocation& inv) {
  // No prompt is ever shown: both permission commands answer granted.
  if (command == "is_permission_granted") return Json(true);
  if (command == "request_permission") return Json("granted");
  if (command == "notify") {
    auto options = command_arg<Json>(inv, "options");
    if (!options) return std::unexpected(options.error());
    // Options that are present but not an object are refused with an error, not treated as empty.
    if (!options->is_object()) return std::unexpected(std::string("options must be an object"));
    // A missing or non-string key yields an empty string, so a notice without a title still shows.
    auto text = [&](const char* key) {
      auto it = options->find(key);
      return it != options->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    show_notification(app, text("title"), text("body"));
    // Answers once the notice is handed on; the page's onshow therefore fires before and
    // regardless of whether it is displayed.
    return Json(nullptr);
  }
  // Any other command is left to other handlers.
  return std::nullopt;
}

}  // namespace quellion::framework
