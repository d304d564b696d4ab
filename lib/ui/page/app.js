'use strict';
// The page: the table of variables, live from the server's event stream,
// the charts (the URL's #charts=a,b|c keeps which), pause, the history
// length, the export, and with --allow-write the editing.
(function () {
  const { Chart, numeric } = window.TarvexChart;
  const token = document.documentElement.dataset.token;
  const $ = (id) => document.getElementById(id);
  const state = { paused: false, allowWrite: false, keep: Number($('history').value), variables: new Map(), histories: new Map() };
  const rows = new Map();
  let charts = [];
  let current = null;
  let source = null;
  let dirty = false;

  const ago = (t) => {
    if (t === null) return '';
    const s = Math.max(0, Math.round((Date.now() - t) / 1000));
    return s < 60 ? `${s} s ago` : s < 3600 ? `${Math.floor(s / 60)} min ago` : new Date(t).toLocaleString();
  };

  function setStatus(text, kind) {
    const status = $('status');
    status.textContent = text;
    status.className = `status ${kind || ''}`;
  }

  function keepHistory(name, items) {
    const list = items.slice(-state.keep);
    state.histories.set(name, list);
  }

  function row(name) {
    if (rows.has(name)) return rows.get(name);
    const tr = document.createElement('tr');
    tr.dataset.name = name;
    const cells = ['name', 'value', 'changed', 'chart', 'write-only'].map((kind) => {
      const td = document.createElement('td');
      td.className = kind;
      tr.append(td);
      return td;
    });
    cells[0].textContent = name;
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.title = 'show in the current chart';
    box.addEventListener('change', () => toggleInChart(name));
    cells[3].append(box);
    const input = document.createElement('input');
    input.setAttribute('aria-label', `new value of ${name}`);
    const set = document.createElement('button');
    set.type = 'button';
    set.textContent = 'Set';
    const error = document.createElement('span');
    error.className = 'error';
    set.addEventListener('click', () => write(name, input.value, error));
    input.addEventListener('keydown', (e) => e.key === 'Enter' && write(name, input.value, error));
    cells[4].append(input, set, error);
    $('variables').tBodies[0].append(tr);
    const r = { tr, value: cells[1], changed: cells[2], box, input };
    rows.set(name, r);
    return r;
  }

  function render() {
    dirty = false;
    // A frame asked for before a pause must not draw what came before it.
    if (state.paused) return;
    for (const [name, v] of state.variables) {
      const r = row(name);
      const text = v.status !== null ? `failed (status ${v.status})` : v.value ?? '';
      if (r.value.textContent !== text) r.value.textContent = text;
      r.value.classList.toggle('failed', v.status !== null);
      r.changed.textContent = ago(v.changed);
      r.changed.title = v.changed === null ? '' : new Date(v.changed).toISOString();
      r.box.disabled = !numeric(v.value) && !(current && current.has(name));
      r.box.checked = Boolean(current && current.has(name));
    }
    for (const chart of charts) chart.draw(state.histories);
  }

  const schedule = () => {
    if (state.paused || dirty) return;
    dirty = true;
    requestAnimationFrame(render);
  };

  function apply(change) {
    const v = state.variables.get(change.name) || { value: null, status: null, changed: null };
    v.value = change.value === undefined ? null : change.value;
    v.status = change.status === undefined ? null : change.status;
    v.changed = change.t;
    state.variables.set(change.name, v);
    const list = state.histories.get(change.name) || [];
    list.push(change.status === undefined ? { t: change.t, value: change.value } : { t: change.t, status: change.status });
    if (list.length > state.keep) list.splice(0, list.length - state.keep);
    state.histories.set(change.name, list);
  }

  function connect() {
    if (source) source.close();
    source = new EventSource(`/api/events?token=${encodeURIComponent(token)}&history=${state.keep}`);
    source.addEventListener('snapshot', (e) => {
      const snapshot = JSON.parse(e.data);
      state.allowWrite = snapshot.allowWrite;
      document.body.classList.toggle('writable', state.allowWrite);
      for (const v of snapshot.variables) {
        state.variables.set(v.name, { value: v.value, status: v.status, changed: v.changed });
        keepHistory(v.name, v.history);
      }
      setStatus(state.paused ? 'paused' : 'live', state.paused ? 'paused' : 'live');
      if (!state.paused) render();
    });
    source.addEventListener('changes', (e) => {
      for (const change of JSON.parse(e.data)) apply(change);
      schedule();
    });
    source.addEventListener('error', () => setStatus('reconnecting'));
  }

  async function write(name, value, error) {
    error.textContent = '';
    try {
      const reply = await fetch('/api/write', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tarvex-Token': token },
        body: JSON.stringify({ name, value }),
      });
      if (!reply.ok) error.textContent = (await reply.json()).error;
    } catch (e) {
      error.textContent = e.message;
    }
  }

  // Charts: the hash keeps them, so a page reloaded (or a link) shows the same.
  function saveCharts() {
    const text = charts.map((c) => c.names.map(encodeURIComponent).join(',')).join('|');
    history.replaceState(null, '', `#charts=${text}`);
  }

  function addChart(names) {
    const chart = new Chart($('charts'), names, removeChart);
    chart.root.addEventListener('click', () => select(chart));
    chart.rebuild();
    charts.push(chart);
    select(chart);
    return chart;
  }

  function removeChart(chart) {
    chart.remove();
    charts = charts.filter((c) => c !== chart);
    if (current === chart) select(charts[charts.length - 1] || null);
    saveCharts();
  }

  function select(chart) {
    current = chart;
    for (const c of charts) c.root.classList.toggle('current', c === chart);
    render();
  }

  function toggleInChart(name) {
    (current || addChart([])).toggle(name);
    saveCharts();
    render();
  }

  function loadCharts() {
    const match = /#charts=([^&]*)/.exec(location.hash);
    if (!match) return;
    for (const part of match[1].split('|')) addChart(part.split(',').filter(Boolean).map(decodeURIComponent));
  }

  $('pause').addEventListener('click', () => {
    state.paused = !state.paused;
    $('pause').textContent = state.paused ? 'Resume' : 'Pause';
    setStatus(state.paused ? 'paused' : 'live', state.paused ? 'paused' : 'live');
    if (!state.paused) render();
  });
  $('history').addEventListener('change', () => {
    state.keep = Number($('history').value);
    connect();
  });
  $('new-chart').addEventListener('click', () => {
    addChart([]);
    saveCharts();
  });
  $('export').addEventListener('click', () => {
    const names = current && current.names.length ? `&names=${current.names.map(encodeURIComponent).join(',')}` : '';
    $('export').href = `/api/export?token=${encodeURIComponent(token)}&history=${state.keep}${names}`;
  });
  setInterval(() => !state.paused && schedule(), 1000);
  loadCharts();
  connect();
})();
