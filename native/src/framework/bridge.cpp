#include "framework/bridge.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "framework/application.h"
#include "framework/webview_window.h"
#include "lib/log.h"

namespace quellion::framework {

Bridge::Bridge(App& app, WebviewWindow& window, std::string key, QObject* parent)
    : QObject(parent), app_(app), window_(window), key_(std::move(key)) {}

void Bridge::rawChunk(const QString& key, const QString& id, int seq, const QString& base64) {
  if (key.toStdString() != key_) return;
  auto& chunks = chunks_[id];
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
  Json parsed_headers = Json::parse(headers_json.toStdString(), nullptr, false);
  if (parsed_headers.is_object()) {
    for (auto& [k, v] : parsed_headers.items()) {
      if (!v.is_string()) continue;
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[lower] = v.get<std::string>();
    }
  }
  std::variant<Json, RawBody> body;
  if (raw_chunks >= 0) {
    RawBody raw;
    auto it = chunks_.find(id);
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
    Json args = Json::parse(args_json.toStdString(), nullptr, false);
    if (args.is_discarded()) args = Json::object();
    body = std::move(args);
  }
  QPointer<Bridge> self(this);
  auto responder = [self, id](Reply result) {
    // Replies may come from the runtime's threads; the bridge lives on the main thread.
    QString payload = QString::fromStdString(result ? result->dump() : Json(result.error()).dump());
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

QString bridge_bootstrap_script(const std::string& key) {
  QFile file(":/qtwebchannel/qwebchannel.js");
  QString channel_js;
  if (file.open(QIODevice::ReadOnly)) channel_js = QString::fromUtf8(file.readAll());
  static const char* kIpc = R"JS(
(function () {
  'use strict';
  if (window.__CORVANTA_IPC__) return;
  var KEY = '%KEY%';
  var CHUNK = 196608;
  var nextId = 1;
  var pending = new Map();
  var handlers = new Map();
  var nextHandler = 1;
  function parse(text) {
    if (text === '') return null;
    try { return JSON.parse(text); } catch (e) { return text; }
  }
  var channel = new Promise(function (resolve) {
    var web = new QWebChannel(qt.webChannelTransport, function (ch) {
      var ipc = ch.objects.ipc;
      ipc.reply.connect(function (id, ok, payload) {
        var p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        var value = parse(payload);
        if (ok) p.resolve(value); else p.reject(typeof value === 'string' ? value : String(value));
      });
      ipc.event.connect(function (name, payload) {
        var set = handlers.get(name);
        if (!set) return;
        var value = parse(payload);
        Array.from(set.values()).forEach(function (h) {
          try { h(value); } catch (e) { console.error(e); }
        });
      });
      resolve(ipc);
    });
    // After a reload the native side may still answer calls of the previous document; those
    // answers have no callback here and must not throw.
    var handleResponse = web.handleResponse;
    web.handleResponse = function (message) {
      if (!message || typeof web.execCallbacks[message.id] !== 'function') return;
      handleResponse.call(web, message);
    };
  });
  function toBytes(a) {
    if (a instanceof ArrayBuffer) return new Uint8Array(a);
    if (ArrayBuffer.isView(a)) return new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
    return null;
  }
  function base64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }
  function invoke(name, args, headers) {
    return channel.then(function (ipc) {
      return new Promise(function (resolve, reject) {
        var id = String(nextId++);
        pending.set(id, { resolve: resolve, reject: reject });
        var h = JSON.stringify(headers || {});
        var bytes = toBytes(args);
        if (bytes) {
          var seq = 0;
          for (var off = 0; off < bytes.length; off += CHUNK) {
            ipc.rawChunk(KEY, id, seq++, base64(bytes.subarray(off, off + CHUNK)));
          }
          ipc.invoke(KEY, id, String(name), '', h, seq);
        } else {
          ipc.invoke(KEY, id, String(name), JSON.stringify(args === undefined ? {} : args), h, -1);
        }
      });
    });
  }
  function listen(event, handler) {
    var set = handlers.get(event);
    var first = !set;
    if (!set) { set = new Map(); handlers.set(event, set); }
    var id = nextHandler++;
    set.set(id, handler);
    if (!first) return Promise.resolve(id);
    return invoke('plugin:event|listen', { event: event }).then(function () { return id; });
  }
  function unlisten(event, id) {
    var set = handlers.get(event);
    if (!set || !set.delete(id)) return Promise.resolve();
    if (set.size > 0) return Promise.resolve();
    handlers.delete(event);
    return invoke('plugin:event|unlisten', { event: event }).then(function () {});
  }
  Object.defineProperty(window, '__CORVANTA_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten }),
    writable: false, configurable: false
  });
})();
)JS";
  QString ipc = QString::fromUtf8(kIpc);
  ipc.replace("%KEY%", QString::fromStdString(key));
  return channel_js + "\n" + ipc;
}

}  // namespace quellion::framework
