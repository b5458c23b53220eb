// A top-level window holding one web view on the embedded page.
#pragma once

#include <QWebEnginePage>
#include <QWidget>

#include <string>

class QWebEngineView;
class QWebChannel;

namespace quellion::framework {

class App;
class Bridge;

// Keeps the page on its own origin: no navigation elsewhere, no new windows.
class GuardedPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;
};

class WebviewWindow : public QWidget {
  Q_OBJECT
 public:
  WebviewWindow(App& app, std::string label, QWidget* parent = nullptr);
  const std::string& label() const { return label_; }
  QWebEngineView* view() const { return view_; }
  GuardedPage* page() const { return page_; }
  Bridge* bridge() const { return bridge_; }
  // Brings the window forward: shown, restored and focused.
  void bring_forward();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class App;
  App& app_;
  std::string label_;
  QWebEngineView* view_ = nullptr;
  GuardedPage* page_ = nullptr;
  QWebChannel* channel_ = nullptr;
  Bridge* bridge_ = nullptr;
};

// True for the page's own origin.
bool is_app_origin(const QUrl& url);

}  // namespace quellion::framework
