// One running instance per user. Initialised before set-up: a later start hands its arguments
// and working folder to the running instance and ends with exit code 0 before any window exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugin.h"

class QSocketNotifier;

namespace quellion::os {
class InstanceListener;
}  // namespace quellion::os

namespace quellion::framework {

using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceHandler handler);
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  std::expected<void, std::string> initialize(App& app) override;

 private:
  SecondInstanceHandler handler_;
  std::unique_ptr<os::InstanceListener> listener_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace quellion::framework
