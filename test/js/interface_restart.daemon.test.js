'use strict';
// TarvexInterface objects in several processes keep reading and writing while
// tarvexd is killed with SIGKILL and restarted again and again.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const path = require('path');
const paths = require('./support/paths');
// Daemons killed with SIGKILL and started again on one socket: beyond tarvex/testing.
const { Daemon, startDaemon } = require('./support/daemon');
const diagnostic = require('./support/diagnostic');

const PROCESSES = 4;
const OBJECTS = 16; // per process: 64 in all
const RESTARTS = 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function worker(id, socket) {
  const [node, ...args] = paths.nodeCommand;
  const child = spawn(node, [...args, path.join(__dirname, 'support', 'restart_worker.js')], {
    env: { ...process.env, ADDON: paths.addon, SOCKET: socket, WORKER: String(id), OBJECTS: String(OBJECTS) },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  let markReady;
  const ready = new Promise((resolve) => (markReady = resolve));
  child.stdout.on('data', (d) => {
    out += d;
    if (out.startsWith('ready\n')) markReady();
  });
  child.stderr.on('data', (d) => (err += d));
  const done = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal, out, err })));
  // A worker that dies before it is ready ends the wait too, to fail below.
  done.then(markReady);
  return { child, ready, done: done.then((r) => ({ ...r, out, err })) };
}

describe('kill and restart tarvexd under load', () => {
  it(`${PROCESSES * OBJECTS} objects in ${PROCESSES} processes survive ${RESTARTS} SIGKILLs`, async () => {
    let daemon = await startDaemon(['--quiet']);
    const socket = daemon.socket;
    const workers = Array.from({ length: PROCESSES }, (_, i) => worker(i, socket));
    try {
      // Node starts slowly under emulation on a busy machine: every worker
      // must be calling before the first kill, or it would see none.
      await Promise.all(workers.map((w) => w.ready));
      await sleep(100);
      for (let i = 0; i < RESTARTS; i++) {
        await daemon.stop('SIGKILL');
        await sleep(30); // a moment with nothing listening: start() must fail cleanly
        daemon = new Daemon(socket, ['--quiet']);
        await daemon.start();
        await sleep(100 + ((i * 37) % 100));
      }
      await sleep(200);
    } finally {
      for (const w of workers) w.child.stdin.end();
    }
    const results = await Promise.all(workers.map((w) => w.done));
    await daemon.stop();
    let ok = 0;
    const failures = {};
    for (const r of results) {
      assert.equal(r.code, 0, r.err);
      assert.equal(r.err, '');
      const lines = r.out.trim().split('\n');
      assert.equal(lines[0], 'ready');
      const tally = JSON.parse(lines[lines.length - 1]);
      assert.deepEqual(tally.unexpected, []);
      assert.deepEqual(tally.wrong, []);
      assert.equal(tally.final, OBJECTS);
      ok += tally.ok;
      for (const [m, n] of Object.entries(tally.failures)) failures[m] = (failures[m] || 0) + n;
    }
    assert.ok(failures['Lost connection to tarvex'] > 0, 'the kills were seen');
    diagnostic(`${RESTARTS} kills; ${ok} good round trips; failures: ${JSON.stringify(failures)}`);
  });
});
