// Times page fetches of embedded assets of four sizes, then command round
// trips while several of the largest are fetched at once. Reports on the
// console: "BENCH fetch <size> <median ms>", "BENCH stall ..." and "BENCH done".
// The page's clock counts whole milliseconds, so fetches are timed in batches
// (a batch's time over its count) and the median is over the batches.
// Through the bridge when there is one, else a raw fetch to the raw program's
// own command scheme.
(function () {
  'use strict';
  // name, bytes, fetches in a batch
  const SIZES = [['10k', 10 << 10, 100], ['100k', 100 << 10, 40], ['1m', 1 << 20, 6], ['5m', 5 << 20, 2]];
  const ROUNDS = 8;  // sizes interleaved: each round times one batch of every size
  const PARALLEL = 4;
  const EACH = 5;
  let serial = 0;

  const bridge = window.__QV_BRIDGE__;
  function call() {
    if (bridge) return bridge.invoke('plugin:app|version', {});
    return fetch('ipc://localhost/version', { method: 'POST', body: '{}' }).then(function (r) { return r.json(); });
  }

  async function fetchOnce(name, bytes) {
    const response = await fetch('/assets/asset-' + name + '.js?' + (serial++), { cache: 'no-store' });
    const body = await response.arrayBuffer();
    if (body.byteLength !== bytes) throw new Error(name + ': ' + body.byteLength + ' bytes');
  }

  async function batch(name, bytes, count) {
    const start = performance.now();
    for (let i = 0; i < count; i++) await fetchOnce(name, bytes);
    return (performance.now() - start) / count;
  }

  function median(values) {
    const sorted = values.slice().sort(function (a, b) { return a - b; });
    return sorted[Math.floor(sorted.length / 2)];
  }

  async function timeCalls(list, until) {
    while (until()) {
      const start = performance.now();
      await call();
      list.push(performance.now() - start);
    }
  }

  async function run() {
    for (const [name, bytes] of SIZES) {
      await fetchOnce(name, bytes);
      await fetchOnce(name, bytes);
    }
    const times = {};
    for (let round = 0; round < ROUNDS; round++) {
      for (const [name, bytes, count] of SIZES) {
        times[name] = times[name] || [];
        times[name].push(await batch(name, bytes, count));
      }
    }
    for (const [name] of SIZES) console.log('BENCH fetch ' + name + ' ' + median(times[name]).toFixed(3));

    // Single calls take well under the clock's millisecond: what shows is
    // whether one was held up for milliseconds.
    console.log('BENCH idle');
    const idle = [];
    let left = 200;
    await timeCalls(idle, function () { return left-- > 0; });
    const during = [];
    let busy = true;
    console.log('BENCH storm');
    const big = SIZES[SIZES.length - 1];
    const storm = Promise.all(Array.from({ length: PARALLEL }, async function () {
      for (let k = 0; k < EACH; k++) await fetchOnce(big[0], big[1]);
    })).then(function () { busy = false; });
    await timeCalls(during, function () { return busy; });
    await storm;
    console.log('BENCH calm');
    const sorted = during.slice().sort(function (a, b) { return a - b; });
    const held = during.filter(function (ms) { return ms >= 5; }).length;
    console.log('BENCH stall ' + median(idle).toFixed(3) + ' ' + sorted[Math.floor(sorted.length * 0.9)].toFixed(3) +
                ' ' + sorted[sorted.length - 1].toFixed(3) + ' ' + during.length + ' ' + held);
    console.log('BENCH done');
  }

  window.addEventListener('load', function () { setTimeout(function () { run().catch(function (e) { console.log('BENCH failed ' + e); }); }, 100); });
})();
