/*
 * Serves the page's files to the web engine under a custom scheme. The scheme is registered once,
 * and then each request for it goes through the handler. The handler asks its resolver for the
 * decoded path and answers with the bytes and content type, or it fails the request.
 */
#include "framework/asset_scheme.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "lib/log.h"

namespace quellion::framework {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

AssetSchemeHandler::AssetSchemeHandler(Resolver resolver, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), resolver_(std::move(resolver)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // Only the one host is served, and any other host is refused as an invalid URL.
  if (url.host() != kAppHost) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  QString path = url.path(QUrl::FullyDecoded);
  if (path.isEmpty()) path = "/";
  std::optional<context::ServedAsset> served;
  try {
    served = resolver_(path.toStdString());
  } catch (const std::exception& e) {
    log::error("quellion::framework", "cannot serve {}: {}", path.toStdString(), e.what());
  }
  // A resolver that throws is logged and then answered like a missing file.
  if (!served) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // Owned by the job and freed with it.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->content_type), buffer);
}

}  // namespace quellion::framework
