/*
 * Receives the page's calls over the web channel, turns each into an Invocation for
 * App::handle_call and sends the result back through the reply signal. Every call and chunk
 * carries the key that the bootstrap script injected. A raw body arrives first as base64 chunks
 * kept per call id, which invoke then joins and removes. The responder may run on any thread, so
 * it queues the reply onto the main thread and drops it if the bridge is gone.
 */
#include "framework/bridge.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <fmt/format.h>

#include "context/app_context.h"
#include "framework/application.h"
#include "framework/webview_window.h"
#include "lib/log.h"
#include "lib/strict_json.h"

namespace quellion::framework {

Bridge::Bridge(App& app, WebviewWindow& window, std::string key, QObject* parent)
    : QObject(parent), app_(app), window_(window), key_(std::move(key)) {}

void Bridge::rawChunk(const QString& key, const QString& id, int seq, const QString& base64) {
  // A chunk with the wrong key is dropped silently, with no reply.
  if (key.toStdString() != key_) return;
  auto& chunks = chunks_[id];
  // seq must equal the count held so far: 0, 1, 2 is accepted, while 0, 2 erases all of the id's
  // chunks, so its call later fails.
  if (seq != static_cast<int>(chunks.size())) {
    // Chunks arrive in order over the one channel; anything else is a broken sender.
    chunks_.erase(id);
    return;
  }
  QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
  chunks.emplace_back(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void Bridge::invoke(const QString& key, const QString& id, const QString& name,
                    const QString& args_json, const QString& headers_json, int raw_chunks) {
  if (key.toStdString() != key_) {
    send_reply(id, false, QString::fromStdString(Json("invalid bridge key").dump()));
    return;
  }
  std::map<std::string, std::string> headers;
  // Headers that fail to parse or are not an object leave the map empty; names are lower-cased and
  // values that are not text are skipped.
  Json parsed_headers =
      strict_json::parse_value<Json>(headers_json.toStdString()).value_or(nullptr);
  if (parsed_headers.is_object()) {
    for (auto& [k, v] : parsed_headers.items()) {
      if (!v.is_string()) continue;
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[lower] = v.get<std::string>();
    }
  }
  std::variant<OrderedJson, RawBody> body;
  if (raw_chunks >= 0) {
    RawBody raw;
    auto it = chunks_.find(id);
    // Zero chunks gives an empty body even with no entry; otherwise the count must match exactly.
    if (raw_chunks > 0 &&
        (it == chunks_.end() || static_cast<int>(it->second.size()) != raw_chunks)) {
      chunks_.erase(id);
      send_reply(id, false,
                 QString::fromStdString(Json("the request body was not received whole").dump()));
      return;
    }
    if (it != chunks_.end()) {
      for (auto& c : it->second) raw.bytes += c;
      chunks_.erase(it);
    }
    body = std::move(raw);
  } else {
    // Deeper arguments would be refused later anyway (a stored document that deep could not be
    // read back), and copying them could exhaust the stack.
    auto args = strict_json::parse_value<OrderedJson>(args_json.toStdString());
    if (!args && args.error().kind == strict_json::ParseError::Kind::too_deep) {
      send_reply(id, false,
                 QString::fromStdString(reply_text(std::unexpected(
                     fmt::format("invalid args for command `{}`: nested deeper than {} levels",
                                 name.toStdString(), strict_json::kDefaultMaxDepth)))));
      return;
    }
    // Arguments that fail to parse for any reason other than depth become an empty object.
    body = args ? std::move(*args) : OrderedJson::object();
  }
  // Guards against the bridge being destroyed before a late reply lands.
  QPointer<Bridge> self(this);
  auto responder = [self, id](Reply result) {
    // Replies may come from the runtime's threads; the bridge lives on the main thread.
    QString payload = QString::fromStdString(reply_text(result));
    bool ok = result.has_value();
    QCoreApplication* qt = QCoreApplication::instance();
    if (!qt) return;  // the program is ending
    QMetaObject::invokeMethod(
        qt,
        [self, id, ok, payload] {
          if (self) self->send_reply(id, ok, payload);
        },
        Qt::QueuedConnection);
  };
  app_.handle_call(window_, Invocation(name.toStdString(), std::move(body), std::move(headers),
                                       window_.label(), std::move(responder)));
}

void Bridge::send_reply(const QString& id, bool ok, const QString& payload_json) {
  Q_EMIT reply(id, ok, payload_json);
}

void Bridge::send_event(const QString& name, const QString& payload_json) {
  Q_EMIT event(name, payload_json);
}

// qwebchannel.js comes from Qt's resources, and if it cannot be opened only the client script is
// returned. The client script's %KEY% placeholder is set to the bridge key.
QString bridge_bootstrap_script(const std::string& key) {
  QFile file(":/qtwebchannel/qwebchannel.js");
  QString channel_js;
  if (file.open(QIODevice::ReadOnly)) channel_js = QString::fromUtf8(file.readAll());
  QString ipc = QString::fromUtf8(context::bridge_client_js().data(),
                                  static_cast<qsizetype>(context::bridge_client_js().size()));
  ipc.replace("%KEY%", QString::fromStdString(key));
  return channel_js + "\n" + ipc;
}

}  // namespace quellion::framework
