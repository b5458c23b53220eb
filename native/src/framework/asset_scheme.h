// Serves the embedded page under app://localhost, a secure, CORS-enabled origin.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include <functional>
#include <optional>

#include "context/page_assets.h"

namespace quellion::framework {

inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "localhost";

// Must run before the QApplication is created.
void register_app_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using Resolver = std::function<std::optional<context::ServedAsset>(std::string_view path)>;
  explicit AssetSchemeHandler(Resolver resolver, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  Resolver resolver_;
};

}  // namespace quellion::framework
