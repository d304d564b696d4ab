'use strict';
// Drivers that misbehave: every call returns within the library's timeout plus
// a margin, with an Error, and the process stays healthy.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const paths = require('./support/paths');
const { startNodeServer, tempDir } = require('./support/daemon');
const { startSimulator } = require('./support/simulator');
const { throwsPlain, LOST, OPEN_FAILED } = require('./support/behaviour');

const TIMEOUT_MS = 400;
const MARGIN_MS = 3000;
process.env.DV_IPC_NS_TIMEOUT_MS = String(TIMEOUT_MS); // read by the library at each open
const { TarvexInterface } = require(paths.addon);

async function hostile(mode) {
  const socket = path.join(tempDir(), 'hostile.uds');
  const child = await startNodeServer(path.join(__dirname, 'support', 'hostile_driver.js'), [mode, socket]);
  return { child, socket };
}

function timed(fn) {
  const t0 = Date.now();
  fn();
  return Date.now() - t0;
}

describe('hostile drivers', () => {
  let daemon;
  before(async () => {
    daemon = await startSimulator();
  });
  after(async () => daemon.stop());

  it('gives up opening on a driver that never greets', async () => {
    const { child, socket } = await hostile('silent');
    try {
      const t = new TarvexInterface();
      const ms = timed(() => throwsPlain(() => t.start(socket), OPEN_FAILED));
      assert.ok(ms >= TIMEOUT_MS - 50 && ms < TIMEOUT_MS + MARGIN_MS, `${ms} ms`);
      assert.equal(t.isConnected(), false);
    } finally {
      child.kill();
    }
  });

  for (const mode of ['stall', 'garbage', 'cut']) {
    it(`loses the connection to a driver that answers with ${mode}`, async () => {
      const { child, socket } = await hostile(mode);
      try {
        const t = new TarvexInterface();
        t.start(socket);
        const ms = timed(() => throwsPlain(() => t.read('v'), LOST));
        assert.ok(ms < TIMEOUT_MS + MARGIN_MS, `${ms} ms`);
        assert.equal(t.isConnected(), false);
        throwsPlain(() => t.write('v', 'x'), "Tried to write but tarvex driver isn't connected");
        // The process is healthy: a real driver serves it as before.
        t.start(daemon.path);
        t.write('after', mode);
        assert.equal(t.read('after'), mode);
        t.stop();
      } finally {
        child.kill();
      }
    });
  }
});
