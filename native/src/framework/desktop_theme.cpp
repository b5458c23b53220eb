/*
 * Asks the desktop portal over the session D-Bus for the colour scheme. It falls back to the
 * GTK_THEME environment variable when the bus, the call or its reply fails.
 */
#include "framework/desktop_theme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <cstdlib>
#include <string_view>

namespace quellion::framework {
namespace {

// The portal answers a variant that may itself wrap a variant.
QVariant unwrap(QVariant v) {
  // Loops because the reply's variant may wrap further variants, and stops at the first plain
  // value.
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) {
    v = v.value<QDBusVariant>().variant();
  }
  return v;
}

}  // namespace

bool desktop_prefers_dark() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                       "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Settings", "Read");
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Blocks the caller for at most 500 ms.
    QDBusMessage reply = bus.call(call, QDBus::Block, 500);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      // 0: no preference, 1: prefer dark, 2: prefer light.
      return unwrap(reply.arguments().first()).toUInt() == 1;
    }
  }
  const char* gtk = std::getenv("GTK_THEME");
  // Only a theme ending in ":dark" counts, such as "Adwaita:dark"; an unset variable means not
  // dark.
  return gtk && std::string_view(gtk).ends_with(":dark");
}

}  // namespace quellion::framework
