'use strict';
// tarvex ui's parts on their own: who may use the server, the bounded
// history, one watch for every page, and the export that replays.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { refusal, newToken } = require('../../lib/ui/security');
const { History } = require('../../lib/ui/history');
const { Hub } = require('../../lib/ui/hub');
const { exportRecording } = require('../../lib/ui/export');
const { readRecording } = require('../../lib/recording');
const { until } = require('./support/wait');

const PORT = 4321;
const TOKEN = newToken();

describe('who may use the page', () => {
  const request = (headers) => ({ headers: { host: `127.0.0.1:${PORT}`, ...headers } });
  const check = (headers, query = `?token=${TOKEN}`, write = false) => refusal(request(headers), new URL(`http://x/${query}`), { port: PORT, token: TOKEN, write });
  const cases = [
    ['the token, by 127.0.0.1', {}, undefined, false, null],
    ['the token, by localhost, from the same origin', { host: `localhost:${PORT}`, origin: `http://localhost:${PORT}`, 'sec-fetch-site': 'same-origin' }, undefined, false, null],
    ['a typed-in address', { 'sec-fetch-site': 'none' }, undefined, false, null],
    ['the token in the header', {}, '', false, null, { 'x-tarvex-token': TOKEN }],
    ['no token', {}, '', false, /no token/],
    ['another token', {}, `?token=${newToken()}`, false, /no token, or not this server's/],
    ['a token one character short', {}, `?token=${TOKEN.slice(1)}`, false, /no token/],
    ['a rebinding name', { host: `evil.example:${PORT}` }, undefined, false, /only to 127\.0\.0\.1 and localhost/],
    ['another port', { host: `127.0.0.1:${PORT + 1}` }, undefined, false, /only to 127/],
    ['no Host', { host: undefined }, undefined, false, /only to 127/],
    ['a foreign Origin', { origin: 'http://evil.example' }, undefined, false, /another origin/],
    ['the other loopback name as Origin', { origin: `http://localhost:${PORT}` }, undefined, false, /another origin/],
    ['Origin "null"', { origin: 'null' }, undefined, false, /another origin/],
    ['a cross-site fetch', { 'sec-fetch-site': 'cross-site' }, undefined, false, /another site/],
    ['a write with the token in its header', { 'x-tarvex-token': TOKEN, origin: `http://127.0.0.1:${PORT}` }, '', true, null],
    ['a write with the token only in the query', {}, undefined, true, /a write needs the token in its x-tarvex-token header/],
  ];
  for (const [what, headers, query, write, expected, extra = {}] of cases) {
    it(`${expected === null ? 'lets in' : 'refuses'} ${what}`, () => {
      const reason = check({ ...headers, ...extra }, query, write);
      if (expected === null) assert.equal(reason, null);
      else assert.match(reason, expected);
    });
  }
  it('makes a new token each time, long enough not to be guessed', () => {
    assert.notEqual(newToken(), newToken());
    assert.ok(Buffer.from(newToken(), 'base64url').length >= 24);
  });
});

describe('a variable\'s history', () => {
  it('keeps the latest ones, oldest first, at most its capacity', () => {
    const h = new History(3);
    assert.deepEqual(h.latest(), []);
    for (let i = 1; i <= 7; i++) h.push(i);
    assert.deepEqual([h.size, h.latest(), h.latest(2), h.latest(10)], [3, [5, 6, 7], [6, 7], [5, 6, 7]]);
  });
});

// A client whose watch yields the changes it is given, and counts its watches.
function fakeClient() {
  const queue = [];
  let wake = null;
  const client = {
    watches: 0,
    writes: [],
    push(item) {
      queue.push(item);
      if (wake) wake();
    },
    watch(names, { signal }) {
      client.watches++;
      return (async function* () {
        while (!signal.aborted) {
          if (queue.length === 0) await new Promise((resolve) => { wake = resolve; signal.addEventListener('abort', resolve, { once: true }); });
          while (queue.length > 0) yield queue.shift();
        }
      })();
    },
    async write(name, value) {
      client.writes.push([name, value]);
    },
  };
  return client;
}

describe('the hub', () => {
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-ui-'));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('watches once for every page, hands each change to all, and bounds each history', async () => {
    const client = fakeClient();
    const hub = new Hub(client, ['speed', 'mode'], { interval: 10, historyLength: 3 }).start();
    const pages = [[], [], []];
    const off = pages.map((seen) => hub.listen((change) => seen.push(change)));
    for (let i = 0; i < 5; i++) client.push({ name: 'speed', value: String(i) });
    client.push({ name: 'mode', error: { status: -2 } });
    await until(() => pages[2].length === 6, 'six changes on every page');
    off[1]();
    client.push({ name: 'mode', value: 'auto' });
    await until(() => pages[0].length === 7, 'the seventh');
    assert.equal(client.watches, 1);
    assert.deepEqual(pages.map((p) => p.length), [7, 6, 7]);
    const [speed, mode] = hub.snapshot(100);
    assert.deepEqual(speed.history.map((h) => h.value), ['2', '3', '4']);
    assert.deepEqual([mode.value, mode.status, mode.history.map((h) => h.value ?? h.status)], ['auto', null, [-2, 'auto']]);
    assert.deepEqual(hub.snapshot(1)[0].history.map((h) => h.value), ['4']);
    await hub.stop();
  });

  it('exports its history as a recording the reader takes, in time order', () => {
    const snapshot = [
      { name: 'speed', history: [{ t: 1000, value: '1' }, { t: 1300, value: '2' }] },
      { name: 'mode', history: [{ t: 1100, status: -2 }, { t: 1200, value: 'manual' }] },
    ];
    const file = path.join(dir, 'export.jsonl');
    fs.writeFileSync(file, exportRecording(snapshot, { socket: '/s.uds', interval: 100, version: '9.9.9' }));
    const { header, entries } = readRecording(file);
    assert.deepEqual([header.names, header.started, header.tarvex], [['speed', 'mode'], new Date(1000).toISOString(), '9.9.9']);
    assert.deepEqual(entries.map(({ t, name, value, status }) => [t, name, value ?? status]), [[0, 'speed', '1'], [100, 'mode', -2], [200, 'mode', 'manual'], [300, 'speed', '2']]);
  });
});
