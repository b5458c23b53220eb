#include "framework/single_instance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "framework/application.h"
#include "lib/log.h"
#include "os/instance.h"

namespace quellion::framework {
namespace {

constexpr const char* kTarget = "quellion::framework::single_instance";
// A later start sends its whole message at once; one that stalls is dropped.
constexpr int kReadTimeoutMs = 5000;

// One connection from a later start: reads its message, confirms, and hands it on.
class Connection : public QObject {
 public:
  Connection(App& app, int fd, SecondInstanceHandler handler)
      : QObject(&app), app_(app), fd_(fd), handler_(std::move(handler)) {
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { on_readable(); });
    QTimer::singleShot(kReadTimeoutMs, this, [this] {
      if (done_) return;
      log::warn(kTarget, "a later start did not send its arguments in time");
      finish();
    });
  }
  ~Connection() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void on_readable() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        finish();
        return;
      }
      buffer_.append(buf, static_cast<size_t>(n));
      auto decoded = os::decode_instance_message(buffer_);
      if (!decoded) {
        log::warn(kTarget, "dropped a message from a later start: {}", decoded.error());
        finish();
        return;
      }
      if (*decoded) {
        ::send(fd_, &os::kInstanceAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        auto message = std::move(**decoded);
        finish();
        handler_(app_, message.args, message.cwd);
        return;
      }
    }
  }

  void finish() {
    if (done_) return;
    done_ = true;
    notifier_->setEnabled(false);
    deleteLater();
  }

  App& app_;
  int fd_;
  SecondInstanceHandler handler_;
  QSocketNotifier* notifier_ = nullptr;
  std::string buffer_;
  bool done_ = false;
};

}  // namespace

SingleInstancePlugin::SingleInstancePlugin(SecondInstanceHandler handler)
    : handler_(std::move(handler)) {}

SingleInstancePlugin::~SingleInstancePlugin() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::expected<void, std::string> SingleInstancePlugin::initialize(App& app) {
  auto dir = os::instance_dir(app.context().config.identifier);
  if (!dir) {
    // Better a second window than no telephone at all.
    log::warn(kTarget, "running without the single-instance check: {}", dir.error());
    return {};
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  os::InstanceMessage message{app.args(), ec ? std::string() : cwd.string()};
  auto claim = os::claim_instance(*dir, message);
  if (!claim) {
    log::warn(kTarget, "running without the single-instance check: {}", claim.error());
    return {};
  }
  if (claim->handed_over) {
    log::info(kTarget, "handed the arguments to the running instance");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  listen_fd_ = claim->listen_fd;
  notifier_ = new QSocketNotifier(listen_fd_, QSocketNotifier::Read, &app);
  QObject::connect(notifier_, &QSocketNotifier::activated, &app,
                   [this, &app] { accept_connections(app); });
  return {};
}

void SingleInstancePlugin::accept_connections(App& app) {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto uid = os::peer_uid(fd);
    if (!uid || *uid != ::getuid()) {
      log::warn(kTarget, "refused a connection from another user");
      ::close(fd);
      continue;
    }
    new Connection(app, fd, handler_);
  }
}

}  // namespace quellion::framework
