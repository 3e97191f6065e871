// The web Notification interface over the notification plug-in's commands.
// The permission is asked for once per page load and shown as "granted",
// "denied" or "default" (no answer).
(function () {
  'use strict';
  const bridge = window.__QV_BRIDGE__;
  if (!bridge) {
    return;
  }
  let permission = 'default';

  function permissionOf(answer) {
    if (answer === true || answer === 'granted') {
      return 'granted';
    }
    if (answer === false || answer === 'denied') {
      return 'denied';
    }
    return 'default';
  }

  bridge.invoke('plugin:notification|is_permission_granted', {}).then(function (answer) {
    permission = permissionOf(answer);
  }, function () {});

  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      const given = options || {};
      this.title = String(title);
      this.body = given.body || '';
      this.icon = given.icon || '';
      this.tag = given.tag || '';
      this.data = given.data === undefined ? null : given.data;
      this.onclick = null;
      this.onshow = null;
      this.onerror = null;
      this.onclose = null;
      const sent = { title: this.title, body: this.body };
      if (this.icon) {
        sent.icon = this.icon;
      }
      if (this.tag) {
        sent.tag = this.tag;
      }
      bridge.invoke('plugin:notification|notify', { options: sent }).then(() => {
        const shown = new Event('show');
        this.dispatchEvent(shown);
        if (typeof this.onshow === 'function') {
          this.onshow(shown);
        }
      }, () => {
        const failed = new Event('error');
        this.dispatchEvent(failed);
        if (typeof this.onerror === 'function') {
          this.onerror(failed);
        }
      });
    }

    close() {}

    static get permission() {
      return permission;
    }

    static requestPermission(callback) {
      return bridge.invoke('plugin:notification|request_permission', {}).then(function (answer) {
        permission = permissionOf(answer);
        if (typeof callback === 'function') {
          callback(permission);
        }
        return permission;
      });
    }
  }

  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
})();
