'use strict';
// The addon in several environments of one process, and at process exit.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const paths = require('./support/paths');
const { startDaemon } = require('./support/daemon');

function runNode(source, env = {}) {
  const [command, ...prefix] = paths.nodeCommand;
  return spawnSync(command, [...prefix, '-e', source], {
    encoding: 'utf8',
    timeout: 120000,
    env: { ...process.env, ...env },
  });
}

describe('the addon in worker threads and at exit', () => {
  let daemon;
  before(async () => {
    daemon = await startDaemon();
  });
  after(async () => daemon.stop());

  it('works in the main thread and in workers at once, and survives workers ending', () => {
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
    const r = runNode(source, { ADDON: paths.addon, SOCKET: daemon.socket });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout.trim(), 'ok');
  });

  it('exits cleanly with connections still open, lost or not', () => {
    const source = `
      const { TarvexInterface } = require(process.env.ADDON);
      const open = new TarvexInterface(); open.start(process.env.SOCKET);
      open.write('x', 'y');
      const stopped = new TarvexInterface(); stopped.start(process.env.SOCKET); stopped.stop();
      globalThis.keep = [open, stopped, new TarvexInterface()];`;
    const r = runNode(source, { ADDON: paths.addon, SOCKET: daemon.socket });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
  });
});
