// The command bridge: the page's calls arrive here over QWebChannel, replies and events go back
// as signals. Raw bodies travel as numbered base64 chunks ahead of their call.
#pragma once

#include <QObject>
#include <QString>

#include <map>
#include <string>
#include <vector>

namespace quellion::framework {

class App;
class WebviewWindow;

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(App& app, WebviewWindow& window, std::string key, QObject* parent = nullptr);

  // headers_json: an object of text values; raw_chunks: the number of chunks sent before this
  // call for a raw body, or -1 for named JSON arguments.
  Q_INVOKABLE void invoke(const QString& key, const QString& id, const QString& name,
                          const QString& args_json, const QString& headers_json, int raw_chunks);
  Q_INVOKABLE void rawChunk(const QString& key, const QString& id, int seq, const QString& base64);

  void send_reply(const QString& id, bool ok, const QString& payload_json);
  void send_event(const QString& name, const QString& payload_json);

 Q_SIGNALS:
  void reply(const QString& id, bool ok, const QString& payload_json);
  void event(const QString& name, const QString& payload_json);

 private:
  App& app_;
  WebviewWindow& window_;
  std::string key_;
  std::map<QString, std::vector<std::string>> chunks_;
};

// The script injected before the page's own: qwebchannel.js and window.__CORVANTA_IPC__.
QString bridge_bootstrap_script(const std::string& key);

}  // namespace quellion::framework
