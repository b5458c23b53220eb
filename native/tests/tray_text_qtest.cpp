// Caller names reach the tray's tooltip and the notification body as typed, never as markup.
#include <gtest/gtest.h>

#include <QTextDocument>

#include "framework/notification.h"
#include "framework/tray.h"

using quellion::framework::escape_notification_markup;
using quellion::framework::plain_for_display;

namespace {

const char* const kTexts[] = {
    "Corvanta Phone: Ready",
    "Corvanta Phone: ",
    "Corvanta Phone: In call with <b>Bob</b>",
    "Corvanta Phone: In call with <img src=x onerror=alert(1)>",
    "Corvanta Phone: Tom & Jerry <tom@example.com>",
    "Corvanta Phone: a < b > c",
    "Corvanta Phone: &lt;literal&gt;",
    "<qt>Mallory</qt>",
};

// What a Qt label or tooltip shows for a text (it guesses markup the same way).
QString shown(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  QTextDocument doc;
  doc.setHtml(text);
  return doc.toPlainText();
}

}  // namespace

TEST(TrayText, TooltipShowsTheTextAsTyped) {
  for (const char* t : kTexts) {
    QString text = QString::fromUtf8(t);
    EXPECT_EQ(shown(plain_for_display(text)).toStdString(), text.toStdString()) << t;
  }
  // Plain text is left alone.
  EXPECT_EQ(plain_for_display("Corvanta Phone: Ready"), QString("Corvanta Phone: Ready"));
}

TEST(TrayText, NotificationBodyIsEscapedForMarkupServers) {
  for (const char* t : kTexts) {
    QTextDocument doc;
    doc.setHtml(QString::fromStdString(escape_notification_markup(t)));
    EXPECT_EQ(doc.toPlainText().toStdString(), std::string(t)) << t;
  }
  EXPECT_EQ(escape_notification_markup(R"(<b>Bob</b> & "Co" 'x')"),
            "&lt;b&gt;Bob&lt;/b&gt; &amp; &quot;Co&quot; &#39;x&#39;");
}
