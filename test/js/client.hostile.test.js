'use strict';
// TarvexClient and `tarvex watch` against drivers that greet and then drop
// every call: the back-off must go on across such connections, and start
// afresh only once a call has been answered.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const path = require('path');
const paths = require('./support/paths');
const { startNodeServer, tempDir } = require('./support/daemon');
const { nextEvent, record, sleep, until } = require('./support/wait');

process.env.TARVEX_ADDON = paths.addon;
const { TarvexClient } = require('../../lib');

const drivers = [];
async function hostile(mode) {
  const socket = path.join(tempDir(), `${mode}.uds`);
  drivers.push(await startNodeServer(path.join(__dirname, 'support', 'hostile_driver.js'), [mode, socket]));
  return socket;
}

describe('a driver that drops every call', () => {
  after(() => {
    for (const child of drivers.splice(0)) child.kill();
  });

  it('makes the client back off further at each loss, until a call is answered', async () => {
    const socket = await hostile('flaky');
    const c = new TarvexClient({ path: socket, timeout: 5000, connections: 1, reconnect: { minDelay: 5, maxDelay: 10000, jitter: 0 } });
    try {
      const tries = record(c, ['reconnecting']);
      await c.start();
      const lose = async () => {
        const back = nextEvent(c, 'connect', 20000);
        await assert.rejects(c.read('cut'), { code: 'ERR_TARVEX_LOST' });
        await back;
      };
      for (let i = 0; i < 4; i++) await lose();
      assert.equal(await c.read('whole'), 'ok'); // a call answered: the back-off starts afresh
      await lose();
      assert.deepEqual(tries.map(([, t]) => [t.attempt, t.delay]), [[1, 5], [2, 10], [3, 20], [4, 40], [1, 5]]);
    } finally {
      await c.stop();
    }
  });

  it('makes `tarvex watch` say "Lost connection" a few times, not ten times a second', async () => {
    const socket = await hostile('cut');
    const [node, ...nodeArgs] = paths.nodeCommand;
    const cli = path.join(paths.root, 'bin', 'tarvex.js');
    const watch = spawn(node, [...nodeArgs, cli, 'watch', 'speed', '--interval', '10', '--socket', socket], { env: process.env });
    let err = '';
    watch.stderr.setEncoding('utf8').on('data', (d) => (err += d));
    const exited = new Promise((resolve) => watch.once('exit', resolve));
    try {
      await until(() => err.includes('Lost connection to tarvex'), 'the first loss', 30000);
      const from = err.length;
      // The back-off (100 ms doubling, at most 20% shorter) allows at most 5
      // more losses in 3 s, each said in two lines; reset on every open, about 60.
      await sleep(3000);
      const lines = err.slice(from).split('\n').filter(Boolean);
      assert.ok(lines.length <= 12, `${lines.length} lines in 3 s:\n${lines.join('\n')}`);
      assert.ok(lines.every((l) => /^tarvex: (Lost connection to tarvex|connected again)$/.test(l)), lines.join('\n'));
    } finally {
      watch.kill('SIGKILL');
      await exited;
    }
  });
});
