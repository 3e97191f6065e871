// Reports on the console when the window shows the loaded page maximized
// (wider than the configured 1280 pixels), then times sequential command
// round trips: through the bridge when there is one, else a raw fetch to
// the minimal program's own scheme.
(function () {
  'use strict';
  const CALLS = 2000;
  let ready = false;

  function check() {
    if (ready || document.readyState !== 'complete' || document.visibilityState !== 'visible' ||
        window.innerWidth <= 1280) {
      return;
    }
    ready = true;
    console.log('BENCH ready');
    setTimeout(roundTrips, 50);
  }

  const bridge = window.__QV_BRIDGE__;
  function call() {
    if (bridge) {
      return bridge.invoke('plugin:app|version', {});
    }
    return fetch('ipc://localhost/version', { method: 'POST', body: '{}' }).then(function (r) { return r.json(); });
  }

  async function roundTrips() {
    for (let i = 0; i < 50; i++) {
      await call();
    }
    const start = performance.now();
    for (let i = 0; i < CALLS; i++) {
      await call();
    }
    const perCallUs = (performance.now() - start) * 1000 / CALLS;
    console.log('BENCH roundtrip ' + perCallUs.toFixed(1));
  }

  window.addEventListener('load', check);
  window.addEventListener('resize', check);
  document.addEventListener('visibilitychange', check);
})();
