/*
 * A top-level widget whose only child, filling it edge to edge, is a web view on a GuardedPage
 * made from the application's profile. The page accepts navigation only to the application's
 * scheme and host, opens no new windows, and logs only console errors. Close requests and
 * activation changes go to App::dispatch_window_event; only a close request can be prevented.
 */
#include "framework/webview_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineView>

#include "framework/application.h"
#include "framework/asset_scheme.h"
#include "framework/bridge.h"
#include "lib/log.h"

namespace quellion::framework {

bool is_app_origin(const QUrl& url) {
  // Only scheme and host are compared; port and path are not checked.
  return url.scheme() == kAppScheme && url.host() == kAppHost;
}

// Every frame is held to the same rule, since isMainFrame plays no part.
bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  if (is_app_origin(url)) return true;
  // User info and query are stripped from the logged URL.
  log::warn("quellion::framework", "refused navigation to {}",
            url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery).toStdString());
  (void)isMainFrame;
  return false;
}

QWebEnginePage* GuardedPage::createWindow(WebWindowType) {
  // Returning no page makes window.open and links with a new target open nothing.
  return nullptr;
}

void GuardedPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                           const QString& message, int line,
                                           const QString& source) {
  // The page's console stays in the page; only errors are worth a debug line here.
  if (level == ErrorMessageLevel) {
    log::debug("quellion::framework::page", "{} ({}:{})", message.toStdString(),
               source.toStdString(), line);
  }
}

WebviewWindow::WebviewWindow(App& app, std::string label, QWidget* parent)
    : QWidget(parent), app_(app), label_(std::move(label)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  // Parented to the view, so the page is destroyed with it.
  page_ = new GuardedPage(app.profile(), view_);
  view_->setPage(page_);
  layout->addWidget(view_);
}

void WebviewWindow::bring_forward() {
  // Clears only the minimized bit, so a maximized or full-screen state survives.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void WebviewWindow::closeEvent(QCloseEvent* event) {
  bool prevent = false;
  // A handler sets prevent to keep the window open; with no handler it closes.
  app_.dispatch_window_event(*this, WindowEvent::close_requested, prevent);
  if (prevent)
    event->ignore();
  else
    event->accept();
}

void WebviewWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) {
    bool prevent = false;
    // Focus changes cannot be prevented; prevent is passed only because the call requires it.
    app_.dispatch_window_event(
        *this, isActiveWindow() ? WindowEvent::focused : WindowEvent::unfocused, prevent);
  }
  // Passed on so Qt's own handling of every event still runs.
  QWidget::changeEvent(event);
}

}  // namespace quellion::framework
