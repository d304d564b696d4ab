'use strict';
// Writes held by a paused driver take effect in the order they reached it,
// across connections: a write that timed out there comes before one made
// after it, never after.
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startSimulator } = require('./support/simulator');
const { sleep } = require('./support/wait');
const paths = require('./support/paths');

process.env.TARVEX_ADDON = paths.addon;
const { TarvexClient } = require('../../lib');

const clients = [];
function client(options) {
  const c = new TarvexClient(options);
  clients.push(c);
  return c;
}
afterEach(async () => {
  await Promise.all(clients.splice(0).map((c) => c.stop()));
});

describe('TarvexClient writes held by a paused driver', () => {
  let sim;
  before(async () => {
    sim = await startSimulator({ vars: { k: 'start' }, quiet: true });
  });
  after(async () => sim.stop());

  it('land in the order they came, the timed-out one first', async () => {
    for (let round = 0; round < 3; round++) {
      // The one whose write times out connects first: a driver that serves
      // the newest connection first would apply its write last.
      const hasty = client({ path: sim.path, timeout: 150, reconnect: false });
      await hasty.start();
      const later = client({ path: sim.path });
      await later.start();
      await sim.clearCalls();
      await sim.pause();
      await assert.rejects(hasty.write('k', `old ${round}`), (e) => e.code === 'ERR_TARVEX_TIMEOUT');
      const newer = later.write('k', `new ${round}`);
      // Time for the write to reach the daemon before it resumes; had it not,
      // it would come after the first anyway, and the round still holds.
      await sleep(50);
      await sim.resume();
      await newer;
      assert.equal(await later.read('k'), `new ${round}`, `round ${round}`);
      assert.equal(await sim.get('k'), `new ${round}`);
      assert.deepEqual(
        (await sim.calls()).filter((c) => c.kind === 'write'),
        [
          { kind: 'write', name: 'k', value: `old ${round}` },
          { kind: 'write', name: 'k', value: `new ${round}` },
        ],
      );
    }
  });
});
