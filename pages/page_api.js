// The page API: the global object `kelpford` in every page of the program's own windows,
// built into the program and run before the page's own scripts. The channel to the program
// is set up at the page's first call: a page that never calls (the start page, most of the
// service's pages) spends nothing on it while it loads. Calls made before the channel is up
// are queued. Each document names itself with a random token, so the native side can tell a
// reply meant for a document that has since gone away.
(function () {
  "use strict";
  if (window.kelpford) return;
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var doc = Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join("");
  var bridge = null;
  var connecting = false;
  var queue = [];
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;
  var nextHandler = 1;

  function send(id, command, args) {
    var isBytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var text;
    try {
      text = isBytes ? "null" : JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      text = "null";
    }
    if (text === undefined) text = "null";
    bridge.invoke(doc, String(id), String(command), text, isBytes);
  }

  function connect() {
    if (typeof qt === "undefined" || !qt.webChannelTransport || typeof QWebChannel === "undefined") {
      setTimeout(connect, 10);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.kelpfordBridge;
      if (!bridge) return;
      bridge.reply.connect(function (toDoc, id, ok, payload) {
        if (toDoc !== doc) return;
        var p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        var value;
        try { value = JSON.parse(payload); } catch (e) { value = payload; }
        if (ok) p.resolve(value); else p.reject(value);
      });
      bridge.event.connect(function (toDoc, name, payload) {
        if (toDoc !== doc) return;
        var value;
        try { value = JSON.parse(payload); } catch (e) { value = null; }
        handlers.forEach(function (h) {
          if (h.event === name) {
            try { h.fn({ event: name, payload: value }); } catch (e) { setTimeout(function () { throw e; }); }
          }
        });
      });
      bridge.hello(doc);
      var waiting = queue;
      queue = [];
      waiting.forEach(function (c) { send(c.id, c.command, c.args); });
    });
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(String(id), { resolve: resolve, reject: reject });
      if (bridge) {
        send(id, command, args);
        return;
      }
      queue.push({ id: id, command: command, args: args });
      if (!connecting) {
        connecting = true;
        connect();
      }
    });
  }

  function listen(event, fn) {
    if (typeof fn !== "function") return Promise.reject("listen needs a handler function");
    return invoke("plugin:event|listen", { event: String(event) }).then(function () {
      var key = nextHandler++;
      handlers.set(key, { event: String(event), fn: fn });
      return function unlisten() {
        handlers.delete(key);
        var still = false;
        handlers.forEach(function (h) { if (h.event === String(event)) still = true; });
        if (!still) invoke("plugin:event|unlisten", { event: String(event) }).catch(function () {});
      };
    });
  }

  Object.defineProperty(window, "kelpford", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, enumerable: false, configurable: false
  });
})();
