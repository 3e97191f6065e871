// Tells the harness, on the console, that the page is up and which version
// runs; it does nothing else, so the launch-time update is the only attempt.
(function () {
  'use strict';
  const bridge = window.__QV_BRIDGE__;
  const version = bridge ? bridge.invoke('plugin:app|version', {}) : Promise.reject(new Error('no bridge'));
  version.then(function (v) {
    console.log('E2E ready ' + JSON.stringify({ version: v }));
  }, function (e) {
    console.log('E2E ready ' + JSON.stringify({ error: String(e) }));
  });
})();
