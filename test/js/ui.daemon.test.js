'use strict';
// tarvex ui against tarvexd: a change made through the control channel
// reaches the pages' event stream promptly; a write from the page's API
// reaches the daemon, and only with --allow-write; a request without the
// token, from a foreign origin or for a foreign host is refused; what the
// page exports replays into another daemon as the device went.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSimulator } = require('./support/simulator');
const { Running } = require('./support/command');
const { request, EventStream } = require('./support/sse');
const { watchingService } = require('./support/recordings');
const { until } = require('./support/wait');
const { readRecording } = require('../../lib/recording');

// Promptly: within a second on a machine of our own; an emulated Node is slower.
const PROMPT_MS = process.env.TARVEX_NODE ? 5000 : 1000;

async function startUi(sim, ...args) {
  const ui = new Running(['ui', '--socket', sim.path, '--interval', '50', ...args]);
  const url = await ui.waitFor(() => /^(http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+))\n/.exec(ui.out), 'the URL on the first line');
  const page = { ui, url: url[1], port: Number(url[2]), token: url[3], base: `http://127.0.0.1:${url[2]}` };
  // Connected once every variable has been read.
  for (const deadline = Date.now() + 15000; ; ) {
    const state = JSON.parse((await request(`${page.base}/api/state?token=${page.token}`)).body);
    if (state.variables.every((v) => v.changed !== null)) return page;
    if (Date.now() > deadline) throw new Error(`tarvex ui never read its variables: ${ui.err}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('tarvex ui', () => {
  let sim;
  let page;
  before(async () => {
    sim = await startSimulator({ vars: { speed: '0', mode: 'auto' } });
    page = await startUi(sim, 'speed', 'mode');
  });
  after(async () => {
    await page.ui.stop();
    await sim.stop();
  });

  it('prints its URL first, on 127.0.0.1, and serves the page and uPlot from the package', async () => {
    assert.ok(page.ui.out.startsWith(page.url));
    const home = await request(page.url);
    assert.equal(home.status, 200);
    assert.match(home.body, new RegExp(`src="/uplot\\.js\\?token=${page.token}"`));
    assert.match(home.headers['content-security-policy'], /default-src 'none'; script-src 'self'/);
    const uplot = await request(`${page.base}/uplot.js?token=${page.token}`);
    assert.equal(uplot.body, fs.readFileSync(require.resolve('uplot/dist/uPlot.iife.min.js'), 'utf8'));
  });

  it('puts a change made through the control channel into every page\'s stream promptly', async () => {
    const streams = [1, 2, 3].map(() => new EventStream(`${page.base}/api/events?token=${page.token}&history=10`));
    await Promise.all(streams.map((s) => s.opened));
    await until(() => streams.every((s) => s.events.length > 0 && s.events[0].event === 'snapshot'), 'the snapshots', 10000);
    const { variables } = streams[0].events[0].data;
    assert.deepEqual(variables.map((v) => [v.name, v.value]), [['speed', '0'], ['mode', 'auto']]);
    for (const value of ['17', '18']) {
      const began = performance.now();
      await sim.set('speed', value);
      await until(() => streams.every((s) => s.changes().some((c) => c.name === 'speed' && c.value === value)), `speed=${value} on every page`, 10000);
      const late = Math.max(...streams.map((s) => s.changes().find((c) => c.value === value).at)) - began;
      assert.ok(late < PROMPT_MS, `${late} ms`);
    }
    await sim.fail('mode', -2);
    await until(() => streams[0].changes().some((c) => c.name === 'mode' && c.status === -2), 'the failure');
    await sim.fail('mode', null);
    for (const s of streams) s.close();
  });

  const refused = (p) => [
    ['no token', `${p.base}/api/state`, {}],
    // Its first character changed: "x" alone would be the token itself one time in 64.
    ['a wrong token', `${p.base}/api/state?token=${p.token[0] === 'x' ? 'y' : 'x'}${p.token.slice(1)}`, {}],
    ['a foreign Host', `${p.base}/api/state?token=${p.token}`, { Host: `attacker.example:${p.port}` }],
    ['a foreign Origin', `${p.base}/api/events?token=${p.token}`, { Origin: 'http://attacker.example' }],
    ['no token, for the page itself', `${p.base}/`, {}],
  ];
  it('refuses a request without the token, from a foreign origin or for a foreign host', async () => {
    for (const [what, url, headers] of refused(page)) {
      const reply = await request(url, { headers });
      assert.equal(reply.status, 403, what);
      assert.doesNotMatch(reply.body, /speed/, what);
    }
  });

  it('refuses writes without --allow-write', async () => {
    const reply = await request(`${page.base}/api/write`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tarvex-Token': page.token },
      body: JSON.stringify({ name: 'speed', value: '99' }),
    });
    assert.deepEqual([reply.status, JSON.parse(reply.body).error], [403, 'writes are off: start tarvex ui with --allow-write']);
    assert.notEqual(await sim.get('speed'), '99');
  });
});

describe('tarvex ui --allow-write', () => {
  let sim;
  let page;
  before(async () => {
    sim = await startSimulator({ vars: { speed: '0', mode: 'auto' } });
    page = await startUi(sim, '--allow-write', 'speed', 'mode');
  });
  after(async () => {
    await page.ui.stop();
    await sim.stop();
  });

  const write = (body, headers = {}) => request(`${page.base}/api/write`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvex-Token': page.token, Origin: page.base, ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });

  it('writes what the page sends to the daemon', async () => {
    const reply = await write({ name: 'speed', value: '42' });
    assert.deepEqual([reply.status, JSON.parse(reply.body)], [200, { name: 'speed', value: '42' }]);
    assert.equal(await sim.get('speed'), '42');
  });

  it('refuses a write that is cross-site, tokenless, malformed or for a name not shown', async () => {
    const cases = [
      [{ name: 'speed', value: '1' }, { Origin: 'http://attacker.example' }, 403],
      [{ name: 'speed', value: '1' }, { 'X-Tarvex-Token': '' }, 403],
      [{ name: 'speed', value: '1' }, { Host: `rebound.example:${page.port}` }, 403],
      [{ name: 'speed', value: '1' }, { 'Content-Type': 'text/plain' }, 415],
      ['{"name":', {}, 400],
      [{ name: 'speed', value: 1 }, {}, 400],
      [{ name: 'other', value: '1' }, {}, 404],
      [JSON.stringify({ name: 'speed', value: 'x'.repeat(20000) }), {}, 413],
    ];
    for (const [body, headers, status] of cases) {
      const reply = await write(body, headers);
      assert.equal(reply.status, status, `${JSON.stringify(headers)} ${String(typeof body === 'string' ? body : JSON.stringify(body)).slice(0, 40)}`);
    }
    assert.equal(await sim.get('speed'), '42');
    assert.equal(await sim.get('other'), undefined);
  });

  it("says the daemon's refusal", async () => {
    await sim.fail('mode', -8);
    const reply = await write({ name: 'mode', value: 'x' });
    assert.equal(reply.status, 502);
    assert.equal(JSON.parse(reply.body).status, -8);
    await sim.fail('mode', null);
  });
});

describe("tarvex ui's export, replayed into another daemon", () => {
  let device;
  let laptop;
  let page;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-ui-export-'));
    [device, laptop] = await Promise.all([startSimulator({ vars: { mode: 'auto', speed: '0' } }), startSimulator({ vars: { mode: 'auto', speed: '0' } })]);
    page = await startUi(device, 'mode', 'speed');
  });
  after(async () => {
    await page.ui.stop();
    await Promise.all([device.stop(), laptop.stop()]);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('a service sees the same sequence as on the device', async () => {
    const names = ['mode', 'speed'];
    const onDevice = await watchingService(device.path, names);
    const stream = new EventStream(`${page.base}/api/events?token=${page.token}`);
    await stream.opened;
    await until(() => onDevice.seen.length >= 2 && stream.events.length > 0, 'both started');
    const steps = [['speed', '10'], ['mode', 'manual'], ['speed', '30'], ['mode', 'auto']];
    for (const [name, value] of steps) {
      // Seen after this set: mode=auto was seen once already, at the start.
      const [pageFrom, serviceFrom] = [stream.changes().length, onDevice.seen.length];
      const is = (c) => c.name === name && c.value === value;
      await device.set(name, value);
      await until(() => stream.changes().slice(pageFrom).some(is) && onDevice.seen.slice(serviceFrom).some(is), `${name}=${value} seen`);
    }
    stream.close();
    await onDevice.stop();
    const exported = await request(`${page.base}/api/export?token=${page.token}`);
    assert.equal(exported.status, 200);
    const file = path.join(dir, 'export.jsonl');
    fs.writeFileSync(file, exported.body);
    assert.deepEqual(readRecording(file).header.names, names);

    const onLaptop = await watchingService(laptop.path, names);
    await until(() => onLaptop.seen.length >= 2, 'the values before the replay');
    await laptop.replay(file, { asFastAsRead: true }).done;
    await until(() => onLaptop.seen.length >= onDevice.seen.length, 'as many changes');
    await onLaptop.stop();
    assert.deepEqual(onLaptop.seen, onDevice.seen);
  });
});

describe('tarvex ui usage', () => {
  it('refuses wrong options with exit code 2', async () => {
    const cases = [
      [['ui'], /ui takes NAME\.\.\., --names FILE, or --control PATH/],
      [['ui', '--port', '70000', 'x'], /--port wants a whole number from 0 to 65535/],
      [['ui', '--history', '1', 'x'], /--history wants a whole number from 10/],
    ];
    for (const [args, message] of cases) {
      const run = new Running(args);
      assert.equal((await run.exited).code, 2, args.join(' '));
      assert.match(run.err, message);
    }
  });
});
