// Times sequential command round trips once the page has loaded: through the
// bridge when there is one, else a raw fetch to the minimal program's own
// scheme carrying the same body. Reports microseconds per call for each case
// as one console line.
(function () {
  'use strict';
  const KIB = 1024;
  const ROUNDS = 5;

  // Text as pages carry it: mostly ASCII, with quotes, line feeds and
  // non-ASCII letters that JSON escapes or encodes in several bytes.
  function text(bytes) {
    const sentence = 'Grüße aus der Werkstatt: "bridge" payload line\n';
    return sentence.repeat(Math.ceil(bytes / sentence.length)).slice(0, bytes);
  }

  const cases = [
    { name: 'version', command: 'plugin:app|version', args: {}, calls: 2000 },
    { name: 'emit-64k', command: 'plugin:event|emit', args: { event: 'bench://sink', payload: text(64 * KIB) },
      calls: 400 },
    { name: 'emit-1m', command: 'plugin:event|emit', args: { event: 'bench://sink', payload: text(1024 * KIB) },
      calls: 100 },
  ];

  // Through the bridge; or a raw fetch whose page makes the JSON body of the
  // same arguments for each call, as any page calling a JSON endpoint does.
  const bridge = window.__QV_BRIDGE__;
  function post(c, body) {
    return fetch('ipc://localhost/' + encodeURIComponent(c.command), { method: 'POST', body: body })
      .then(function (r) { return r.json(); });
  }
  function caller(c) {
    if (bridge) {
      return function () { return bridge.invoke(c.command, c.args); };
    }
    return function () { return post(c, JSON.stringify(c.args)); };
  }

  async function time(call, calls) {
    const start = performance.now();
    for (let i = 0; i < calls; i++) {
      await call();
    }
    return (performance.now() - start) * 1000 / calls;
  }

  // Each case in rounds, after one round to warm up; its figure is the
  // median of the rounds. Both programs run the same sequence.
  async function median(call, calls) {
    await time(call, Math.ceil(calls / ROUNDS));
    const values = [];
    for (let round = 0; round < ROUNDS; round++) {
      values.push(await time(call, Math.ceil(calls / ROUNDS)));
    }
    values.sort(function (a, b) { return a - b; });
    return values[Math.floor(values.length / 2)];
  }

  async function run() {
    const out = {};
    for (const c of cases) {
      out[c.name] = await median(caller(c), c.calls);
    }
    // For comparison only, after the measured cases: a raw fetch of a body
    // made once, which leaves the page's own JSON work out.
    if (!bridge) {
      for (const c of cases) {
        const prepared = JSON.stringify(c.args);
        out[c.name + ' prepared'] = await median(function () { return post(c, prepared); }, c.calls);
      }
    }
    console.log('BENCH bridge ' + JSON.stringify(out));
  }

  // Started a while after the load, once start-up work has settled in
  // both programs.
  window.addEventListener('load', function () { setTimeout(run, 1500); });
})();
