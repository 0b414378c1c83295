/*
 * Builds the page-side bridge script by placing a filtered token between two fixed JavaScript
 * halves. The script installs a frozen, non-configurable window.__QUORVANE_IPC__ only once, and
 * only when the webkit message handler exists. invoke posts token-tagged JSON messages and keeps
 * each promise by id until an answer arrives. The shell hands back batches through __deliver,
 * which bridge_delivery_body calls. Events are merged per name and shown at most once per
 * animation frame. Answers and drag-drop deliveries first flush waiting events, so they are never
 * seen ahead of an earlier event.
 */
#include "shell/bridge_script.h"

namespace quorvane {

namespace {

// The prefix ends inside an open string literal and kSuffix begins by closing it, so the token
// sits between quotes. A second run, or a page without the handler, returns before touching
// window.
constexpr std::string_view kPrefix = R"JS((function () {
  "use strict";
  if (window.__QUORVANE_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.quorvane;
  if (!channel) return;
  var token = ")JS";

// Ids start at 1. invoke rejects when the args cannot be serialised, and drops the pending entry
// when postMessage throws. An answer for an unknown id is ignored. Deleting an event before
// setting it moves its name to the end of the Map's insertion order, so events show in order of
// their latest arrival. A hidden page is flushed by a 100 ms timer instead of a frame.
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

  // Events carry a state: the newest of each name waits for the next animation frame, so the page
  // draws each state at most once a frame however fast they come. Anything else that arrives first
  // shows the waiting events, so that no answer is seen before a progress posted ahead of it.
  var waitingEvents = new Map();
  var showRequested = false;
  var nextFrame = window.requestAnimationFrame.bind(window);
  var later = window.setTimeout.bind(window);

  function showEvents() {
    if (waitingEvents.size === 0) return;
    var waiting = Array.from(waitingEvents);
    waitingEvents.clear();
    waiting.forEach(function (entry) {
      var payload;
      try {
        payload = JSON.parse(entry[1]);
      } catch (e) {
        return;
      }
      var set = listeners.get(entry[0]);
      if (set) notify(set, payload);
    });
  }

  function show() {
    showRequested = false;
    showEvents();
  }

  // Frames are told apart by the document's frame time: the engine may run a second round of
  // callbacks within a frame already shown, and that round waits for the next frame.
  var lastFrameShown = null;
  function onFrame() {
    var time = document.timeline.currentTime;
    if (time === lastFrameShown) {
      nextFrame(onFrame);
      return;
    }
    lastFrameShown = time;
    show();
  }

  function requestShow() {
    if (showRequested) return;
    showRequested = true;
    // A hidden page draws no frames.
    if (document.visibilityState === "hidden") later(show, 100);
    else nextFrame(onFrame);
  }

  function answer(id, ok, text) {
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
  }

  // One batch from the native side: { count, "0": delivery, "1": delivery, ... } in posting order.
  function deliver(batch) {
    var count = batch && typeof batch.count === "number" ? batch.count : 0;
    for (var i = 0; i < count; i++) {
      var d = batch[String(i)];
      if (!d) continue;
      if (d.kind === "event") {
        var name = String(d.name);
        waitingEvents.delete(name);
        waitingEvents.set(name, d.text);
        requestShow();
        continue;
      }
      showEvents();
      if (d.kind === "answer") {
        answer(d.id, !!d.ok, d.text);
      } else if (d.kind === "dragDrop") {
        var payload;
        try {
          payload = JSON.parse(d.text);
        } catch (e) {
          continue;
        }
        notify(dropHandlers, payload);
      }
    }
  }

  var bridge = { invoke: invoke, listen: listen, onDragDrop: onDragDrop };
  Object.defineProperty(bridge, "__deliver", { value: deliver });
  Object.freeze(bridge);
  Object.defineProperty(window, "__QUORVANE_IPC__", { value: bridge, writable: false, configurable: false });
})();
)JS";

}  // namespace

// Only ASCII letters, digits and '-' are kept, so the token cannot end the string literal. A token
// with any other character would be embedded differently from the one decode_bridge_message
// compares against.
std::string bridge_script(std::string_view token) {
  std::string out(kPrefix);
  for (char c : token) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (plain) out += c;
  }
  out += kSuffix;
  return out;
}

// The body names `batch` as a free variable, which the caller must bind as the function's
// argument. The check makes delivery a no-op before the bridge exists or on a page where it never
// installed.
std::string_view bridge_delivery_body() {
  return "var b = window.__QUORVANE_IPC__; if (b && b.__deliver) b.__deliver(batch);";
}

}  // namespace quorvane
