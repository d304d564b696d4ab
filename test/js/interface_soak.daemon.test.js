'use strict';
// Long runs of connect and disconnect: descriptors and the daemon's clients
// come back to where they started, so nothing leaks per connection.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const v8 = require('v8');
const vm = require('vm');
const { TarvexInterface } = require(require('./support/paths').addon);
// Its SIGUSR2 reports are read from the daemon's whole stderr: beyond tarvex/testing.
const { startDaemon } = require('./support/daemon');
const diagnostic = require('./support/diagnostic');

const CYCLES = Number(process.env.TARVEX_SOAK_CYCLES || 100000);
const BATCH = 1000;
v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;
const mib = (bytes) => (bytes / 1048576).toFixed(1);

describe('soak', () => {
  let daemon;
  before(async () => {
    daemon = await startDaemon(['--quiet']);
  });
  after(async () => daemon.stop());

  async function daemonClients() {
    const since = daemon.stderr.length;
    daemon.child.kill('SIGUSR2');
    await daemon.waitForNote('variables', since);
    return Number(/(\d+) clients/.exec(daemon.stderr.slice(since))[1]);
  }

  async function settle(baseline) {
    // The daemon notices closed connections on its own time; give it a bounded moment.
    for (let i = 0; i < 100 && (await daemonClients()) !== 0; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(await daemonClients(), 0);
    assert.equal(openDescriptors(), baseline);
  }

  it(`${CYCLES} start/stop cycles leave nothing open`, async () => {
    const baseline = openDescriptors();
    const o = new TarvexInterface();
    const rss = [];
    for (let i = 1; i <= CYCLES; i++) {
      o.start(daemon.socket);
      if (i % 100 === 0) o.write('soak', String(i));
      o.stop();
      if (i % (CYCLES / 5) === 0) rss.push(process.memoryUsage.rss());
    }
    await settle(baseline);
    diagnostic(`RSS every ${CYCLES / 5} cycles: ${rss.map(mib).join(' ')} MiB`);
  });

  it(`${CYCLES} connected objects, collected without stop, close every client`, async () => {
    const baseline = openDescriptors();
    const rss = [];
    for (let made = 0; made < CYCLES; made += BATCH) {
      (() => {
        for (let i = 0; i < BATCH; i++) new TarvexInterface().start(daemon.socket);
      })();
      gc();
      await new Promise((r) => setImmediate(r));
      if ((made + BATCH) % (CYCLES / 5) === 0) rss.push(process.memoryUsage.rss());
    }
    for (let i = 0; i < 20 && openDescriptors() !== baseline; i++) {
      gc();
      await new Promise((r) => setImmediate(r));
    }
    await settle(baseline);
    diagnostic(`RSS every ${CYCLES / 5} objects: ${rss.map(mib).join(' ')} MiB`);
  });
});
