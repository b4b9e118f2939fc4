// The one way the pages reach the shell, whichever host shows them:
//   window.nestoraBridge.invoke(name, args) -> Promise of the command's result value; a failed
//                                              call rejects with a plain string, never an Error
//   window.nestoraBridge.closeWindow()      -> closes the page's own window
// Hosts, tried in this order: our WebKitGTK helper, WebView2, and plain HTTP on the page's
// own origin (the browser tests).
(function () {
  'use strict';

  // Pages show rejections as they are; an Error object would read "Error: ..." or "[object".
  function asText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    try {
      return String(err);
    } catch (e) {
      return 'unknown error';
    }
  }

  function webkitBridge(handler) {
    return {
      invoke: function (name, args) {
        return new Promise(function (resolve, reject) {
          var reply;
          try {
            reply = handler.postMessage({ type: 'invoke', name: name, args: args });
          } catch (e) {
            reject(asText(e));
            return;
          }
          Promise.resolve(reply).then(resolve, function (e) { reject(asText(e)); });
        });
      },
      closeWindow: function () {
        window.close();
      }
    };
  }

  function webview2Bridge(webview) {
    var waiting = new Map();
    var nextId = 1;
    webview.addEventListener('message', function (event) {
      var data = event.data;
      if (!data || typeof data !== 'object') return;
      var call = waiting.get(data.id);
      if (!call) return;
      if (data.type === 'resolve') {
        waiting.delete(data.id);
        call.resolve(data.value);
      } else if (data.type === 'reject') {
        waiting.delete(data.id);
        call.reject(asText(data.error));
      }
    });
    return {
      invoke: function (name, args) {
        return new Promise(function (resolve, reject) {
          var id = nextId++;
          waiting.set(id, { resolve: resolve, reject: reject });
          try {
            webview.postMessage({ type: 'invoke', id: id, name: name, args: args });
          } catch (e) {
            waiting.delete(id);
            reject(asText(e));
          }
        });
      },
      closeWindow: function () {
        webview.postMessage({ type: 'close' });
      }
    };
  }

  function httpBridge() {
    return {
      invoke: function (name, args) {
        return fetch('/invoke/' + encodeURIComponent(name), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(args)
        }).then(function (response) {
          return response.text().then(function (text) {
            if (response.status !== 200) throw text;
            return JSON.parse(text);
          });
        }).catch(function (e) {
          throw asText(e);
        });
      },
      closeWindow: function () {
        // The host records the close; the window goes whether or not that worked.
        return fetch('/close', { method: 'POST' }).catch(function () {}).then(function () {
          window.close();
        });
      }
    };
  }

  var w = window;
  var bridge;
  if (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.nestora) {
    bridge = webkitBridge(w.webkit.messageHandlers.nestora);
  } else if (w.chrome && w.chrome.webview) {
    bridge = webview2Bridge(w.chrome.webview);
  } else {
    bridge = httpBridge();
  }
  w.nestoraBridge = Object.freeze(bridge);
})();
