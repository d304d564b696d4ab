// A service's own node:test suite using tarvex/testing, run from a project
// that installed the package (scripts/test-package.sh, test-device.sh).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startSimulator } = require('tarvex/testing');
const { TarvexInterface } = require('tarvex');

test('a service reads and writes through the simulator', async () => {
  const sim = await startSimulator({ vars: { speed: '10' }, latency: 0 });
  try {
    const t = new TarvexInterface();
    t.start(sim.path);
    assert.equal(t.read('speed'), '10');
    await sim.set('speed', '11');
    assert.equal(t.read('speed'), '11');
    t.write('mode', 'auto');
    assert.equal(await sim.get('mode'), 'auto');
    t.stop();
  } finally {
    await sim.stop();
  }
});
