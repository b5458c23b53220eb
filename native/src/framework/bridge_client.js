// The page's side of the command bridge, injected into every document before its own scripts:
// invoke, listen and unlisten over the QWebChannel object "ipc", frozen on
// window.__CORVANTA_IPC__. The native side puts the bridge's key for this run into KEY.
// Plain script (no modules) for Chromium 102; QWebChannel comes from qwebchannel.js injected
// just before it.
/* global QWebChannel, qt */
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
    try { return JSON.parse(text); } catch { return text; }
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
