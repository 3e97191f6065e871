// Links that ask for a new window (target="_blank") open in the desktop's
// default handler: the app has exactly one window.
(function () {
  'use strict';
  const bridge = window.__QV_BRIDGE__;
  if (!bridge) {
    return;
  }
  const OUTSIDE = /^(https?:\/\/|mailto:|tel:)/i;

  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0) {
      return;
    }
    const link = event.target && event.target.closest ? event.target.closest('a[target="_blank"]') : null;
    if (!link || !OUTSIDE.test(link.href)) {
      return;
    }
    event.preventDefault();
    bridge.invoke('plugin:shell|open', { path: link.href }).catch(function (error) {
      console.error('opening ' + link.href + ' failed: ' + (typeof error === 'string' ? error : JSON.stringify(error)));
    });
  });
})();
