#include "framework/application.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>

#include "framework/asset_scheme.h"
#include "framework/bridge.h"
#include "framework/desktop_theme.h"
#include "framework/engine_switches.h"
#include "framework/webview_window.h"
#include "framework/window_commands.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "os/memory.h"
#include "os/process.h"
#include "os/random.h"

namespace quellion::framework {
namespace {

std::string random_key_hex() {
  unsigned char bytes[16];
  if (auto filled = os::random_bytes(bytes); !filled)
    log::fatal("unable to read the system's random source", filled.error());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::mutex& live_app_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

App*& live_app() {
  static App* app = nullptr;
  return app;
}

// The sizes a desktop asks a window or tray icon for (those of the program's icon resource on
// Windows). An icon that comes as one large image is scaled to them: handed over whole it would
// put megabytes of icon on every window.
constexpr int kIconSizes[] = {256, 64, 48, 32, 24, 16};

// How long after its document has loaded a page is taken to have finished its own start-up.
constexpr std::chrono::milliseconds kReleaseAfterLoad{2000};

QImage decode_png(const std::string& png) {
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()),
                     "PNG");
  return image;
}

std::vector<QImage> icon_images(const std::vector<std::string>& pngs) {
  std::vector<QImage> images;
  for (const auto& png : pngs) {
    if (QImage image = decode_png(png); !image.isNull()) images.push_back(std::move(image));
  }
  if (images.size() != 1 || images.front().width() <= kIconSizes[0]) return images;
  QImage full = std::move(images.front());
  images.clear();
  for (int size : kIconSizes) {
    // Each from the next larger one: as smooth, and far cheaper than from the full image.
    const QImage& from = images.empty() ? full : images.back();
    images.push_back(from.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  return images;
}

}  // namespace

Builder::Builder() : bridge_key_(random_key_hex()) {
  // Before the runtime, the engine and their threads start.
  os::share_heap_arenas();
}

Builder& Builder::register_plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::browser_arguments(std::string args) {
  browser_args_ = std::move(args);
  return *this;
}
Builder& Builder::software_rendering() {
  software_rendering_ = true;
  return *this;
}

// The arguments the Qt application is made with. Qt keeps the count by reference and the array by
// pointer and reads them again whenever it is asked for its arguments, so both live at a fixed
// place, with room reserved for the switches the engine reads when it starts.
class QtCommandLine {
 public:
  QtCommandLine(int argc, char** argv, std::size_t room);
  int& argc() { return argc_; }
  char** argv() { return pointers_.get(); }
  // The arguments now (Qt takes its own options out while the application is made).
  std::vector<std::string> arguments() const;
  // Adds to the end within the room reserved; false when there is none left.
  bool append(std::string_view argument);

 private:
  std::deque<std::string> items_;  // never moved once added: the array points into them
  std::unique_ptr<char*[]> pointers_;
  std::size_t capacity_;
  int argc_;
};

QtCommandLine::QtCommandLine(int argc, char** argv, std::size_t room)
    : pointers_(new char*[static_cast<std::size_t>(argc) + room + 1]()),
      capacity_(static_cast<std::size_t>(argc) + room),
      argc_(0) {
  for (int i = 0; i < argc; ++i) append(argv[i]);
}

std::vector<std::string> QtCommandLine::arguments() const {
  return {pointers_.get(), pointers_.get() + argc_};
}

bool QtCommandLine::append(std::string_view argument) {
  const auto count = static_cast<std::size_t>(argc_);
  if (count >= capacity_) return false;
  items_.emplace_back(argument);
  pointers_[count] = items_.back().data();
  pointers_[count + 1] = nullptr;
  ++argc_;
  return true;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(int& argc, char** argv,
                                                                context::AppContext context) {
  // The process has one thread now, and no other will see its environment change: whatever the
  // program sets for Qt and the engine is set here and stays. The programs it starts get the
  // environment as it was given (os::given_environment).
  os::keep_given_environment();
  register_app_scheme();
  // Read when the web engine starts: with the software back-end it runs without OpenGL too.
  const bool software = software_rendering_ && qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") &&
                        qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
  if (software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // The web engine still makes an OpenGL context as the application starts. On X11 without an
  // OpenGL integration that fails at once, instead of loading the driver (Mesa's with LLVM: tens of
  // MiB, and time).
  if (software && !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
    qputenv("QT_XCB_GL_INTEGRATION", "none");
  // The engine reads the switches from this variable when it is set, and then ignores the
  // application's arguments: the user's switches go there, with the program's.
  std::string user_switches = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString();
  qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  // The engine sets this variable for itself when it starts, with its threads running: set
  // already, that write replaces a value with the same one instead of adding a variable.
  if (!qEnvironmentVariableIsSet("force_s3tc_enable")) qputenv("force_s3tc_enable", "true");

  // Room for "--webEngineArgs" and every switch: each of the user's and the program's, the dark
  // mode and the two merged feature lists.
  const std::size_t room = engine_switches(user_switches, browser_args_, true).size() + 1;
  auto command_line = std::make_unique<QtCommandLine>(argc, argv, room);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  auto qt = std::make_unique<QApplication>(command_line->argc(), command_line->argv());

  QApplication::setApplicationName(QString::fromStdString(context.config.product_name));
  QApplication::setApplicationVersion(QString::fromStdString(context.config.version));
  QApplication::setOrganizationDomain("corvanta.com");
  QGuiApplication::setDesktopFileName(QString::fromStdString(context.config.identifier));
  QApplication::setQuitOnLastWindowClosed(false);
  // Decoding the icon and asking the desktop for its colour preference (a D-Bus round trip) each
  // take a while; they run side by side on threads of their own while the plug-ins start, and are
  // waited for just before set-up, which makes the first window.
  std::future<std::vector<QImage>> icon;
  if (context.default_window_icon) {
    icon = std::async(std::launch::async, icon_images, context.default_window_icon->pngs);
  }
  auto prefers_dark = std::async(std::launch::async, desktop_prefers_dark);

  rt::set_main_poster([](std::function<void()> fn) {
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
  });

  std::unique_ptr<App> app(new App(std::move(*this), std::move(context), std::move(command_line),
                                   std::move(qt), std::move(user_switches)));
  app->icon_images_ = std::move(icon);
  app->prefers_dark_ = std::move(prefers_dark);
  for (auto& plugin : app->plugins_) {
    if (auto r = plugin->initialize(*app); !r) {
      return std::unexpected(std::string(plugin->name()) + ": " + r.error());
    }
  }
  return app;
}

App::App(Builder&& builder, context::AppContext context,
         std::unique_ptr<QtCommandLine> command_line, std::unique_ptr<QApplication> qt,
         std::string user_switches)
    : sink_(std::make_shared<DetachableEventSink>(this)),
      command_line_(std::move(command_line)),
      qt_(std::move(qt)),
      plugins_(std::move(builder.plugins_)),
      window_event_(std::move(builder.window_event_)),
      setup_(std::move(builder.setup_)),
      invoke_(std::move(builder.invoke_)),
      bridge_key_(std::move(builder.bridge_key_)),
      browser_args_(std::move(builder.browser_args_)),
      user_switches_(std::move(user_switches)),
      context_(std::move(context)),
      // The program's own arguments: those Qt left, before the engine's switches are added.
      args_(command_line_->arguments()) {
  std::lock_guard alive(live_app_mutex());
  live_app() = this;
}

App::~App() {
  // Tasks still running keep the sink; from now on their events go nowhere, and work they hand to
  // the main thread is dropped instead of reaching a Qt application that is going away.
  sink_->detach();
  rt::set_main_poster([](std::function<void()>) {});
  {
    std::lock_guard alive(live_app_mutex());
    live_app() = nullptr;
  }
  // What Qt made for this application goes before the Qt application itself: windows before the
  // profile their pages use, then the remaining children (tray icons, socket notifiers).
  for (auto& [label, window] : windows_) delete window;
  windows_.clear();
  delete profile_;
  profile_ = nullptr;
  while (!children().isEmpty()) delete children().constFirst();
}

void App::finish_start() {
  if (icon_images_.valid()) {
    QIcon window_icon;
    for (const QImage& image : icon_images_.get()) window_icon.addPixmap(QPixmap::fromImage(image));
    if (!window_icon.isNull()) QApplication::setWindowIcon(window_icon);
  }
  // The browser engine reads its switches when the first profile is made, after this point, from
  // the application's arguments after "--webEngineArgs" (what comes before is the program's).
  // Chromium does not follow the Linux desktop's dark preference by itself.
  bool dark = prefers_dark_.valid() && prefers_dark_.get();
  command_line_->append("--webEngineArgs");
  for (const auto& token : engine_switches(user_switches_, browser_args_, dark)) {
    if (!command_line_->append(token))
      log::warn("quellion::framework", "no room left for the engine switch {}", token);
  }
}

void App::prepare_assets() {
  preparing_assets_ = std::async(std::launch::async, [this] {
    PreparedAssets prepared;
    for (const auto& file : context_.assets.files) {
      try {
        if (auto served = context::serve_asset(context_.assets, file.path,
                                               context_.config.content_security_policy);
            served && served->path == file.path)
          prepared.emplace(file.path, std::move(*served));
      } catch (const std::exception&) {
        // Served (and its failure logged) on request instead.
      }
    }
    return prepared;
  });
}

std::optional<context::ServedAsset> App::serve(std::string_view path) {
  if (preparing_assets_.valid()) prepared_assets_ = preparing_assets_.get();
  if (auto it = prepared_assets_.find(path); it != prepared_assets_.end()) {
    auto node = prepared_assets_.extract(it);
    return std::move(node.mapped());
  }
  return context::serve_asset(context_.assets, path, context_.config.content_security_policy);
}

std::expected<int, std::string> App::run() {
  // Only the instance that runs gets here: a second start has ended in its plug-ins.
  prepare_assets();
  finish_start();
  QTimer::singleShot(0, this, [this] {
    if (!setup_) return;
    std::expected<void, std::string> result;
    try {
      result = setup_(*this);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
      log::fatal("Failed to setup app", "error encountered during setup hook: " + result.error());
    }
  });
  return qt_->exec();
}

void App::exit(int code) {
  qt_->exit(code);
}

void App::set_profile_storage(const std::string& folder) {
  profile_storage_ = folder;
}

QWebEngineProfile* App::profile() {
  if (profile_) return profile_;
  // A named, persistent profile keeps media device ids and storage stable across runs.
  profile_ = new QWebEngineProfile(QStringLiteral("corvanta"), this);
  if (!profile_storage_.empty()) {
    profile_->setPersistentStoragePath(QString::fromStdString(profile_storage_ + "/storage"));
    profile_->setCachePath(QString::fromStdString(profile_storage_ + "/cache"));
  }
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  auto* settings = profile_->settings();
  settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  // Nothing shows a page's icon (the windows and the tray have their own), and fetching it would
  // decode the page's full-size icon into both processes.
  settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
  auto* handler =
      new AssetSchemeHandler([this](std::string_view path) { return serve(path); }, profile_);
  profile_->installUrlSchemeHandler(kAppScheme, handler);
  return profile_;
}

std::expected<WebviewWindow*, std::string> App::create_window(const WindowOptions& options) {
  if (windows_.contains(options.label)) {
    return std::unexpected("a window labelled " + options.label + " exists already");
  }
  auto* window = new WebviewWindow(*this, options.label);
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setWindowTitle(QString::fromStdString(options.title));
  window->resize(options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    window->setMinimumSize(options.min_width, options.min_height);
  }
  if (options.center) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      window->move(area.center() - QPoint(options.width / 2, options.height / 2));
    }
  }

  window->bridge_ = new Bridge(*this, *window, bridge_key_, window);
  window->channel_ = new QWebChannel(window);
  window->channel_->registerObject(QStringLiteral("ipc"), window->bridge_);
  window->page_->setWebChannel(window->channel_, QWebEngineScript::MainWorld);

  auto add_script = [&](const QString& name, const QString& source) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    window->page_->scripts().insert(script);
  };
  add_script("corvanta-bridge", bridge_bootstrap_script(bridge_key_));
  for (auto& plugin : plugins_) {
    if (auto source = plugin->init_script(); !source.empty()) {
      std::string_view name = plugin->name();
      add_script(QString::fromStdString("corvanta-plugin-" + std::string(name)),
                 QString::fromStdString(source));
    }
  }
  if (!options.initialization_script.empty()) {
    add_script("corvanta-init", QString::fromStdString(options.initialization_script));
  }
  connect(window->page_, &QWebEnginePage::loadStarted, this, [this] {
    // A reload drops the page's subscriptions.
    std::lock_guard lock(listen_mutex_);
    listeners_.clear();
  });
  connect(window->page_, &QWebEnginePage::loadFinished, this, [this](bool) {
    // Start-up frees much of what it allocated (the engine's set-up, the unpacked page, the
    // page's first commands) but the C library keeps those pages; once the page has done its
    // start-up they go back to the system.
    QTimer::singleShot(kReleaseAfterLoad, this, [] { os::release_free_memory(); });
  });

  windows_.emplace(options.label, window);
  QUrl url;
  url.setScheme(kAppScheme);
  url.setHost(kAppHost);
  url.setPath(QString::fromStdString(options.url_path));
  window->view_->setUrl(url);
  if (options.visible) {
    if (options.minimized)
      window->showMinimized();
    else
      window->show();
  }
  return window;
}

WebviewWindow* App::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void App::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
  QString body = QString::fromStdString(payload_text(payload));
  // Background tasks may still finish while the program ends; after teardown began their
  // events go nowhere instead of into a destroyed application.
  std::lock_guard alive(live_app_mutex());
  if (live_app() != this) return;
  QPointer<App> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, name, body] {
        if (!self) return;
        for (auto& [label, window] : self->windows_) window->bridge()->send_event(name, body);
      },
      Qt::QueuedConnection);
}

bool App::page_listens(std::string_view event) const {
  std::lock_guard lock(listen_mutex_);
  auto it = listeners_.find(event);
  return it != listeners_.end() && it->second > 0;
}

void App::on_first_listen(std::string event, std::function<void()> callback) {
  std::lock_guard lock(listen_mutex_);
  first_listen_callbacks_.emplace(std::move(event), std::move(callback));
}

Plugin* App::plugin(std::string_view name) const {
  for (auto& p : plugins_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

std::optional<Reply> App::handle_event_plugin(std::string_view command, const Invocation& inv) {
  if (command != "listen" && command != "unlisten") return std::nullopt;
  auto event = command_arg<std::string>(inv, "event");
  if (!event) return std::unexpected(event.error());
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(listen_mutex_);
    int& count = listeners_[*event];
    if (command == "listen") {
      if (++count == 1) {
        auto range = first_listen_callbacks_.equal_range(*event);
        for (auto it = range.first; it != range.second; ++it)
          callbacks.push_back(std::move(it->second));
        first_listen_callbacks_.erase(range.first, range.second);
      }
    } else if (count > 0) {
      --count;
    }
  }
  // Run after the reply so the page's listen() has resolved before events arrive.
  for (auto& cb : callbacks) QTimer::singleShot(0, this, std::move(cb));
  return Json(nullptr);
}

void App::handle_call(WebviewWindow& window, Invocation&& inv) {
  const std::string name = inv.name();
  if (name.starts_with("plugin:")) {
    bool local = is_app_origin(window.page()->url());
    if (!context_.acl.allows(name, window.label(), local)) {
      inv.reply(std::unexpected("Command " + name + " not allowed by ACL"));
      return;
    }
    auto bar = name.find('|');
    std::string group = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string command = bar == std::string::npos ? std::string() : name.substr(bar + 1);
    std::optional<Reply> reply;
    if (group == "event") {
      reply = handle_event_plugin(command, inv);
    } else if (group == "window") {
      reply = handle_window_command(*this, window, command, inv);
    } else if (Plugin* p = plugin(group)) {
      reply = p->handle(*this, command, inv);
    }
    if (!reply) reply = std::unexpected("Command " + name + " is not available on this platform");
    inv.reply(std::move(*reply));
    return;
  }
  if (!invoke_ || !invoke_(*this, std::move(inv))) {
    inv.reply(std::unexpected("Command " + name + " not found"));
  }
}

void App::dispatch_window_event(WebviewWindow& window, WindowEvent event, bool& prevent) {
  if (window_event_) window_event_(*this, window, event, prevent);
}

}  // namespace quellion::framework
