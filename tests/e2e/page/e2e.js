// Drives the checks that only the page can make and reports each on the
// console as "E2E <name> <json>"; the harness reads them from standard error.
(function () {
  'use strict';
  // The sandbox origin of this test build, read from the policy it serves
  // (the source of frame-src besides 'self'): each build has its own.
  let SANDBOX = '';

  async function sandboxOrigin() {
    const policy = (await fetch('/')).headers.get('Content-Security-Policy') || '';
    const frameSrc = policy.split('; ').find(function (d) { return d.startsWith('frame-src '); }) || '';
    return frameSrc.split(' ').slice(1).find(function (s) { return s !== "'self'"; }) || '';
  }
  const results = {};

  function report(name, value) {
    results[name] = value;
    console.log('E2E ' + name + ' ' + JSON.stringify(value));
  }

  // An app page that runs in a frame says so, and does nothing else: the
  // window must never let one run under a page of another origin.
  if (window.top !== window) {
    let parentOrigin = 'another origin';
    try {
      parentOrigin = window.parent.location.origin;
    } catch (_) {
      // cross-origin: the name stays
    }
    report('framed-app-page', { href: location.href, parent: parentOrigin });
    return;
  }

  function settle(promise, ms) {
    return Promise.race([
      promise.then(function (v) { return { ok: true, value: v }; }, function (e) { return { ok: false, error: e }; }),
      new Promise(function (resolve) { setTimeout(function () { resolve({ pending: true }); }, ms || 5000); }),
    ]);
  }

  const bridge = window.__QV_BRIDGE__;

  async function entryPages() {
    const out = {};
    for (const path of ['/', '/home', '/vendor/katex/']) {
      const response = await fetch(path);
      const text = await response.text();
      out[path] = {
        status: response.status,
        entry: text.indexOf('e2e entry page') >= 0,
        policy: response.headers.get('Content-Security-Policy') || '',
      };
    }
    report('entry', out);
  }

  async function bracketed() {
    const response = await fetch('/chunks/%5Bconversation%5D-e2e.js');
    const text = await response.text();
    report('bracketed', { status: response.status, found: text.indexOf('bracketed chunk') >= 0,
                          type: response.headers.get('Content-Type') });
  }

  async function commands() {
    const calls = {
      'plugin:app|version': {},
      'plugin:window|is_maximized': {},
      'plugin:notification|is_permission_granted': {},
      'plugin:window|close': {},
      'plugin:window|set_title': { title: 'x' },
      'plugin:shell|execute': {},
      'plugin:updater|check': {},
      'plugin:deep-link|get_current': {},
      'plugin:nosuch|thing': {},
      'no_such_command': {},
      'plugin:shell|open': { path: 'file:///etc/passwd' },
    };
    const out = {};
    for (const name of Object.keys(calls)) {
      out[name] = await settle(bridge.invoke(name, calls[name]));
    }
    report('commands', out);
  }

  async function shellCommands() {
    const out = {};
    const calls = {
      secure_storage_read: { key: 'quorvane.e2eProbe' },
      secure_storage_write: { key: 'quorvane.e2eProbe', value: 'v' },
      secure_storage_delete: { key: 'quorvane.e2eProbe' },
      desktop_update_install: {},
    };
    for (const name of Object.keys(calls)) {
      out[name] = await settle(bridge.invoke(name, calls[name]), 8000);
    }
    report('shell-local', out);
  }

  // Writes, reads and deletes through the storage commands; the harness
  // compares the answers and looks at the keychain items from outside. The
  // values of e2e.big and e2e.empty stay for it to look at.
  async function secureStorage() {
    // 16384 UTF-8 bytes: chunk edges (every 2048 bytes) fall inside characters.
    const big = '\u20ac'.repeat(5461) + 'x';
    const tooBig = big + 'y';
    const call = function (name, args) { return settle(bridge.invoke(name, args), 15000); };
    const out = {};
    out['write big'] = await call('secure_storage_write', { key: 'e2e.big', value: big });
    const readBig = await call('secure_storage_read', { key: 'e2e.big' });
    out['read big'] = readBig.ok ? { ok: true, same: readBig.value === big, length: String(readBig.value).length }
      : readBig;
    out['write empty'] = await call('secure_storage_write', { key: 'e2e.empty', value: '' });
    out['read empty'] = await call('secure_storage_read', { key: 'e2e.empty' });
    out['read never written'] = await call('secure_storage_read', { key: 'e2e.never' });
    out['delete never written'] = await call('secure_storage_delete', { key: 'e2e.never' });
    out['write gone'] = await call('secure_storage_write', { key: 'e2e.gone', value: 'g'.repeat(3000) });
    out['delete gone'] = await call('secure_storage_delete', { key: 'e2e.gone' });
    out['read gone'] = await call('secure_storage_read', { key: 'e2e.gone' });
    out['write reserved'] = await call('secure_storage_write', { key: 'native.x', value: 'v' });
    out['read reserved'] = await call('secure_storage_read', { key: 'native.x' });
    out['delete reserved'] = await call('secure_storage_delete', { key: 'native.x' });
    out['write reserved, over-long'] = await call('secure_storage_write', { key: 'NATIVE.x', value: tooBig });
    out['write over-long'] = await call('secure_storage_write', { key: 'e2e.long', value: tooBig });
    out['read over-long'] = await call('secure_storage_read', { key: 'e2e.long' });
    out['write #'] = await call('secure_storage_write', { key: 'e2e#hash', value: 'v' });
    out['read #'] = await call('secure_storage_read', { key: 'e2e#hash' });
    out['delete #'] = await call('secure_storage_delete', { key: 'e2e#hash' });
    out['write number'] = await call('secure_storage_write', { key: 'e2e.number', value: 42 });
    out['read number'] = await call('secure_storage_read', { key: 'e2e.number' });
    out['write nul'] = await call('secure_storage_write', { key: 'e2e\u0000nul', value: 'v' });
    out['read nul'] = await call('secure_storage_read', { key: 'e2e\u0000nul' });
    report('storage', out);
  }

  // Hostile calls from the app's own page: a payload nested past the JSON
  // depth limit, a body past the size limit, then an ordinary call, which
  // must be answered as quickly as ever.
  async function hostileCalls() {
    const raw = async function (body) {
      const response = await fetch('ipc://localhost/' + encodeURIComponent('plugin:event|emit'),
                                   { method: 'POST', body: body });
      return { status: response.status, body: await response.json() };
    };
    const out = {};
    // 70,000 nested arrays: a 140 KB body.
    out.nested = await raw('{"event":"e2e://nested","payload":' + '['.repeat(70000) + ']'.repeat(70000) + '}');
    out.oversized = await raw('{"event":"e2e://big","payload":"' + 'x'.repeat(5 << 20) + '"}');
    const start = performance.now();
    out.after = await settle(bridge.invoke('plugin:app|version', {}));
    out.afterMs = performance.now() - start;
    report('hostile', out);
  }

  async function opener() {
    const direct = await settle(bridge.invoke('plugin:shell|open', { path: 'https://example.com/from-invoke' }));
    document.getElementById('outside').click();
    report('opener', direct);
  }

  function frames() {
    return new Promise(function (resolve) {
      window.addEventListener('message', function (event) {
        if (event.origin !== SANDBOX || !event.data) {
          return;
        }
        if (event.data.kind === 'e2e-frame-loaded') {
          report('frame-loaded', { origin: event.origin, title: event.data.title });
        } else if (event.data.kind === 'e2e-frame') {
          report('frame', event.data.results);
        } else if (event.data.kind === 'e2e-frame-big-start') {
          report('frame-big-start', true);
        } else if (event.data.kind === 'e2e-frame-big') {
          report('frame-big', event.data.results);
          resolve();
        }
      });
      const sandbox = document.createElement('iframe');
      sandbox.src = SANDBOX + '/frame.html';
      document.getElementById('frames').append(sandbox);
      setTimeout(resolve, 30000);
    });
  }

  async function openedUrls() {
    const unlisten = await bridge.listen('vantorell-desktop://open-url', function (message) {
      report('open-url', message && message.payload !== undefined ? message.payload : message);
    });
    report('listening', typeof unlisten === 'function');
  }

  async function main() {
    SANDBOX = await sandboxOrigin().catch(function () { return ''; });
    report('bridge', typeof bridge === 'object' && typeof bridge.invoke === 'function');
    report('inline', window.__qvInlineRan === true);
    report('notification-permission', typeof Notification === 'function' ? Notification.permission : null);
    const steps = [entryPages, bracketed, commands, shellCommands, secureStorage, hostileCalls, openedUrls, opener,
                   frames];
    for (const step of steps) {
      try {
        await step();
      } catch (error) {
        report('error-' + step.name, String(error));
      }
    }
    report('visible', { state: document.visibilityState, width: window.innerWidth, height: window.innerHeight });
    report('notification-permission-later', Notification.permission);
    document.getElementById('status').textContent = 'done';
    report('DONE', Object.keys(results).length);
    // Last, since it would take the page away if it were let through: the
    // window refuses to show another origin.
    const refused = new URL(SANDBOX);
    refused.port = String(Number(refused.port) + 1);
    location.href = refused.origin + '/refused?secret=1';
  }

  if (bridge) {
    main();
  } else {
    report('bridge', false);
    report('DONE', 0);
  }
})();
