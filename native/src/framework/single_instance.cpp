/*
 * Keeps one running instance per application identifier. initialize claims the instance with this
 * start's arguments and working folder: a later start hands them over and exits with code 0, an
 * unconfirmed hand-over is fatal, and a failed claim only logs a warning. The first instance keeps
 * the listener and watches its descriptor with a QSocketNotifier, so messages from later starts
 * are processed on the Qt event loop and reach the handler.
 */
#include "framework/single_instance.h"

#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "framework/application.h"
#include "lib/log.h"
#include "os/instance.h"

namespace quellion::framework {
namespace {

constexpr const char* kTarget = "quellion::framework::single_instance";

}  // namespace

SingleInstancePlugin::SingleInstancePlugin(SecondInstanceHandler handler)
    : handler_(std::move(handler)) {}

// The application deletes the notifier, one of its children, before its plug-ins.
SingleInstancePlugin::~SingleInstancePlugin() = default;

std::expected<void, std::string> SingleInstancePlugin::initialize(App& app) {
  std::error_code ec;
  // If the working folder cannot be read, an empty string is sent in its place.
  auto cwd = std::filesystem::current_path(ec);
  os::InstanceMessage message{app.args(), ec ? std::string() : cwd.string()};
  os::InstanceEvents events;
  events.message = [handler = handler_, &app](os::InstanceMessage m) {
    handler(app, m.args, m.cwd);
  };
  events.warning = [](std::string_view text) { log::warn(kTarget, "{}", text); };
  auto claim = os::claim_instance(app.context().config.identifier, message, std::move(events));
  if (!claim) {
    // Better a second window than no telephone at all.
    log::warn(kTarget, "running without the single-instance check: {}", claim.error());
    return {};
  }
  if (claim->unconfirmed) {
    log::fatal(
        "Another instance of the program is running but did not confirm that it received the "
        "arguments of this start");
  }
  if (claim->handed_over) {
    log::info(kTarget, "handed the arguments to the running instance");
    // std::_Exit skips the flushing of stdio buffers, so buffered output would otherwise be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  listener_ = std::move(claim->listener);
  // Without a descriptor no notifier is made, and the listener is never asked to process messages.
  if (auto fd = listener_->descriptor()) {
    notifier_ = new QSocketNotifier(*fd, QSocketNotifier::Read, &app);
    QObject::connect(notifier_, &QSocketNotifier::activated, &app,
                     [listener = listener_.get()] { listener->process(); });
  }
  return {};
}

}  // namespace quellion::framework
