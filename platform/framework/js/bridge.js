// The command bridge between the page and the native side. Commands travel as
// POST requests to the bridge scheme; the native side tells the app's own
// pages from others by the request's Origin, which the page cannot forge.
(function () {
  'use strict';
  if (window.__QV_BRIDGE__) {
    return;
  }

  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn: typeof fn === 'function' ? fn : function () {}, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Called by the native side with the payload of an event (or any other
  // message for a registered callback).
  function __dispatch(id, payload) {
    const entry = callbacks.get(id);
    if (!entry) {
      return;
    }
    if (entry.once) {
      callbacks.delete(id);
    }
    entry.fn(payload);
  }

  // Resolves with the command's JSON value; rejects with its text. Every
  // answer of the native side is JSON, a rejection's a JSON string.
  function invoke(cmd, args) {
    const body = JSON.stringify(args === undefined ? {} : args);
    // No custom headers: the request stays a simple one for the web process.
    return fetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body: body }).then(function (response) {
      return response.json().then(function (value) {
        if (response.ok) {
          return value;
        }
        throw value;
      });
    });
  }

  // Subscribes `handler` to `event`; resolves with a function that
  // unsubscribes it again.
  function listen(event, handler) {
    const id = transformCallback(handler);
    return invoke('plugin:event|listen', { event: event, handler: id, target: { kind: 'Any' } })
      .then(function (eventId) {
        return function unlisten() {
          unregisterCallback(id);
          return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
        };
      }, function (error) {
        unregisterCallback(id);
        throw error;
      });
  }

  Object.defineProperty(window, '__QV_BRIDGE__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      __dispatch: __dispatch,
      listen: listen,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
