#include "shell/bridge_script.h"

namespace quorvane {

namespace {

constexpr std::string_view kPrefix = R"JS((function () {
  "use strict";
  if (window.__QUORVANE_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.quorvane;
  if (!channel) return;
  var token = ")JS";

constexpr std::string_view kSuffix = R"JS(";
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var dropHandlers = new Set();

  function messageOf(e) {
    return String(e && e.message ? e.message : e);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(messageOf(e));
        return;
      }
      if (text === undefined) text = "{}";
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        // A lone surrogate in the name would make the message unreadable and leave the call
        // unanswered: it travels as U+FFFD, so the name is refused like any unknown one.
        var name = String(cmd).toWellFormed();
        var sent = channel.postMessage(JSON.stringify({ token: token, kind: "invoke", id: id, cmd: name, args: text }));
        if (sent && typeof sent.catch === "function") sent.catch(function () {});
      } catch (e) {
        pending.delete(id);
        reject(messageOf(e));
      }
    });
  }

  function subscribe(set, handler) {
    var entry = { handler: handler };
    set.add(entry);
    return Promise.resolve(function () {
      set.delete(entry);
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    return subscribe(set, handler);
  }

  function onDragDrop(handler) {
    return subscribe(dropHandlers, handler);
  }

  function notify(set, payload) {
    Array.from(set).forEach(function (entry) {
      try {
        entry.handler(payload);
      } catch (e) {
        setTimeout(function () {
          throw e;
        });
      }
    });
  }

  function deliver(kind, id, name, ok, text) {
    if (kind === "answer") {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) {
        call.reject(text);
        return;
      }
      var value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        call.reject("invalid answer: " + messageOf(e));
        return;
      }
      call.resolve(value);
      return;
    }
    var payload;
    try {
      payload = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (kind === "event") {
      var set = listeners.get(name);
      if (set) notify(set, payload);
    } else if (kind === "dragDrop") {
      notify(dropHandlers, payload);
    }
  }

  var bridge = { invoke: invoke, listen: listen, onDragDrop: onDragDrop };
  Object.defineProperty(bridge, "__deliver", { value: deliver });
  Object.freeze(bridge);
  Object.defineProperty(window, "__QUORVANE_IPC__", { value: bridge, writable: false, configurable: false });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string out(kPrefix);
  for (char c : token) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (plain) out += c;
  }
  out += kSuffix;
  return out;
}

std::string_view bridge_delivery_body() {
  return "var b = window.__QUORVANE_IPC__; if (b && b.__deliver) b.__deliver(kind, id, name, ok, text);";
}

}  // namespace quorvane
