// Our small webview application framework on Qt: a builder that collects plug-ins and handlers,
// and the running application that owns the windows, the command bridge, events to the page
// and the registry of shared state.
#pragma once

#include <QObject>

#include <atomic>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "context/app_context.h"
#include "framework/plugin.h"
#include "lib/detachable_event_sink.h"
#include "lib/event_sink.h"
#include "lib/invocation.h"

class QApplication;
class QImage;
class QWebEngineProfile;

namespace quellion::framework {

class App;
class WebviewWindow;
class Bridge;
class QtCommandLine;

enum class WindowEvent { close_requested, focused, unfocused, destroyed };

struct WindowOptions {
  std::string label;
  std::string url_path = "/index.html";
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool minimized = false;  // when visible: shown minimised, to the task bar
  bool center = true;
  std::string initialization_script;
};

using WindowEventHandler = std::function<void(App&, WebviewWindow&, WindowEvent, bool& prevent)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// Returns false when it does not know the command name.
using InvokeHandler = std::function<bool(App&, Invocation&&)>;

class Builder {
 public:
  Builder();
  Builder& register_plugin(std::unique_ptr<Plugin> plugin);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Extra switches for the browser engine, after those the user gave in
  // QTWEBENGINE_CHROMIUM_FLAGS. The engine gets them all as arguments of the Qt application; the
  // programs the application starts get the environment it was given.
  Builder& browser_arguments(std::string args);
  // Windows and pages are drawn by the processor instead of through OpenGL, unless whoever runs
  // the program picks Qt Quick's back-end in the environment (QT_QUICK_BACKEND, QSG_RHI_BACKEND).
  Builder& software_rendering();

  // Creates the Qt application and initialises the plug-ins (which may end the process). Called
  // while the process has one thread: it is where the program changes its own environment, once,
  // for Qt and the engine.
  std::expected<std::unique_ptr<App>, std::string> build(int& argc, char** argv,
                                                         context::AppContext context);

 private:
  friend class App;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  WindowEventHandler window_event_;
  SetupHook setup_;
  InvokeHandler invoke_;
  std::string browser_args_;
  bool software_rendering_ = false;
  std::string bridge_key_;  // 16 random bytes, hex-encoded
};

class App : public QObject, public EventSink {
  Q_OBJECT
 public:
  ~App() override;

  // Runs set-up once the event loop starts, then the loop. Returns the exit code.
  std::expected<int, std::string> run();
  void exit(int code);

  const context::AppContext& context() const { return context_; }
  const std::vector<std::string>& args() const { return args_; }

  std::expected<WebviewWindow*, std::string> create_window(const WindowOptions& options);
  WebviewWindow* window(std::string_view label) const;

  // Events to the page, from any thread, in order.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  // The sink for tasks, which may outlive the application: it forwards to emit() until the
  // application is destroyed and drops events after that.
  std::shared_ptr<EventSink> event_sink() const { return sink_; }
  // Whether the page listens for an event now; callbacks run on the main thread when it starts.
  bool page_listens(std::string_view event) const;
  void on_first_listen(std::string event, std::function<void()> callback);

  // Shared state registered once per type; the first registration wins.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_.try_emplace(std::type_index(typeid(T)), std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  Plugin* plugin(std::string_view name) const;
  QWebEngineProfile* profile();
  void set_profile_storage(const std::string& folder);

  // Called by the bridge for every call from the page.
  void handle_call(WebviewWindow& window, Invocation&& inv);
  void dispatch_window_event(WebviewWindow& window, WindowEvent event, bool& prevent);

 private:
  friend class Builder;
  App(Builder&& builder, context::AppContext context, std::unique_ptr<QtCommandLine> command_line,
      std::unique_ptr<QApplication> qt, std::string user_switches);
  std::optional<Reply> handle_event_plugin(std::string_view command, const Invocation& inv);
  // Takes what was prepared side by side with the plug-ins: the window icon and the engine's
  // switches.
  void finish_start();
  // The embedded page unpacked ahead, on a thread of its own while the engine starts, so the
  // first load's requests are answered without unpacking on the main thread.
  void prepare_assets();
  std::optional<context::ServedAsset> serve(std::string_view path);

  std::shared_ptr<DetachableEventSink> sink_;
  // Declared before qt_: the application reads it until it is destroyed.
  std::unique_ptr<QtCommandLine> command_line_;
  std::unique_ptr<QApplication> qt_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  WindowEventHandler window_event_;
  SetupHook setup_;
  InvokeHandler invoke_;
  std::string bridge_key_;
  std::string browser_args_;
  std::string user_switches_;  // what QTWEBENGINE_CHROMIUM_FLAGS held
  std::future<std::vector<QImage>> icon_images_;
  std::future<bool> prefers_dark_;
  context::AppContext context_;
  std::vector<std::string> args_;
  // Declared after context_, whose files the unpacking reads: destroyed (and waited for) first.
  using PreparedAssets = std::map<std::string, context::ServedAsset, std::less<>>;
  std::future<PreparedAssets> preparing_assets_;
  PreparedAssets prepared_assets_;  // each handed out once, then served anew
  std::map<std::string, WebviewWindow*, std::less<>> windows_;
  QWebEngineProfile* profile_ = nullptr;
  std::string profile_storage_;

  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;

  mutable std::mutex listen_mutex_;
  std::map<std::string, int, std::less<>> listeners_;
  std::multimap<std::string, std::function<void()>, std::less<>> first_listen_callbacks_;
};

}  // namespace quellion::framework
