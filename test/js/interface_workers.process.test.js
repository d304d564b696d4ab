'use strict';
// The addon in several environments of one process, and at process exit.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const path = require('path');
const paths = require('./support/paths');
const { startNodeServer, tempDir } = require('./support/daemon');
const { startSimulator } = require('./support/simulator');

// Runs `source` in a new Node, without blocking: several of these run at once.
function runNode(source, env = {}, ms = 120000) {
  const [command, ...prefix] = paths.nodeCommand;
  const child = spawn(command, [...prefix, '-e', source], { env: { ...process.env, ...env } });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), ms);
  return new Promise((resolve) => {
    child.once('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

describe('the addon in worker threads and at exit', { concurrency: 2 }, () => {
  let daemon;
  before(async () => {
    daemon = await startSimulator();
  });
  after(async () => daemon.stop());

  it('works in the main thread and in workers at once, and survives workers ending', async () => {
    const source = `
      const { Worker } = require('worker_threads');
      const work = (id, rounds) => {
        const { TarvexInterface } = require(process.env.ADDON);
        const o = new TarvexInterface();
        o.start(process.env.SOCKET);
        for (let i = 0; i < rounds; i++) {
          o.write('w' + id, String(i));
          if (o.read('w' + id) !== String(i)) throw new Error('wrong value in ' + id);
        }
        return o;
      };
      const body = '(' + work.toString() + ')(require("worker_threads").workerData.id, 200);' +
                   'require("worker_threads").parentPort.postMessage("done")';
      const kept = work('main', 10);
      const runs = [];
      for (let i = 0; i < 6; i++) {
        const w = new Worker(body, { eval: true, workerData: { id: i } });
        runs.push(new Promise((resolve, reject) => {
          w.on('error', reject);
          w.on('message', () => (i % 2 ? w.terminate() : null));
          w.on('exit', resolve);
        }));
      }
      Promise.all(runs).then(() => {
        // Workers that loaded and left must not disturb this environment's class.
        const again = work('main-after', 10);
        console.log(kept.isConnected() && again.isConnected() ? 'ok' : 'broken');
      });`;
    const r = await runNode(source, { ADDON: paths.addon, SOCKET: daemon.path });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout.trim(), 'ok');
  });

  it('exits cleanly with connections still open, lost or not', async () => {
    const source = `
      const { TarvexInterface } = require(process.env.ADDON);
      const open = new TarvexInterface(); open.start(process.env.SOCKET);
      open.write('x', 'y');
      const stopped = new TarvexInterface(); stopped.start(process.env.SOCKET); stopped.stop();
      globalThis.keep = [open, stopped, new TarvexInterface()];`;
    const r = await runNode(source, { ADDON: paths.addon, SOCKET: daemon.path });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
  });
});

// A worker is ended (terminate, or process.exit in the main thread) while it
// waits in a call that then fails. Its environment can no longer take the
// error; that must cost the worker, never the process.
describe('a worker ended while it waits in a failing call', () => {
  const LATENCY_MS = 1000; // far beyond the 100 ms after which the worker is ended
  let slow;
  let silent;
  before(async () => {
    slow = await startSimulator({ latency: LATENCY_MS, quiet: true });
    const socket = path.join(tempDir(), 'silent.uds');
    silent = { socket, child: await startNodeServer(path.join(__dirname, 'support', 'hostile_driver.js'), ['silent', socket]) };
  });
  after(async () => {
    silent.child.kill();
    await slow.stop();
  });

  // Each posts a message, then makes a call that fails a second or two later.
  const calls = {
    read: `t.start(process.env.SOCKET); post(); t.read('nobody');`,
    write: `t.start(process.env.SOCKET); post(); t.write('', 'v');`,
    start: `post(); t.start(process.env.SILENT);`,
  };
  // [what the main thread does, the exit status, its output for one call,
  // whether the calls share a process]. A terminated worker leaves the
  // process going: one process takes the three calls, a worker each.
  const endings = [
    ['w.terminate()', 0, 'went on', true],
    ['process.exit(0)', 0, '', false],
    ['process.exit(7)', 7, '', false],
  ];
  // Each call of CALLS (a JSON array) in a worker of its own.
  const main = (ending) => `
    const { Worker } = require('worker_threads');
    const body = (call) => 'const { TarvexInterface } = require(process.env.ADDON);' +
      'const t = new TarvexInterface();' +
      'const post = () => require("worker_threads").parentPort.postMessage("calling");' + call;
    for (const call of JSON.parse(process.env.CALLS)) {
      const w = new Worker(body(call), { eval: true });
      w.on('message', () => setTimeout(() => ${ending}, 100));
      w.on('error', (e) => console.log('worker error: ' + e.message));
      w.on('exit', () => setTimeout(() => {
        // The main thread's environment is untouched.
        const { TarvexInterface } = require(process.env.ADDON);
        console.log(new TarvexInterface().isConnected() === false ? 'went on' : 'broken');
      }, 20));
    }`;

  it('ends the worker and lets the process go on or exit with its own code', async () => {
    const cases = [];
    for (const [ending, code, out, shared] of endings) {
      const runs = shared ? [Object.keys(calls)] : Object.keys(calls).map((call) => [call]);
      for (const names of runs) {
        cases.push({
          what: `${ending} during ${names.join(', ')}`,
          ending,
          calls: names.map((call) => calls[call]),
          code,
          out: out && names.map(() => out).join('\n'),
        });
      }
    }
    const env = { ADDON: paths.addon, SOCKET: slow.path, SILENT: silent.socket, DV_IPC_NS_TIMEOUT_MS: '2000' };
    const results = await Promise.all(cases.map((c) => runNode(main(c.ending), { ...env, CALLS: JSON.stringify(c.calls) })));
    const wrong = [];
    cases.forEach((c, i) => {
      const { status, signal, stdout, stderr } = results[i];
      if (status !== c.code || signal !== null || stderr !== '' || stdout.trim() !== c.out) {
        wrong.push(`${c.what}: status ${status}, signal ${signal}, stdout ${JSON.stringify(stdout)}, stderr ${stderr}`);
      }
    });
    assert.deepEqual(wrong, []);
  });
});

// A worker ended, by terminate() or by process.exit() in the main thread,
// while it calls into the addon as fast as it can: every method and
// constructor of both classes, and two pollers as services write them. The
// environment going away under a call must cost the worker, never the
// process, however often it is tried.
// Both endings side by side, at most five children in all: under emulation
// each start of Node or of a worker costs seconds.
describe('a worker ended while it calls into the addon', { concurrency: 2 }, () => {
  // Under emulation every start of Node or of a worker costs seconds.
  const emulated = /qemu/.test(paths.nodeCommand[0]);
  const TERMINATED_ROUNDS = emulated ? 1 : 15; // workers ended one after another in one process
  const EXITS = emulated ? 1 : 4; // processes that exit while their worker calls
  let daemon;
  before(async () => {
    daemon = await startSimulator({ quiet: true });
  });
  after(async () => daemon.stop());

  const connected = `const d = new TarvexInterface(); d.start(process.env.SOCKET); d.write('speed', '1');`;
  const core = `const cb = () => {}; const c = new TarvexClientCore(cb);`;
  const opened = `${core} c.open(process.env.SOCKET);`;
  // A tight loop of `step` (which may throw); `calling()` once it is under way.
  const loop = (setup, step) =>
    `${setup} for (let i = 1; ; i++) { try { ${step}; } catch {} if (i === 100) calling(); }`;
  const cases = {
    'new TarvexInterface()': loop('', 'new TarvexInterface()'),
    'TarvexInterface isConnected': loop(connected, 'd.isConnected()'),
    'TarvexInterface start': loop(connected, 'd.start(process.env.SOCKET)'),
    'TarvexInterface stop': loop('const d = new TarvexInterface();', 'd.stop()'),
    'TarvexInterface read': loop(connected, "d.read('speed')"),
    'TarvexInterface write': loop(connected, "d.write('speed', '2')"),
    'TarvexInterface read, not connected': loop('const d = new TarvexInterface();', "d.read('speed')"),
    'new TarvexClientCore()': loop('const cb = () => {};', 'new TarvexClientCore(cb).close()'),
    'new TarvexClientCore() with wrong arguments': loop('', 'new TarvexClientCore()'),
    'TarvexClientCore open': loop(core, 'c.open(process.env.SOCKET)'),
    'TarvexClientCore read': loop(opened, "c.read('speed')"),
    'TarvexClientCore write': loop(opened, "c.write('speed', '3')"),
    'TarvexClientCore close': loop(core, 'c.close()'),
    'a poller: ten reads every millisecond': `${connected}
      setInterval(() => { for (let i = 0; i < 10; i++) d.read('speed'); calling(); }, 1);`,
    'a TarvexClient poller': `const { TarvexClient } = require(process.env.PACKAGE);
      const client = new TarvexClient({ path: process.env.SOCKET });
      client.start().then(function poll() {
        calling();
        return Promise.all([client.read('speed'), client.write('speed', '4')]).then(poll);
      });`,
  };
  // What the main thread does once its worker is calling, and what it then
  // expects. Terminated workers leave the process going, so one process takes
  // a share of the cases (BODIES), one after another, saying "went on" after
  // each: under emulation each start of Node costs seconds.
  const SHARES = emulated ? 2 : 4;
  const endings = {
    terminate: {
      runs: 1,
      shared: true,
      main: `const bodies = JSON.parse(process.env.BODIES);
        let c = 0;
        let round = 0;
        const next = () => {
          if (round++ === ${TERMINATED_ROUNDS}) {
            console.log('went on');
            c++;
            round = 1;
          }
          if (c === bodies.length) return;
          const w = start(bodies[c]);
          w.once('message', () => w.terminate());
          w.once('exit', next);
        };
        next();`,
      status: 0,
      stdout: (n) => Array(n).fill('went on').join('\n'),
    },
    'process.exit': {
      runs: EXITS,
      main: `start().once('message', () => process.exit(7));`,
      status: 7,
      stdout: () => '',
    },
  };
  const program = (main) => `
    const { Worker } = require('worker_threads');
    const prelude = 'const { TarvexInterface, TarvexClientCore } = require(process.env.ADDON);' +
      'const calling = () => require("worker_threads").parentPort.postMessage("calling");';
    const start = (body = process.env.BODY) => {
      const w = new Worker(prelude + body, { eval: true });
      w.on('error', (e) => console.log('worker error: ' + e.message));
      return w;
    };
    ${main}`;

  for (const [ending, expected] of Object.entries(endings)) {
    it(`survives ${ending} during each call`, async () => {
      const env = { ADDON: paths.addon, SOCKET: daemon.path, PACKAGE: path.join(paths.root, 'lib', 'index.js'), TARVEX_ADDON: paths.addon };
      const runs = [];
      for (const [what, body] of Object.entries(cases)) {
        for (let i = 0; i < expected.runs; i++) runs.push({ what, env: { BODY: body }, count: 1 });
      }
      if (expected.shared) {
        const shares = Array.from({ length: SHARES }, () => []);
        runs.forEach((r, i) => shares[i % SHARES].push(r));
        runs.splice(0, runs.length, ...shares.map((share) => ({
          what: share.map((r) => r.what).join(', then '),
          env: { BODIES: JSON.stringify(share.map((r) => r.env.BODY)) },
          count: share.length,
        })));
      }
      // A few at a time, the next as soon as one ends: each one keeps a core busy.
      const lanes = expected.shared ? SHARES : 3;
      const results = [];
      let started = 0;
      const lane = async () => {
        while (started < runs.length) {
          const i = started++;
          results[i] = await runNode(program(expected.main), { ...env, ...runs[i].env });
        }
      };
      await Promise.all(Array.from({ length: lanes }, lane));
      const wrong = [];
      runs.forEach((r, i) => {
        const { status, signal, stdout, stderr } = results[i];
        if (status !== expected.status || signal !== null || stdout.trim() !== expected.stdout(r.count) || stderr !== '') {
          wrong.push(`${r.what}: status ${status}, signal ${signal}, stdout ${JSON.stringify(stdout)}, stderr ${stderr.slice(0, 300)}`);
        }
      });
      assert.deepEqual(wrong, []);
    });
  }
});
