// The velvo-cloud web console. Everything a device sends (names, results,
// notification params, file names) reaches the page through text nodes
// only: this file never parses strings as markup.
'use strict';

(function () {
  const CHUNK = 4096;           // bytes per FS.Put call
  const OTA_CHUNK = 16384;      // bytes per OTA.Write call: each costs the device a flash write
  const READ_CHUNK = 8192;      // bytes per FS.Get call
  const MAX_EVENTS = 200;       // events kept on a device page
  const CALL_MS = 30000;        // a firmware chunk takes the device a second or more

  let token = '';
  let socket = null, socketTries = 0;
  const devices = new Map();    // name -> the cloud's record of the device
  let nextSeq = 1;              // the event that comes next, from the hello
  let view = null;              // the page shown: {onDevice, onEvent, close}

  // ---- DOM helpers: text only ----
  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'text') e.textContent = v;
      else if (k === 'class') e.className = v;
      else if (k === 'on') for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
      else if (k in e && typeof v !== 'string') e[k] = v;
      else e.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children) append(e, c);
    return e;
  }
  function append(parent, c) {
    if (c === null || c === undefined || c === false) return;
    if (Array.isArray(c)) c.forEach((x) => append(parent, x));
    else parent.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); return e; }
  const main = () => document.getElementById('main');

  // JSON values as text: strings bare, everything else printed.
  function show(v) { return typeof v === 'string' ? v : JSON.stringify(v); }
  function pretty(v) { return JSON.stringify(v, null, 2); }

  function ago(ms) {
    if (!ms) return '—';
    const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return new Date(ms).toLocaleString();
  }
  function duration(s) {
    if (typeof s !== 'number' || !isFinite(s)) return '—';
    s = Math.floor(s);
    const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
    return d ? d + 'd ' + h + 'h' : h ? h + 'h ' + m + 'm' : m ? m + 'm ' + (s % 60) + 's' : s + 's';
  }
  function clock(ms) { return new Date(ms).toLocaleTimeString(); }

  // ---- Token and API ----
  function takeToken() {
    const m = /^#token=([^&/]*)/.exec(location.hash);
    if (m) {
      sessionStorage.setItem('velvo.token', decodeURIComponent(m[1]));
      history.replaceState(null, '', location.pathname + '#/');
    }
    return sessionStorage.getItem('velvo.token') || '';
  }

  class ApiError extends Error {
    constructor(status, error) {
      super((error && error.message) || ('status ' + status));
      this.status = status;
      this.code = error && error.code;
      this.data = error && error.data;
    }
  }

  async function api(method, path, body) {
    const headers = { Authorization: 'Bearer ' + token };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await fetch(path, {
      method, headers, cache: 'no-store',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (r.status === 401) {
      logout('The cloud refused the token.');
      throw new ApiError(401, { message: 'token refused' });
    }
    let j = null;
    try { j = await r.json(); } catch (e) { j = null; }
    if (!r.ok || !j) throw new ApiError(r.status, j && j.error);
    return j;
  }

  // Why a result the method documents as a failure (Sys.Set's -1)
  // failed; '' for any other. The device says only that it kept nothing:
  // the parameters tell why.
  function reportedFailure(method, params, result) {
    if (method !== 'Sys.Set' || !result || result.result !== -1) return '';
    const name = params && typeof params.name === 'string' ? params.name : '';
    const value = params && typeof params.value === 'string' ? params.value : '';
    const why = /\s/.test(name) ? 'the name "' + name + '" holds white space'
      : /[\r\n]/.test(value) ? 'the value holds a line break'
        : 'the device could not write its configuration file (its log tells why)';
    return 'Sys.Set failed (result -1): ' + why;
  }

  // One JSON-RPC call on a device; the result, or an ApiError with the
  // device's own error (or the failure its result reports).
  async function call(device, method, params, timeout) {
    const body = { method, timeout: timeout || CALL_MS };
    if (params !== undefined) body.params = params;
    const j = await api('POST', '/api/devices/' + encodeURIComponent(device) + '/call', body);
    if ('error' in j) throw new ApiError(200, j.error);
    const failed = reportedFailure(method, params, j.result);
    if (failed) throw new ApiError(200, { code: j.result.result, message: failed });
    return j.result;
  }

  // Methods that destroy or replace what the device holds: they run only
  // after a second click on the page.
  function destructive(method, params) {
    return /^(FS\.Format|FS\.Remove|Sys\.Reboot|OTA\..*)$/.test(method) ||
      (method === 'Sys.Set' && !(params && typeof params.value === 'string' && params.value !== ''));
  }
  // Asks in the page, beside anchor: resolves true once the operator
  // confirms, false when they cancel (or another question replaces it).
  let pending = null;
  function confirmInPage(anchor, question, yes) {
    if (pending) pending.cancel();
    return new Promise((done) => {
      const ok = el('button', { class: 'danger', type: 'button', id: 'confirm-yes', text: yes });
      const no = el('button', { type: 'button', id: 'confirm-no', text: 'Cancel' });
      const bar = el('div', { class: 'confirm', id: 'confirm', role: 'alertdialog' },
        el('span', { text: question }), ok, no);
      const finish = (answer) => { bar.remove(); pending = null; done(answer); };
      pending = { cancel: () => finish(false) };
      ok.addEventListener('click', () => finish(true));
      no.addEventListener('click', () => finish(false));
      anchor.after(bar);
      no.focus();
    });
  }

  // ---- Base64 of bytes ----
  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }
  function fromBase64(text) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // A device file from offset on, in FS.Get chunks. {bytes, size}: size is
  // the file's length, or -1 when offset lies past its end.
  async function readFile(device, name, offset, onProgress) {
    const parts = [];
    let got = 0, pos = offset || 0;
    for (;;) {
      const r = await call(device, 'FS.Get', { filename: name, offset: pos, len: READ_CHUNK });
      const piece = fromBase64(r.data || '');
      if (r.left < 0 && piece.length === 0) return { bytes: new Uint8Array(0), size: -1 };
      parts.push(piece);
      got += piece.length;
      pos += piece.length;
      if (onProgress) onProgress(pos, pos + Math.max(0, r.left));
      if (r.left <= 0) break;
      if (piece.length === 0) throw new Error('the device sent no bytes at offset ' + pos);
    }
    const bytes = new Uint8Array(got);
    let at = 0;
    for (const p of parts) { bytes.set(p, at); at += p.length; }
    return { bytes, size: pos };
  }
  const text = (bytes) => new TextDecoder().decode(bytes);

  // ---- The socket: every change comes this way ----
  function connect() {
    const live = document.getElementById('live');
    const ws = new WebSocket('ws://' + location.host + '/api/ws', ['velvo-token.' + token]);
    socket = ws;
    ws.onopen = () => { socketTries = 0; live.textContent = 'live'; live.className = 'live'; };
    ws.onmessage = (e) => {
      let m;
      try { m = JSON.parse(e.data); } catch (err) { return; }
      if (m.type === 'hello') {
        performance.mark('hello');
        nextSeq = m.next;
        devices.clear();
        const at = Date.now();
        for (const d of m.devices) devices.set(d.name, Object.assign(d, { uptime_at: at }));
        route();
      } else if (m.type === 'device') {
        const old = devices.get(m.device.name) || {};
        devices.set(m.device.name, Object.assign({}, old, m.device, { uptime_at: Date.now() }));
        if (view && view.onDevice) view.onDevice(m.device.name);
      } else if (m.type === 'event') {
        const ev = m.event;
        nextSeq = ev.seq + 1;
        const d = devices.get(ev.device);
        if (d) d.seen = ev.time;
        if (view && view.onEvent) view.onEvent(ev);
      }
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      live.textContent = 'reconnecting'; live.className = 'live off';
      socket = null;
      if (!token) return;
      // An operator socket that fails at once was refused: check the token.
      socketTries++;
      if (socketTries === 3) api('GET', '/api/devices').catch(() => {});
      setTimeout(() => { if (token && !socket) connect(); }, Math.min(10000, 500 * socketTries));
    };
  }

  // ---- Log in and out ----
  function logout(why) {
    token = '';
    sessionStorage.removeItem('velvo.token');
    if (socket) { const s = socket; socket = null; s.close(); }
    const live = document.getElementById('live');
    live.textContent = 'logged out';
    live.className = 'live off';
    loginPage(why);
  }

  function loginPage(why) {
    if (view && view.close) view.close();
    view = null;
    document.getElementById('logout').hidden = true;
    const input = el('input', { type: 'password', id: 'token', placeholder: 'operator token', autocomplete: 'off' });
    const form = el('form', {
      class: 'card login',
      on: { submit: (e) => { e.preventDefault(); start(input.value.trim()); } },
    },
    el('h2', { text: 'Log in' }),
    el('p', { class: 'note', text: 'Give the operator token (velvo-cloud console prints a URL that carries it).' }),
    why ? el('p', { class: 'error', text: why }) : null,
    input, el('button', { class: 'primary', type: 'submit', text: 'Log in' }));
    clear(main()).appendChild(form);
    input.focus();
  }

  function start(t) {
    if (!t) return loginPage('');
    token = t;
    sessionStorage.setItem('velvo.token', t);
    document.getElementById('logout').hidden = false;
    clear(main()).appendChild(el('p', { class: 'note', text: 'Connecting…' }));
    // One request first: a wrong token is told at once (api() logs out).
    api('GET', '/api/devices').then(connect, (err) => {
      if (token) clear(main()).appendChild(el('p', { class: 'error', text: 'The cloud cannot be reached: ' + err.message }));
    });
  }

  // ---- Pages ----
  function route() {
    if (!token) return;
    if (view && view.close) view.close();
    view = null;
    const m = /^#\/device\/(.+)$/.exec(location.hash);
    view = m ? devicePage(decodeURIComponent(m[1])) : fleetPage();
  }

  function stateOf(d) { return d.state || (d.online ? 'online' : 'offline'); }

  // The fleet: one row per device, updated in place.
  function fleetPage() {
    const rows = new Map();
    const body = el('tbody');
    const nameFilter = el('input', { type: 'search', id: 'filter-name', placeholder: 'Filter by name' });
    const stateFilter = el('select', { id: 'filter-state' },
      el('option', { value: '', text: 'Any state' }),
      el('option', { value: 'online', text: 'Online' }),
      el('option', { value: 'offline', text: 'Offline' }));
    const counts = {};
    const countBox = (key, label) => el('div', { class: 'count' },
      counts[key] = el('b', { id: 'count-' + key, text: '0' }), label);

    function fill(r, d) {
      const st = stateOf(d);
      r.state.textContent = st;
      r.state.className = 'state ' + st;
      r.address.textContent = d.address || '—';
      r.fw.textContent = d.fw_version || '—';
      r.uptime.textContent = d.online ? duration(uptimeOf(d)) : '—';
      r.seen.textContent = ago(lastSeen(d));
      r.tr.dataset.state = st;
    }
    function makeRow(d) {
      const r = {
        tr: el('tr', { 'data-name': d.name }),
        state: el('span'), address: el('td', { class: 'mono col-address' }), fw: el('td'),
        uptime: el('td', { class: 'col-uptime' }), seen: el('td', { class: 'col-seen' }),
      };
      r.tr.append(el('td', {}, el('a', { href: '#/device/' + encodeURIComponent(d.name), text: d.name })),
        el('td', {}, r.state), r.address, r.fw, r.uptime, r.seen);
      r.tr.addEventListener('click', (e) => {
        if (e.target.tagName !== 'A') location.hash = '#/device/' + encodeURIComponent(d.name);
      });
      fill(r, d);
      rows.set(d.name, r);
      return r;
    }
    function visible(d) {
      const q = nameFilter.value.trim().toLowerCase(), st = stateFilter.value;
      return (!q || d.name.toLowerCase().includes(q)) && (!st || stateOf(d) === st);
    }
    function applyFilter() {
      for (const [name, r] of rows) r.tr.hidden = !visible(devices.get(name));
    }
    function count() {
      let on = 0;
      for (const d of devices.values()) if (stateOf(d) === 'online') on++;
      counts.total.textContent = devices.size;
      counts.online.textContent = on;
      counts.offline.textContent = devices.size - on;
    }

    const t0 = performance.now();
    const frag = document.createDocumentFragment();
    for (const d of devices.values()) frag.appendChild(makeRow(d).tr);
    body.appendChild(frag);
    nameFilter.addEventListener('input', applyFilter);
    stateFilter.addEventListener('change', applyFilter);
    const table = el('table', { class: 'fleet', id: 'fleet' },
      el('thead', {}, el('tr', {}, [['Name'], ['State'], ['Address', 'col-address'], ['Firmware'],
        ['Uptime', 'col-uptime'], ['Last seen', 'col-seen']]
        .map(([h, c]) => el('th', { text: h, class: c })))), body);
    clear(main()).append(el('h1', { text: 'Fleet' }),
      el('div', { class: 'counts' }, countBox('total', 'devices'), countBox('online', 'online'),
        countBox('offline', 'offline')),
      el('div', { class: 'filters' }, nameFilter, stateFilter), table);
    count();
    // How long the list took to show, for anyone who looks (the tests do).
    table.dataset.renderMs = (performance.now() - t0).toFixed(1);
    performance.mark('fleet-rendered');

    const timer = setInterval(() => {
      for (const [name, r] of rows) if (!r.tr.hidden) fill(r, devices.get(name));
    }, 5000);
    return {
      onDevice(name) {
        const d = devices.get(name);
        const r = rows.get(name) || (body.appendChild(makeRow(d).tr), rows.get(name));
        fill(r, d);
        r.tr.hidden = !visible(d);
        count();
      },
      onEvent(ev) {
        const r = rows.get(ev.device), d = devices.get(ev.device);
        if (r && d) r.seen.textContent = ago(lastSeen(d));
      },
      close() { clearInterval(timer); },
    };
  }

  function lastSeen(d) { return Math.max(d.last_seen || 0, d.seen || 0); }
  // The device's uptime as of now: the cloud's figure, counted on since.
  function uptimeOf(d) {
    if (typeof d.uptime !== 'number') return undefined;
    return d.uptime + (Date.now() - d.uptime_at) / 1000;
  }

  // ---- Device page ----
  function section(title, id, wide) {
    const box = el('section', { class: wide ? 'card wide' : 'card', id });
    box.append(el('h2', { text: title }));
    return box;
  }
  function failure(box, what, err) {
    box.append(el('p', { class: 'error', text: what + ': ' + (err && err.message ? err.message : String(err)) }));
  }
  // Runs work with the button disabled; errors go to the status element.
  function busy(button, status, work) {
    return async (e) => {
      if (e) e.preventDefault();
      button.disabled = true;
      status.className = 'note';
      try { await work(); } catch (err) {
        status.className = 'error';
        status.textContent = err.message || String(err);
      } finally { button.disabled = false; }
    };
  }

  function devicePage(name) {
    const d = devices.get(name) || { name, online: false };
    const badge = el('span', { class: 'state', id: 'device-state' });
    const setBadge = () => {
      const cur = devices.get(name) || d;
      badge.textContent = stateOf(cur);
      badge.className = 'state ' + stateOf(cur);
    };
    setBadge();
    const grid = el('div', { class: 'grid' });
    clear(main()).append(el('h1', {}, el('a', { href: '#/', text: 'Fleet' }), '›',
      el('span', { id: 'device-name', text: name }), badge), grid);

    const parts = [infoCard(name), methodsCard(name), configCard(name), filesCard(name),
      firmwareCard(name), plotCard(name), eventsCard(name)];
    for (const p of parts) grid.append(p.box);
    const load = () => { for (const p of parts) if (p.load) p.load(); };
    const offline = el('p', { class: 'note', id: 'offline-note', text: 'The device is offline: its parts load when it comes online.' });
    if (stateOf(d) === 'online') load(); else grid.before(offline);
    return {
      onDevice(n) {
        if (n !== name) return;
        const wasOnline = badge.textContent === 'online';
        setBadge();
        if (!wasOnline && stateOf(devices.get(name)) === 'online') { offline.remove(); load(); }
      },
      onEvent(ev) { if (ev.device === name) for (const p of parts) if (p.onEvent) p.onEvent(ev); },
    };
  }

  function infoCard(name) {
    const box = section('Device information (Sys.GetInfo)', 'info');
    const table = el('table', { id: 'info-table' });
    box.append(table);
    return {
      box,
      async load() {
        clear(table);
        try {
          const info = await call(name, 'Sys.GetInfo');
          for (const [k, v] of Object.entries(info || {})) {
            table.append(el('tr', {}, el('th', { text: k }), el('td', { class: 'mono', text: show(v) })));
          }
          table.dataset.loaded = '1';
        } catch (err) { failure(box, 'Sys.GetInfo failed', err); }
      },
    };
  }

  function methodsCard(name) {
    const box = section('Methods', 'methods');
    const select = el('select', { id: 'method' });
    const params = el('textarea', { id: 'params', rows: 3, placeholder: 'parameters as JSON, e.g. {"name":"a.b","value":"1"}' });
    const button = el('button', { class: 'primary', id: 'call', type: 'submit', text: 'Call' });
    const status = el('span', { class: 'note', id: 'call-status' });
    const reply = el('pre', { id: 'reply' });
    const form = el('form', {}, el('div', { class: 'row' }, select, button, status), params, reply);
    box.append(form);
    form.addEventListener('submit', busy(button, status, async () => {
      let p;
      if (!select.value) throw new Error('choose a method');
      if (params.value.trim()) {
        try { p = JSON.parse(params.value); } catch (err) { throw new Error('the parameters are not JSON'); }
      }
      if (destructive(select.value, p) &&
          !await confirmInPage(form, select.value + ' changes or removes what ' + name + ' holds. Run it?', 'Run ' + select.value)) {
        status.textContent = 'not run';
        return;
      }
      status.textContent = 'calling…';
      reply.textContent = '';
      try {
        reply.textContent = pretty(await call(name, select.value, p));
        reply.dataset.ok = '1';
        status.textContent = 'done';
      } catch (err) {
        reply.dataset.ok = '0';
        reply.textContent = pretty({ code: err.code, message: err.message, data: err.data });
        status.textContent = 'error';
      }
    }));
    return {
      box,
      async load() {
        try {
          const list = await call(name, 'RPC.List');
          clear(select);
          // Nothing chosen at first: a click on Call never runs a method by chance.
          select.append(el('option', { value: '', text: 'Choose a method', disabled: true, selected: true }));
          for (const m of list || []) select.append(el('option', { value: show(m), text: show(m) }));
          select.value = '';
          select.dataset.loaded = '1';
        } catch (err) { failure(box, 'RPC.List failed', err); }
      },
    };
  }

  // Entries whose values are secrets are never shown.
  const secretName = (n) => /(^|[._])(pass|password|secret|token)$/.test(n);

  function configCard(name) {
    const box = section('Configuration (velvo.cfg)', 'config');
    const table = el('table', { id: 'config-table' });
    const newName = el('input', { id: 'cfg-name', placeholder: 'name' });
    const newValue = el('input', { id: 'cfg-value', placeholder: 'value' });
    const add = el('button', { id: 'cfg-set', type: 'submit', text: 'Set' });
    const status = el('span', { class: 'note', id: 'cfg-status' });
    const form = el('form', { class: 'row' }, newName, newValue, add, status);
    box.append(table, form);

    async function set(entry, value, button) {
      const params = value === null ? { name: entry } : { name: entry, value };
      if (destructive('Sys.Set', params) &&
          !await confirmInPage(button || form, 'Remove ' + entry + ' from the configuration?', 'Remove')) {
        if (button) button.disabled = false;
        return;
      }
      const r = await call(name, 'Sys.Set', params);
      if (!r || r.result !== 0) throw new Error('Sys.Set ' + entry + ' failed');
      status.textContent = value === null ? entry + ' removed' : entry + ' set';
      await load();
      if (button) button.disabled = false;
    }
    form.addEventListener('submit', busy(add, status, async () => {
      if (!newName.value.trim()) throw new Error('give a name');
      await set(newName.value.trim(), newValue.value);
      newName.value = newValue.value = '';
    }));

    async function load() {
      let lines;
      try {
        lines = text((await readFile(name, 'velvo.cfg')).bytes).split('\n');
      } catch (err) {
        clear(table);
        table.append(el('tr', {}, el('td', { class: 'error', text: 'cannot read velvo.cfg: ' + err.message })));
        return;
      }
      clear(table);
      table.append(el('tr', {}, el('th', { text: 'Name' }), el('th', { text: 'Value' }), el('th')));
      for (const line of lines) {
        const sp = line.indexOf(' ');
        if (!line.trim() || sp <= 0) continue;
        const entry = line.slice(0, sp), value = line.slice(sp + 1);
        const secret = secretName(entry);
        const input = el('input', { type: secret ? 'password' : 'text', value: secret ? '' : value,
          placeholder: secret ? 'new value' : '', 'aria-label': entry });
        const save = el('button', { type: 'button', text: 'Save' });
        const del = el('button', { type: 'button', text: 'Remove' });
        save.addEventListener('click', busy(save, status, () => set(entry, input.value, save)));
        del.addEventListener('click', busy(del, status, () => set(entry, null, del)));
        table.append(el('tr', { 'data-entry': entry },
          el('td', { class: 'mono', text: entry }),
          el('td', { class: 'mono' }, secret ? el('span', { class: 'masked', text: '••••••••' }) : null, input),
          el('td', {}, save, ' ', del)));
      }
      table.dataset.loaded = String(Date.now());
    }
    return { box, load };
  }

  function filesCard(name) {
    const box = section('Files', 'files');
    const table = el('table', { id: 'file-table' });
    const upload = el('input', { type: 'file', id: 'upload' });
    const bar = el('progress', { id: 'upload-progress', max: 100, value: 0 });
    const status = el('span', { class: 'note', id: 'upload-status' });
    const refresh = el('button', { type: 'button', text: 'Refresh' });
    box.append(el('div', { class: 'row' }, el('span', { text: 'Upload:' }), upload, bar, status), table,
      el('div', { class: 'row' }, refresh));

    async function list() {
      let names;
      try { names = await call(name, 'FS.List'); } catch (err) {
        clear(table);
        table.append(el('tr', {}, el('td', { class: 'error', text: 'FS.List failed: ' + err.message })));
        return;
      }
      clear(table);
      for (const f of (names || []).map(show).sort()) table.append(fileRow(f));
      table.dataset.loaded = String(Date.now());
    }
    function fileRow(f) {
      const tr = el('tr', { 'data-file': f });
      const label = el('td', { class: 'mono name', text: f });
      const note = el('span', { class: 'note' });
      const down = el('button', { type: 'button', text: 'Download' });
      const ren = el('button', { type: 'button', text: 'Rename' });
      const rm = el('button', { type: 'button', text: 'Remove' });
      down.addEventListener('click', busy(down, note, async () => {
        const { bytes } = await readFile(name, f, 0, (done) => { note.textContent = done + ' bytes'; });
        const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
        const a = el('a', { href: url, download: f });
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
        note.textContent = 'downloaded ' + bytes.length + ' bytes';
      }));
      ren.addEventListener('click', () => {
        const input = el('input', { value: f, 'aria-label': 'new name' });
        const ok = el('button', { type: 'button', text: 'OK' });
        ok.addEventListener('click', busy(ok, note, async () => {
          const to = input.value.trim();
          if (!to || to === f) return list();
          await call(name, 'FS.Rename', { src: f, dst: to });
          await list();
        }));
        clear(label).append(input, ' ', ok);
        input.focus();
      });
      rm.addEventListener('click', busy(rm, note, async () => {
        if (!await confirmInPage(rm, 'Remove ' + f + ' from the device?', 'Remove')) return;
        await call(name, 'FS.Remove', { filename: f });
        await list();
      }));
      tr.append(label, el('td', {}, down, ' ', ren, ' ', rm, ' ', note));
      return tr;
    }

    upload.addEventListener('change', busy(upload, status, async () => {
      const file = upload.files[0];
      if (!file) return;
      const bytes = new Uint8Array(await file.arrayBuffer());
      bar.value = 0;
      status.textContent = 'uploading ' + file.name;
      let off = 0;
      do {  // an empty file still takes one call, which creates it
        const piece = bytes.subarray(off, off + CHUNK);
        const r = await call(name, 'FS.Put', { filename: file.name, data: toBase64(piece), append: off > 0 });
        if (!r || r.written !== piece.length) throw new Error('the device wrote ' + (r && r.written) + ' of ' + piece.length + ' bytes');
        off += piece.length;
        bar.value = bytes.length ? Math.round(100 * off / bytes.length) : 100;
      } while (off < bytes.length);
      status.textContent = 'uploaded ' + file.name + ' (' + bytes.length + ' bytes)';
      status.dataset.done = file.name;
      upload.value = '';
      await list();
    }));
    refresh.addEventListener('click', list);
    return { box, load: list };
  }

  function firmwareCard(name) {
    const box = section('Firmware update', 'firmware');
    const file = el('input', { type: 'file', id: 'fw-file' });
    const go = el('button', { class: 'primary', type: 'button', id: 'fw-start', text: 'Update' });
    const bar = el('progress', { id: 'fw-progress', max: 100, value: 0 });
    const pct = el('span', { id: 'fw-percent', text: '' });
    const status = el('span', { class: 'note', id: 'fw-status' });
    box.append(el('div', { class: 'row' }, file, go), el('div', { class: 'row' }, bar, pct, status),
      el('p', { class: 'note', text: 'The bar follows the percent the device itself reports (State.Set).' }));
    go.addEventListener('click', busy(go, status, async () => {
      const f = file.files[0];
      if (!f) throw new Error('choose an image first');
      const image = new Uint8Array(await f.arrayBuffer());
      if (!image.length) throw new Error('the image is empty');
      if (!await confirmInPage(go, 'Replace the firmware of ' + name + ' with ' + f.name + '?', 'Update')) return;
      bar.value = 0; pct.textContent = '';
      status.textContent = 'starting';
      // The device checks the image against its SHA-256 at the end.
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', image));
      const sha256 = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
      await call(name, 'OTA.Begin', { size: image.length, sha256 });
      try {
        for (let off = 0; off < image.length; off += OTA_CHUNK) {
          const piece = image.subarray(off, off + OTA_CHUNK);
          const r = await call(name, 'OTA.Write', { data: toBase64(piece) });
          if (!r || r.queued !== piece.length) throw new Error('the device took ' + (r && r.queued) + ' of ' + piece.length + ' bytes');
          status.textContent = 'sent ' + (off + piece.length) + ' of ' + image.length + ' bytes';
        }
      } catch (err) {
        await call(name, 'OTA.End').catch(() => {});  // ends the update also after a failed write
        throw err;
      }
      await call(name, 'OTA.End');
      status.textContent = 'image sent and checked (' + image.length + ' bytes)';
    }));
    return {
      box,
      onEvent(ev) {
        if (ev.method !== 'State.Set' || !ev.params || typeof ev.params.ota !== 'object' || !ev.params.ota) return;
        const p = ev.params.ota.percent;
        if (p === null) {
          status.textContent = 'the device finished the update';
          box.dataset.finished = '1';
        } else if (typeof p === 'number') {
          bar.value = Math.min(100, p);
          pct.textContent = p + ' %';
          delete box.dataset.finished;
        }
      },
    };
  }

  function eventsCard(name) {
    const box = section('Events', 'events', true);
    const list = el('div', { class: 'events', id: 'event-list' });
    box.append(list);
    function add(ev) {
      // Each piece of device text isolated: a direction override in one
      // cannot reorder the rest of the line.
      const what = ev.event === 'notification'
        ? [el('bdi', { text: ev.method }), ' ', el('bdi', { text: JSON.stringify(ev.params) })]
        : ev.event;
      list.prepend(el('div', { 'data-seq': ev.seq }, el('span', { class: 't', text: clock(ev.time) }), what));
      while (list.childElementCount > MAX_EVENTS) list.lastChild.remove();
    }
    let loaded = false;
    return {
      box,
      async load() {
        if (loaded) return;
        loaded = true;
        try {
          const since = Math.max(1, nextSeq - 1000);
          const j = await api('GET', '/api/events?device=' + encodeURIComponent(name) + '&since=' + since + '&max=1000');
          const seen = new Set(Array.from(list.children, (c) => c.dataset.seq));
          for (const ev of j.events.slice(-MAX_EVENTS)) if (!seen.has(String(ev.seq))) add(ev);
        } catch (err) { failure(box, 'events', err); }
      },
      onEvent: add,
    };
  }

  // Stored readings: records "TOPIC JSON" in velvo.unsent (and the file
  // before it, velvo.unsent.old); every number inside a record's value is
  // one series, drawn in record order.
  function plotCard(name) {
    const box = section('Stored readings', 'plot', true);
    const canvas = el('canvas', { id: 'plot-canvas', width: 1100, height: 240 });
    const legend = el('ul', { class: 'legend', id: 'plot-legend' });
    const status = el('p', { class: 'note', id: 'plot-status' });
    box.append(canvas, legend, status);
    const colors = ['#2f6fde', '#d9480f', '#2b8a3e', '#862e9c', '#e67700', '#0b7285'];
    let records = [], offset = 0, partial = '', loading = null, again = false;

    function numbers(prefix, v, out) {
      if (typeof v === 'number' && isFinite(v)) out.push([prefix, v]);
      else if (v && typeof v === 'object') for (const [k, x] of Object.entries(v)) numbers(prefix + '.' + k, x, out);
    }
    function parse(chunk) {
      const lines = (partial + chunk).split('\n');
      partial = lines.pop();
      for (const line of lines) {
        const sp = line.indexOf(' ');
        if (sp <= 0) continue;
        try { records.push({ topic: line.slice(0, sp), value: JSON.parse(line.slice(sp + 1)) }); } catch (e) { /* not a record */ }
      }
    }
    async function readAll() {
      records = []; partial = '';
      try { parse(text((await readFile(name, 'velvo.unsent.old')).bytes)); } catch (e) { /* none yet */ }
      partial = '';
      let r;
      try { r = await readFile(name, 'velvo.unsent'); } catch (e) {
        if (e.code !== 500) throw e;
        r = { bytes: new Uint8Array(0), size: 0 };  // nothing stored yet
      }
      parse(text(r.bytes));
      offset = r.size;
    }
    async function update() {
      if (loading) { again = true; return loading; }
      loading = (async () => {
        try {
          if (offset === 0) {
            await readAll();
          } else {
            // A new record that is not behind the old end: the file was
            // rotated and started again.
            const r = await readFile(name, 'velvo.unsent', offset);
            if (r.size < 0 || r.bytes.length === 0) await readAll();
            else { parse(text(r.bytes)); offset = r.size; }
          }
          draw();
        } catch (err) {
          status.className = 'error';
          status.textContent = 'cannot read the stored data: ' + err.message;
        }
      })();
      await loading;
      loading = null;
      if (again) { again = false; await update(); }
    }
    function draw() {
      const series = new Map();
      records.forEach((r, i) => {
        const out = [];
        numbers(r.topic, r.value, out);
        for (const [k, v] of out) {
          if (!series.has(k)) series.set(k, []);
          series.get(k).push([i, v]);
        }
      });
      const ctx = canvas.getContext('2d');
      const W = canvas.width, H = canvas.height, L = 56, R = 12, T = 12, B = 28;
      ctx.clearRect(0, 0, W, H);
      let lo = Infinity, hi = -Infinity;
      for (const pts of series.values()) for (const [, v] of pts) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
      clear(legend);
      let total = 0;
      if (!series.size) {
        status.textContent = records.length ? 'no numbers in the stored records' : 'no stored records yet';
        canvas.dataset.points = '0';
        return;
      }
      if (lo === hi) { lo -= 1; hi += 1; }
      const n = Math.max(2, records.length);
      const x = (i) => L + (W - L - R) * i / (n - 1);
      const y = (v) => T + (H - T - B) * (1 - (v - lo) / (hi - lo));
      ctx.strokeStyle = '#dde1e8'; ctx.fillStyle = '#6b7385'; ctx.font = '11px sans-serif'; ctx.lineWidth = 1;
      for (let k = 0; k <= 4; k++) {
        const v = lo + (hi - lo) * k / 4, yy = y(v);
        ctx.beginPath(); ctx.moveTo(L, yy); ctx.lineTo(W - R, yy); ctx.stroke();
        ctx.fillText(String(+v.toPrecision(4)), 4, yy + 4);
      }
      ctx.fillText('record 1', L, H - 8);
      ctx.fillText('record ' + records.length, W - R - 60, H - 8);
      let c = 0;
      for (const [k, pts] of series) {
        const color = colors[c++ % colors.length];
        ctx.strokeStyle = color; ctx.fillStyle = color; ctx.lineWidth = 2;
        ctx.beginPath();
        pts.forEach(([i, v], j) => (j ? ctx.lineTo(x(i), y(v)) : ctx.moveTo(x(i), y(v))));
        ctx.stroke();
        for (const [i, v] of pts) { ctx.beginPath(); ctx.arc(x(i), y(v), 2.5, 0, 7); ctx.fill(); }
        total += pts.length;
        const last = pts[pts.length - 1][1];
        legend.append(el('li', { 'data-series': k, 'data-last': last },
          el('i'), k + ': ' + last + ' (' + pts.length + ' readings)'));
        legend.lastChild.firstChild.style.background = color;
      }
      canvas.dataset.points = String(total);
      status.className = 'note';
      status.textContent = records.length + ' stored records';
    }
    return {
      box,
      load: update,
      onEvent(ev) { if (ev.method === 'DB.NewData') update(); },
    };
  }

  // ---- Start ----
  document.getElementById('logout').addEventListener('click', () => logout(''));
  window.addEventListener('hashchange', () => { if (!/^#token=/.test(location.hash)) route(); });
  const t = takeToken();
  if (t) start(t); else loginPage('');
})();
