'use strict';
// The library connections of a whole process: many clients share a bounded
// number of them, so that the same user's other processes still get the
// driver's slots. Each load runs in a child process of its own, as a service
// would, with its bound set through TARVEX_MAX_CONNECTIONS.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const readline = require('readline');
const paths = require('./support/paths');
const { startDaemon } = require('./support/daemon');
const { sharedChild } = require('./support/child_node');

process.env.TARVEX_ADDON = paths.addon;
const { TarvexClient } = require('../../lib');

const CHILD_LIMIT_MS = 60000;
const lib = JSON.stringify(require.resolve('../../lib'));

// `clients` clients in one process, each reading 16 at once, round after
// round until stdin ends (at most `rounds`). It prints "ready" once every
// client has started and its first round is answered, and at the end one
// JSON line: the most sockets beyond its stdio the process held at any answer, the wrong
// answers and the errors' codes.
const LOAD = `
  const fs = require('fs');
  const { TarvexClient } = require(${lib});
  const sockets = () => fs.readdirSync('/proc/self/fd').filter((fd) => {
    try { return fs.readlinkSync('/proc/self/fd/' + fd).startsWith('socket:'); } catch { return false; }
  }).length;
  const base = sockets(); // stdio: a child's pipes are sockets too
  let most = 0;
  let wrong = 0;
  const codes = {};
  let ending = false;
  process.stdin.on('data', () => {}).on('end', () => { ending = true; });
  const clients = Array.from({ length: Number(process.env.CLIENTS) }, () =>
    new TarvexClient({ path: process.env.SOCKET, reconnect: false, timeout: 20000 }));
  const round = (c) => Promise.all(Array.from({ length: 16 }, (_, i) => c.read('v' + (i % 4)).then((v) => {
    if (v !== String(i % 4)) wrong++;
    most = Math.max(most, sockets() - base);
  }, (e) => { codes[e.code] = (codes[e.code] || 0) + 1; })));
  (async () => {
    await Promise.all(clients.map((c) => c.start()));
    await Promise.all(clients.map(round));
    console.log('ready');
    for (let r = 1; r < Number(process.env.ROUNDS) && !ending; r++) await Promise.all(clients.map(round));
    await Promise.all(clients.map((c) => c.stop()));
    console.log(JSON.stringify({ most, wrong, codes }));
  })().catch((e) => { console.log(JSON.stringify({ failed: e.code || e.message })); process.exitCode = 1; });`;

function load(socket, env) {
  const [command, ...prefix] = paths.nodeCommand;
  const child = spawn(command, [...prefix, '-e', LOAD], {
    env: { ...process.env, TARVEX_ADDON: paths.addon, SOCKET: socket, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const lines = readline.createInterface({ input: child.stdout });
  const timer = setTimeout(() => child.kill('SIGKILL'), CHILD_LIMIT_MS);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    clearTimeout(timer);
    resolve({ code, signal });
  }));
  // Lines are kept: two may come in one chunk, before anyone asks for the second.
  const seen = [];
  const closed = new Promise((resolve) => lines.once('close', resolve));
  let wake = () => {};
  lines.on('line', (l) => {
    seen.push(l);
    wake();
  });
  const line = async () => {
    while (seen.length === 0) {
      const more = new Promise((resolve) => (wake = resolve));
      if (await Promise.race([more.then(() => true), closed.then(() => false)]) === false && seen.length === 0) return null;
    }
    return seen.shift();
  };
  return { child, exited, line, stderr: () => stderr };
}

// Side by side: under emulation each start of Node costs seconds.
describe('the connections of a process', { concurrency: 3 }, () => {
  let daemon;
  before(async () => {
    // The user's share (40 slots) is below what 50 greedy clients would take.
    daemon = await startDaemon(['--max-clients', '64', '--max-clients-per-user', '40']);
    const c = new TarvexClient({ path: daemon.socket, reconnect: false });
    await c.start();
    for (let i = 0; i < 4; i++) await c.write(`v${i}`, String(i));
    await c.stop();
  });
  after(() => daemon.stop());

  it('50 clients reading at once hold no more than the bound, and another process still connects and reads', async () => {
    const child = load(daemon.socket, { CLIENTS: '50', ROUNDS: '400', TARVEX_MAX_CONNECTIONS: '4', NODE_DEBUG: 'tarvex' });
    try {
      assert.equal(await child.line(), 'ready', child.stderr());
      // Beside that load, a client of this process, of the same user.
      const other = new TarvexClient({ path: daemon.socket, reconnect: false, timeout: 5000 });
      await other.start();
      assert.equal(await other.read('v3'), '3');
      await other.stop();
    } finally {
      child.child.stdin.end();
    }
    const last = await child.line();
    assert.deepEqual(await child.exited, { code: 0, signal: null }, child.stderr());
    const summary = JSON.parse(last);
    assert.deepEqual(summary.codes, {});
    assert.equal(summary.wrong, 0);
    assert.ok(summary.most >= 1 && summary.most <= 4, `the process held ${summary.most} sockets`);
    // The waits for a slot are told, never silent.
    assert.match(child.stderr(), /waiting for a connection slot: the process holds 4 of its 4/);
  });

  it('gives a client that gets no connection within its timeout the reason, in the words of a diagnosis', async () => {
    const source = `
      const { TarvexClient } = require(${lib});
      (async () => {
        const holder = new TarvexClient({ path: process.env.SOCKET, reconnect: false, timeout: 20000 });
        await holder.start();
        // A read the driver holds keeps the process's one connection busy.
        holder.read('held').catch(() => {});
        const late = new TarvexClient({ path: process.env.SOCKET, reconnect: false, timeout: 300 });
        const error = await late.start().then(() => null, (e) => e);
        console.log(JSON.stringify({ code: error && error.code, message: error && error.message, cause: error && error.cause, status: late.status }));
        process.exit(0);
      })();`;
    const [command, ...prefix] = paths.nodeCommand;
    // A driver that takes 2 s for each answer: the holder's read stays in the library.
    const slow = await startDaemon(['--latency', '2000']);
    try {
      const child = spawn(command, [...prefix, '-e', source], {
        env: { ...process.env, TARVEX_ADDON: paths.addon, SOCKET: slow.socket, TARVEX_MAX_CONNECTIONS: '1' },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      const timer = setTimeout(() => child.kill('SIGKILL'), CHILD_LIMIT_MS);
      await new Promise((resolve) => child.once('exit', resolve));
      clearTimeout(timer);
      const seen = JSON.parse(out);
      assert.equal(seen.code, 'ERR_TARVEX_OPEN');
      assert.equal(seen.status, 'idle');
      assert.equal(seen.cause.kind, 'refused');
      assert.equal(seen.cause.path, slow.socket);
      assert.match(seen.cause.reason, /no connection slot left for this client within 300 ms: this process holds 1 of the 1 connections/);
      assert.match(seen.cause.fix, /TARVEX_MAX_CONNECTIONS/);
      assert.equal(seen.message, `Couldn't open connection to tarvex: ${seen.cause.reason}; ${seen.cause.fix}`);
    } finally {
      await slow.stop();
    }
  });

  // One child for the five: TARVEX_MAX_CONNECTIONS is read at the first
  // client, and each case requires the package's client afresh (its modules
  // out of require's cache), so that it reads the bound as a new process
  // would.
  const bads = ['0', '4097', '2.5', 'many', '-3'];
  const constructed = sharedChild(`(bad) => {
    for (const file of Object.keys(require.cache)) {
      if (!file.includes('/lib/native/')) delete require.cache[file];
    }
    process.env.TARVEX_MAX_CONNECTIONS = bad;
    const { TarvexClient } = require(${lib});
    try { new TarvexClient(); return 'made'; } catch (e) { return e.code + ': ' + e.message; }
  }`, bads, bads.map((bad) => `TARVEX_MAX_CONNECTIONS=${bad}`), { env: { TARVEX_ADDON: paths.addon }, limitMs: CHILD_LIMIT_MS });
  for (const [i, bad] of bads.entries()) {
    it(`refuses a bound that is not a whole number from 1 to 4096 at the constructor: ${bad}`, async () => {
      assert.equal(await constructed.outcome(i), 'ERR_TARVEX_ARGS: Wrong Arguments passed: TARVEX_MAX_CONNECTIONS must be a whole number from 1 to 4096', bad);
    });
  }
});
